# zav_gtest_folder([NAME program] [LABEL label] [NODE lib...] [LIBS lib...]
#                  [DEPENDS target...] [TIMEOUT seconds] [SWARM file...]
#                  [SWARM_TIMEOUT seconds]):
# the *_test.cpp files of the calling folder become one GoogleTest program,
# NAME (test_<area> by default), linked with LIBS and the node's libraries
# NODE (zav_all, the whole node, by default; the tests of a room of the
# chain service link only that room: tests/ca/<room>/), and built after
# DEPENDS (the programs and tools its tests run); each test may run TIMEOUT
# seconds (300 by default; three times that in the sanitizer build). A new
# test file only needs to be in the folder.
# Every case is registered with CTest on its own (label: LABEL, by default
# the folder's name) and runs in a process of its own, so cases that leave
# global state behind still start from a fresh process.
# The cases of the files named in SWARM (file names without .cpp) start many
# node processes each: they make a second program, <program>_swarm, whose
# cases take one lock, so that no two of them run at once and their threads
# stay well below the machine's process limit; SWARM_TIMEOUT, when given,
# is the time each of them may run instead of TIMEOUT.
# The node's libraries are linked once per program: one program per folder
# keeps the test tree's links, and its size, to a handful.
function(zav_gtest_folder)
  cmake_parse_arguments(ARG "" "TIMEOUT;SWARM_TIMEOUT;NAME;LABEL" "LIBS;DEPENDS;SWARM;NODE" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_SWARM_TIMEOUT)
    set(ARG_SWARM_TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(NOT ARG_NODE)
    set(ARG_NODE zav_all)
  endif()
  # Instrumented code runs several times slower: the sanitizer build gives
  # every test three times the time, so that only a hang runs out of it.
  if(ZAV_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
    math(EXPR ARG_SWARM_TIMEOUT "${ARG_SWARM_TIMEOUT} * 3")
  endif()
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(program test_${area})
  if(ARG_NAME)
    set(program ${ARG_NAME})
  endif()
  set(label ${area})
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  if(NOT tests)
    return()
  endif()

  set(plain "")
  set(swarm "")
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    if(name IN_LIST ARG_SWARM)
      list(APPEND swarm ${t})
    else()
      list(APPEND plain ${t})
    endif()
  endforeach()

  # The folder's fixtures are compiled once, for each of its programs.
  set(fixtures "")
  if(helpers)
    set(fixture_lib ${program}_fixtures)
    add_library(${fixture_lib} OBJECT ${helpers})
    target_link_libraries(${fixture_lib} PRIVATE ${ARG_LIBS} ${ARG_NODE} GTest::gtest GTest::gmock)
    target_compile_definitions(${fixture_lib} PRIVATE
      ZAV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZAV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(ARG_DEPENDS)
      add_dependencies(${fixture_lib} ${ARG_DEPENDS})
    endif()
    set(fixtures $<TARGET_OBJECTS:${fixture_lib}>)
  endif()

  set(props TIMEOUT ${ARG_TIMEOUT} LABELS ${label})
  if(plain)
    _zav_gtest_program(${program} "${plain}" "${fixtures}" "${props}")
  endif()
  if(swarm)
    # They run one after another: a high cost makes CTest start them first,
    # so that their chain runs beside the other tests, not after them.
    _zav_gtest_program(${program}_swarm "${swarm}" "${fixtures}"
      "TIMEOUT;${ARG_SWARM_TIMEOUT};LABELS;${label};RESOURCE_LOCK;node_swarm;COST;1000")
  endif()
endfunction()

# The test files of a program are compiled eight to a translation unit:
# most of a test file's compile time is parsing the same headers, so a
# batch costs about a fifth of its files compiled one by one. The files of
# a folder therefore share no names at file scope (constants, helpers,
# using-directives): what several need lives in the folder's fixture header.
# OFF compiles every file on its own, which also shows a file that builds
# only thanks to the includes of an earlier file of its batch.
option(ZAV_UNITY_TESTS "Compile the test programs' files in batches of eight" ON)

# One test program from the given sources; reads ARG_LIBS, ARG_NODE,
# ARG_DEPENDS and the folder from its caller.
function(_zav_gtest_program exe sources fixtures props)
  add_executable(${exe} ${sources} ${fixtures})
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ${ZAV_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} ${ARG_NODE} zav_gtest_main GTest::gtest GTest::gmock)
  if(ARG_DEPENDS)
    add_dependencies(${exe} ${ARG_DEPENDS})
  endif()
  target_compile_definitions(${exe} PRIVATE
    ZAV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZAV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Listing the cases happens when ctest starts (not at build time), once
  # per program; each case then runs as `<program> --gtest_filter=<case>`.
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()
