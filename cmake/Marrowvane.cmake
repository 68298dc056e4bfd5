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

# Unity builds: each target compiles its sources in batches, so the headers, template instances
# and sanitizer code that the files of a batch share are compiled once per batch rather than once
# per file. Set here, it reaches every library, test and fuzz program. A file that cannot share a
# batch sets SKIP_UNITY_BUILD_INCLUSION; files with source-level compile options stay out by
# themselves. Like the precompiled headers it is the clang default; turn it off to rebuild single
# files faster while editing. Sixteen files a batch cost up to a third less CPU time than eight in
# the test programs (the template instances their files share are generated once) for about 15 %
# more memory: the largest batch takes about 2.3 GB, so two compile at once in 7 GB.
option(MARROWVANE_UNITY "Compile the sources of each target in batches" ${marrowvane_pch_default})
# The files among `sources` whose include lines match `regex` compile alone, outside the batches:
# headers whose macros (Xlib's Status and None, GLib's) would reach the files after them.
function(marrowvane_compile_alone regex)
  foreach(src ${ARGN})
    file(STRINGS ${src} matched REGEX "${regex}")
    if(matched)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
if(MARROWVANE_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()

# Test programs in the sanitizer build: half of compiling a test file is generating machine code
# for its thousands of template instances, so they are made cheaper to generate. No debug
# information (a sanitizer report still names every function from the symbol table; gtest's
# messages carry their own file and line), and with clang, AddressSanitizer's checks as calls
# rather than inline code: the same checks, smaller functions, in code whose speed hardly matters.
# Together they took 29 % off a batch of test files. The test code itself is not built with
# UndefinedBehaviorSanitizer, which cost a fifth of each test file's compile time: the program's
# libraries it drives keep both sanitizers, and AddressSanitizer still checks every access the
# test code makes.
function(marrowvane_light_test_code target)
  if(NOT MARROWVANE_SANITIZE)
    return()
  endif()
  target_compile_options(${target} PRIVATE -g0 -fno-sanitize=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-mllvm -asan-instrumentation-with-call-threshold=0")
  endif()
endfunction()

# Links Debian's libimgui.a. The archive holds the FreeType font builder but does not name
# FreeType: its calls are served by the forwarders of app/ui/window_libraries.cpp, which open
# FreeType only when fonts are built.
function(marrowvane_link_imgui target scope)
  if(NOT TARGET marrowvane_imgui_archive)
    find_library(MARROWVANE_IMGUI_ARCHIVE NAMES libimgui.a REQUIRED)
    add_library(marrowvane_imgui_archive STATIC IMPORTED GLOBAL)
    set_target_properties(marrowvane_imgui_archive PROPERTIES IMPORTED_LOCATION "${MARROWVANE_IMGUI_ARCHIVE}")
  endif()
  target_link_libraries(${target} ${scope} marrowvane_imgui_archive)
endfunction()
