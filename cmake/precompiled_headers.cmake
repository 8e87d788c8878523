# Precompiled headers: Boost.Asio, Beast, fmt and GoogleTest cost most of the
# time of every file that includes them, so they are parsed once per build,
# into one header for the libraries and one for the tests, which every target
# reuses. GCC takes a precompiled header only when the macros it was built
# with are defined the same way in the file that uses it (-Winvalid-pch with
# -Werror turns a mismatch into an error rather than a silent slow build), so
# each provider links the same imported targets as its users:
# fmt::fmt everywhere, GTest::gtest in the tests. Boost.JSON stays out, since
# only some targets link it and its macros differ with the link; so do Asio's
# and Beast's TLS headers, which define OpenSSL-calling functions in every
# file that includes them, so every target would have to link OpenSSL.

# Not under clang (the fuzz preset): clang writes the absolute paths of the
# header and the build folder into its precompiled header, and refuses one
# whose files have moved, so the compiler cache (which hashes the .pch) would
# miss every object of a checkout at a new path, and could not safely hand
# one checkout's .pch to another. Without it, a new clone takes the objects
# from the cache; a cold build costs a few percent more.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()

set(ap_library_headers
  <algorithm> <array> <atomic> <charconv> <chrono> <cstdint> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread>
  <utility> <vector>
  <fmt/format.h>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/read.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp>)

# A provider needs a source of its own; it is never linked.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/precompiled_headers/anchor.cpp CONTENT "")

add_library(ap_library_pch OBJECT ${CMAKE_BINARY_DIR}/precompiled_headers/anchor.cpp)
target_link_libraries(ap_library_pch PRIVATE fmt::fmt Boost::headers OpenSSL::SSL Threads::Threads)
target_precompile_headers(ap_library_pch PRIVATE ${ap_library_headers})

if(ASSETS_PROXY_TESTS)
  add_library(ap_test_pch OBJECT ${CMAKE_BINARY_DIR}/precompiled_headers/anchor.cpp)
  target_link_libraries(ap_test_pch PRIVATE fmt::fmt Boost::headers OpenSSL::SSL Threads::Threads GTest::gtest)
  target_precompile_headers(ap_test_pch PRIVATE ${ap_library_headers} <gtest/gtest.h>)
endif()

# ap_precompile_headers(target): gives target the precompiled header that
# matches its macros: the tests' when it links GoogleTest, else the libraries'.
# A target that sets DISABLE_PRECOMPILE_HEADERS, or has its own, is left alone.
function(ap_precompile_headers target)
  get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(disabled OR own OR reused OR target MATCHES "^ap_(library|test)_pch$")
    return()
  endif()
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(TARGET ap_test_pch AND "GTest::gtest" IN_LIST libs)
    target_precompile_headers(${target} REUSE_FROM ap_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM ap_library_pch)
  endif()
endfunction()

# ap_precompile_headers_everywhere(): ap_precompile_headers for every C++
# target defined so far, so that a module's plain add_library gets it too.
function(ap_precompile_headers_everywhere)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        ap_precompile_headers(${target})
      endif()
    endforeach()
  endwhile()
endfunction()
