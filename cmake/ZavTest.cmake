# zav_gtest_folder([LIBS lib...] [DEPENDS target...] [TIMEOUT seconds]): one
# test executable per *_test.cpp of the calling folder, linked with LIBS and
# built after DEPENDS; each test may run TIMEOUT seconds (300 by default;
# three times that in the sanitizer build).
# The cases of the programs named in SWARM (file names without .cpp) start
# many node processes each: they take one lock, so that no two of them run at
# once and their threads stay well below the machine's process limit.
function(zav_gtest_folder)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;DEPENDS;SWARM" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Instrumented code runs several times slower: the sanitizer build gives
  # every test three times the time, so that only a hang runs out of it.
  if(ZAV_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  # The folder's fixtures are compiled once and shared by its test programs.
  set(fixtures "")
  if(helpers)
    set(fixture_lib test_${area}_fixtures)
    add_library(${fixture_lib} OBJECT ${helpers})
    target_link_libraries(${fixture_lib} PRIVATE ${ARG_LIBS} zav_all GTest::gtest GTest::gmock)
    if(ARG_DEPENDS)
      add_dependencies(${fixture_lib} ${ARG_DEPENDS})
    endif()
    target_compile_definitions(${fixture_lib} PRIVATE
      ZAV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZAV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(fixtures $<TARGET_OBJECTS:${fixture_lib}>)
  endif()
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    set(exe test_${area}_${name})
    add_executable(${exe} ${t} ${fixtures})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} zav_all GTest::gtest GTest::gmock GTest::gtest_main)
    if(ARG_DEPENDS)
      add_dependencies(${exe} ${ARG_DEPENDS})
    endif()
    target_compile_definitions(${exe} PRIVATE
      ZAV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZAV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(props TIMEOUT ${ARG_TIMEOUT} LABELS ${area})
    if(name IN_LIST ARG_SWARM)
      list(APPEND props RESOURCE_LOCK node_swarm)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ${props})
  endforeach()
endfunction()
