# Build speed: ccache as the compiler launcher where it is installed, and with clang precompiled
# headers for the heavy third-party headers (Asio, Beast, JSON, GoogleTest), whose parsing is much
# of the compile time of our sources. Include before any target is made.

option(QUORLIN_CCACHE "Compile through ccache when it is installed" ON)
# Unity builds: each target's sources are compiled a batch at a time, so the heavy headers (Asio,
# Beast, JSON, GoogleTest, Qt) are parsed once per batch instead of once per source.
option(QUORLIN_UNITY "Compile each target's sources in batches (unity build)" ON)
set(QUORLIN_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")
# Off by default: a clang precompiled header holds its build folder's absolute path, so every
# source compiled with it misses ccache in a clone in another folder, which costs far more than
# the third it saves on a compile that does run. On for a tree that is built in one place.
option(QUORLIN_PCH "Precompile the heavy third-party headers (clang only)" OFF)

# ccache, unless a launcher was chosen. Paths below the source folder are hashed relative to it and
# the build folder is not hashed, so a clone in another folder reuses the objects of an earlier
# build; the two sloppiness settings let it cache sources compiled with a precompiled header.
if(QUORLIN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(QUORLIN_CCACHE_PROGRAM ccache)
  # env, not `cmake -E env`: this runs once per compile, and cmake's start-up costs a tenth of a
  # second.
  find_program(QUORLIN_ENV_PROGRAM env)
  if(QUORLIN_CCACHE_PROGRAM AND QUORLIN_ENV_PROGRAM)
    set(quorlin_launcher
      ${QUORLIN_ENV_PROGRAM}
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${QUORLIN_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${quorlin_launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${quorlin_launcher})
  endif()
endif()

# Two precompiled headers, each made once and reused by every target of its kind: one for the
# libraries and fuzz targets, one that adds GoogleTest for the tests. Only with clang
# (the sanitizer build): clang reads a precompiled header lazily and saves about a third of a
# typical source's compile time, while GCC loads the whole file (250 MB for these headers) into
# every compile and ends up slower than without it.
set(quorlin_pch_headers
  <algorithm> <array> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <thread> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
  <nlohmann/json.hpp>)

if(QUORLIN_PCH AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QUORLIN_PCH OFF)
endif()

if(QUORLIN_PCH)
  # Without the files' modification times in the header, a header that ccache restores in a fresh
  # clone still matches the newer copies of the files it was made from.
  set(quorlin_pch_stamp "SHELL:-Xclang -fno-pch-timestamp")
  # The carriers: object libraries of one empty source, with the definitions, warnings and -pthread
  # every user compiles with (a reused header must see the same predefined macros; -Wpedantic and
  # -pthread change those).
  file(WRITE ${CMAKE_BINARY_DIR}/quorlin_pch.cpp "")
  add_library(quorlin_pch OBJECT ${CMAKE_BINARY_DIR}/quorlin_pch.cpp)
  target_compile_definitions(quorlin_pch PRIVATE BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(quorlin_pch PRIVATE nlohmann_json::nlohmann_json Boost::headers quorlin_warnings)
  target_compile_options(quorlin_pch PRIVATE -pthread ${quorlin_pch_stamp})
  target_precompile_headers(quorlin_pch PRIVATE ${quorlin_pch_headers})
endif()

# quorlin_precompile(<target> [TESTS]): the target reuses the shared precompiled header (TESTS:
# the one with GoogleTest).
function(quorlin_precompile TARGET)
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  if(NOT QUORLIN_PCH)
    return()
  endif()
  set(carrier quorlin_pch)
  if(P_TESTS)
    set(carrier quorlin_test_pch)
    if(NOT TARGET quorlin_test_pch)
      find_package(GTest REQUIRED)
      add_library(quorlin_test_pch OBJECT ${CMAKE_BINARY_DIR}/quorlin_pch.cpp)
      target_compile_definitions(quorlin_test_pch PRIVATE BOOST_ASIO_NO_DEPRECATED)
      target_link_libraries(quorlin_test_pch PRIVATE nlohmann_json::nlohmann_json Boost::headers GTest::gtest
                                                     GTest::gmock quorlin_warnings)
      target_compile_options(quorlin_test_pch PRIVATE -pthread ${quorlin_pch_stamp})
      target_precompile_headers(quorlin_test_pch PRIVATE ${quorlin_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)
    endif()
  endif()
  target_compile_definitions(${TARGET} PRIVATE BOOST_ASIO_NO_DEPRECATED)
  target_compile_options(${TARGET} PRIVATE -pthread)
  target_link_libraries(${TARGET} PRIVATE quorlin_warnings)
  target_precompile_headers(${TARGET} REUSE_FROM ${carrier})
endfunction()

if(QUORLIN_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QUORLIN_UNITY_BATCH})
  # GCC reads every source of a batch as an included file, and then warns of each anonymous type
  # that a coroutine frame or a template holds as if a header had declared it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(quorlin_warnings INTERFACE -Wno-subobject-linkage)
  endif()
endif()
