# zav_gtest_folder([LIBS lib...] [DEPENDS target...]): one test executable per
# *_test.cpp of the calling folder, linked with LIBS and built after DEPENDS.
function(zav_gtest_folder)
  cmake_parse_arguments(ARG "" "" "LIBS;DEPENDS" ${ARGN})
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    set(exe test_${area}_${name})
    add_executable(${exe} ${t} ${helpers})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} zav_all GTest::gtest GTest::gmock GTest::gtest_main)
    if(ARG_DEPENDS)
      add_dependencies(${exe} ${ARG_DEPENDS})
    endif()
    target_compile_definitions(${exe} PRIVATE
      ZAV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZAV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 300 LABELS ${area})
  endforeach()
endfunction()
