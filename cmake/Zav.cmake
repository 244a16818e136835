# Build helpers shared by every module folder.

find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(RocksDB CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost REQUIRED COMPONENTS thread)
# The HTTP client of the block callback and the remote signer; the node's
# own server does not use it.
find_library(CPP_HTTPLIB_LIB cpp-httplib REQUIRED)
# Answers compressed for clients that accept it.
find_library(BROTLI_ENC_LIB brotlienc REQUIRED)
find_library(QRENCODE_LIB qrencode REQUIRED)

# Debug information is kept, compressed. How much: ZAV_DEBUG_INFO=full (-g,
# variables and types too) or lines (-g1: the file and line of every frame,
# for backtraces, debuggers and sanitizer reports). The test trees
# (ZAV_TEST_GENESIS) default to lines: most of their thirty-odd programs
# link the whole node, and full information makes every link and the tree
# several times larger.
if(ZAV_TEST_GENESIS)
  set(zav_debug_default lines)
else()
  set(zav_debug_default full)
endif()
set(ZAV_DEBUG_INFO ${zav_debug_default} CACHE STRING "Debug information of RelWithDebInfo and Debug builds: full or lines")
set_property(CACHE ZAV_DEBUG_INFO PROPERTY STRINGS full lines)
if(ZAV_DEBUG_INFO STREQUAL "lines")
  # After the build type's -g on the command line, so it wins.
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
elseif(NOT ZAV_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "ZAV_DEBUG_INFO is full or lines, not ${ZAV_DEBUG_INFO}")
endif()
add_compile_options(-gz)
add_link_options(-gz)

# The linker: mold links a test program about six times faster than the
# default, GNU ld (lld: about three times), using all cores; with fewer it
# still takes less processor time than GNU ld. scripts/install-deps.sh
# installs it. ZAV_LINKER names another one (lld, bfd, gold) or none
# (empty: the compiler's default).
find_program(ZAV_MOLD_PROGRAM mold)
if(ZAV_MOLD_PROGRAM)
  set(zav_linker_default mold)
else()
  set(zav_linker_default "")
endif()
set(ZAV_LINKER ${zav_linker_default} CACHE STRING "Linker passed as -fuse-ld= (empty: the compiler's default)")
if(ZAV_LINKER)
  add_link_options(-fuse-ld=${ZAV_LINKER})
endif()

# External libraries and compile settings every module shares.
add_library(zav_deps INTERFACE)
target_include_directories(zav_deps INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/proto)
target_compile_options(zav_deps INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  # Log records name source files relative to the source root. ccache with
  # base_dir hands the compiler relative paths ("../../x.cpp" from an object
  # folder), so those prefixes are cut too (the last given wins: longest).
  -fmacro-prefix-map=../= -fmacro-prefix-map=../../= -fmacro-prefix-map=../../../=
  -fmacro-prefix-map=../../../../= -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(ZAV_TEST_GENESIS)
  target_compile_definitions(zav_deps INTERFACE ZAV_TEST_GENESIS=1)
endif()
if(ZAV_DEV_CONSOLE)
  target_compile_definitions(zav_deps INTERFACE ZAV_DEV_CONSOLE=1)
endif()
target_link_libraries(zav_deps INTERFACE
  RocksDB::rocksdb protobuf::libprotobuf OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json Boost::thread
  ${CPP_HTTPLIB_LIB} ${BROTLI_ENC_LIB} ${QRENCODE_LIB} Threads::Threads ${CMAKE_DL_LIBS})

# Sanitizer builds: every sanitizer report aborts, so a test or fuzz run that
# meets one fails instead of printing and going on. The fuzz build also gives
# every module libFuzzer's coverage hooks; only fuzz/ links libFuzzer itself.
if(ZAV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZAV_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(zav_sanitize_compile -fsanitize=fuzzer-no-link,address,undefined)
elseif(ZAV_SANITIZE)
  set(zav_sanitize_compile -fsanitize=address,undefined)
endif()
if(zav_sanitize_compile)
  target_compile_options(zav_deps INTERFACE ${zav_sanitize_compile}
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zav_deps INTERFACE -fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY ZAV_LIBRARIES "")

# zav_module(<name> [DIR folder] [EXTRA_SOURCES ...] [EXCLUDE regex...]):
# one static library from every .cpp/.cc file of the calling folder, or of
# DIR below it (recursively), plus extra sources, less the files matching
# an EXCLUDE pattern.
function(zav_module name)
  cmake_parse_arguments(ARG "" "DIR" "EXTRA_SOURCES;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.cc)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  list(APPEND srcs ${ARG_EXTRA_SOURCES})
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC zav_deps)
  set_property(GLOBAL APPEND PROPERTY ZAV_LIBRARIES ${name})
endfunction()

# Links every module library (as one rescanned group, so modules may call
# each other freely) into an executable. The rooms of the chain service
# (ca/) also link as layers of their own: see ca/CMakeLists.txt.
function(zav_finish_libraries)
  get_property(libs GLOBAL PROPERTY ZAV_LIBRARIES)
  add_library(zav_all INTERFACE)
  if(libs)
    string(REPLACE ";" "," libcsv "${libs}")
    target_link_libraries(zav_all INTERFACE "$<LINK_GROUP:RESCAN,${libcsv}>")
  endif()
  target_link_libraries(zav_all INTERFACE zav_deps)
  foreach(l ${libs})
    if(TARGET zav_proto AND NOT l STREQUAL "zav_proto")
      add_dependencies(${l} zav_proto)
    endif()
  endforeach()
endfunction()

function(zav_link_all target)
  target_link_libraries(${target} PRIVATE zav_all)
endfunction()
