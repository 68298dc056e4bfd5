# Each library takes every source file below its folder, so a new module needs no edit here.
function(marrowvane_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Precompiled headers: the standard library, fmt, expected and (where used) Asio and GoogleTest
# are parsed once per target instead of once per file. With clang this took 15 % off the CPU time
# of the sanitizer build; g++'s precompiled headers are several times larger on disk, so they
# stay off there unless asked for.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(marrowvane_pch_default ON)
else()
  set(marrowvane_pch_default OFF)
endif()
option(MARROWVANE_PCH "Precompile the common headers of each target" ${marrowvane_pch_default})
set(MARROWVANE_PCH_COMMON <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <span> <string> <string_view> <utility> <variant> <vector> <fmt/format.h> <tl/expected.hpp>)
set(MARROWVANE_PCH_ASIO <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/this_coro.hpp>
  <asio/detached.hpp> <asio/use_awaitable.hpp>)
function(marrowvane_pch target)
  if(NOT MARROWVANE_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${MARROWVANE_PCH_COMMON} ${ARGN})
endfunction()
