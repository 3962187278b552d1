# Helpers that give every target of ours the same warnings, sanitizers and include root.

set(JORVALE_ROOT "${PROJECT_SOURCE_DIR}")

set(_jorvale_sanitize_flags "")
if(JORVALE_SANITIZE)
  set(_jorvale_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()
if(JORVALE_TSAN)
  set(_jorvale_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
  # GCC notes that ThreadSanitizer does not model the fences in Asio's handler blocks; the ordering they give
  # is also given by the locks and atomics it does see.
  add_compile_options(-Wno-tsan)
  # Without AddressSanitizer's instrumentation GCC 12 inlines Asio's coroutine frame allocator and the moves of
  # optional tasks differently, and then warns about matched allocations and initialised members that the
  # sanitizer build (where these warnings stay errors) compiles cleanly.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete> -Wno-maybe-uninitialized)
endif()
if(JORVALE_FUZZ)
  # Fuzz builds instrument all of our code for coverage; the fuzzer main is linked only into fuzz targets.
  # -fsanitize=function (part of clang's "undefined") cannot be emitted for coroutine frames in clang 14.
  list(APPEND _jorvale_sanitize_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
endif()
if(_jorvale_sanitize_flags)
  add_compile_options(${_jorvale_sanitize_flags})
  add_link_options(${_jorvale_sanitize_flags})
endif()

# Applies our warning set (and -Werror in CI) to one target of our own code.
function(jorvale_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(JORVALE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# jorvale_coroutine_frames(TARGET ...)
# GCC 12 reports a mismatched delete for the frames of Asio coroutines whose ramp it inlines at -O1: the
# frame's own operator new and delete are paired, so the warning is the compiler's, not ours. Only targets
# whose own sources trip it call this.
function(jorvale_coroutine_frames)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endforeach()
endfunction()

# Remembers the links of one target of ours, so that jorvale_check_links can refuse a link to one of our
# names that no folder defines (CMake would otherwise pass it to the linker as a plain -l flag).
function(_jorvale_note_links target)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^Jorvale")
      set_property(GLOBAL APPEND PROPERTY JORVALE_LINKS "${target}>${lib}")
    endif()
  endforeach()
endfunction()

# Called once at the end of the top-level CMakeLists.txt.
function(jorvale_check_links)
  get_property(links GLOBAL PROPERTY JORVALE_LINKS)
  set(missing "")
  foreach(link IN LISTS links)
    string(REPLACE ">" ";" pair "${link}")
    list(GET pair 1 lib)
    if(NOT TARGET ${lib})
      list(GET pair 0 target)
      list(APPEND missing "${target} links ${lib}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Links to targets that no folder defines:\n  ${text}")
  endif()
endfunction()

# jorvale_library(NAME [STATIC|SHARED|OBJECT] SOURCES ... [LIBS ...] [PUBLIC_LIBS ...])
# Includes resolve from the repository root: #include "Platform/Foundation/UUID.h".
function(jorvale_library name)
  cmake_parse_arguments(ARG "SHARED;OBJECT" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  set(kind STATIC)
  if(ARG_SHARED)
    set(kind SHARED)
  elseif(ARG_OBJECT)
    set(kind OBJECT)
  endif()
  add_library(${name} ${kind} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${JORVALE_ROOT}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} PUBLIC ${ARG_PUBLIC_LIBS})
  _jorvale_note_links(${name} ${ARG_LIBS} ${ARG_PUBLIC_LIBS})
  jorvale_warnings(${name})
endfunction()

# jorvale_executable(NAME SOURCES ... [LIBS ...])
function(jorvale_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${JORVALE_ROOT}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  _jorvale_note_links(${name} ${ARG_LIBS})
  jorvale_warnings(${name})
endfunction()

# jorvale_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds] [SERIAL])
# One GoogleTest binary; every test case becomes a CTest test.
function(jorvale_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${JORVALE_ROOT}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  _jorvale_note_links(${name} ${ARG_LIBS})
  jorvale_warnings(${name})
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# jorvale_benchmark(NAME SOURCES ... [LIBS ...])
function(jorvale_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${JORVALE_ROOT}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  _jorvale_note_links(${name} ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  jorvale_warnings(${name})
endfunction()

# jorvale_fuzzer(NAME SOURCES ... [LIBS ...] [CORPUS dir] [MAX_LEN bytes])
# A libFuzzer target; the CI script runs every target listed in fuzz-targets.txt for a bounded time.
# MAX_LEN is the largest input the fuzzer makes (-max_len, with -len_control=0 so that such inputs come from
# the start; libFuzzer alone stops at the largest seed): set it above every size limit the target's code
# checks. Default: 4,096 bytes or the largest seed.
function(jorvale_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${JORVALE_ROOT}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  _jorvale_note_links(${name} ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  jorvale_warnings(${name})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
    file(GLOB seeds "${ARG_CORPUS}/*")
    foreach(seed IN LISTS seeds)
      file(SIZE "${seed}" seed_size)
      if(seed_size GREATER ARG_MAX_LEN)
        set(ARG_MAX_LEN ${seed_size})
      endif()
    endforeach()
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  file(APPEND "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "${CMAKE_BINARY_DIR}/fuzz/${name}|${ARG_CORPUS}|${ARG_MAX_LEN}\n")
endfunction()
