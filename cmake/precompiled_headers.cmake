# Precompiled headers: nearly every file of ours reads the standard library, nlohmann JSON, Boost.Asio's
# coroutine support (through base/runtime.h) and fmt, and parsing them is most of what a small file
# costs. Libraries share the PCH of gw_base, test executables that of gw_test_pch; sharing needs equal
# flags, and position-independent code differs between the two kinds.
option(GW_PCH "Precompile the heaviest headers" ON)

set(GW_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <thread> <tuple> <unordered_map> <utility>
  <variant> <vector>
  <nlohmann/json.hpp>
  <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp> <boost/asio/detached.hpp>
  <boost/asio/executor_work_guard.hpp> <boost/asio/experimental/parallel_group.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

# ccache caches a clang PCH and the files built with it only when the PCH carries no timestamp.
function(gw_pch_host target)
  if(NOT GW_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${GW_PCH_HEADERS} ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

function(gw_pch_reuse target host)
  if(GW_PCH AND TARGET ${host} AND NOT target STREQUAL host)
    target_precompile_headers(${target} REUSE_FROM ${host})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL gw_pch_skip_other_levels [[${target}]])")
  endif()
endfunction()

# A file given its own optimisation level cannot use a PCH built at its target's level.
function(gw_pch_skip_other_levels target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    if(options MATCHES "(^|;)-O")
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
