# Compiler settings shared by every target, kept out of the sources so that
# they stay plain standard C++ and Win32.

# The 32-bit build serves 32-bit hosts; it builds the driver, the host tool
# and the test equipment they need, not the in-process unit tests.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KV_X86 TRUE)
  set(KV_DRIVER_NAME KVHDASIO)
  set(KV_MANIFEST_ARCH x86)
else()
  set(KV_X86 FALSE)
  set(KV_DRIVER_NAME KVHDASIO64)
  set(KV_MANIFEST_ARCH amd64)
endif()

add_library(kv_options INTERFACE)
target_compile_definitions(kv_options INTERFACE
  WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
if(MSVC)
  target_compile_options(kv_options INTERFACE /W4 /WX /permissive-)
  set(KV_PRINTF_LIKE_BODY "")
else()
  target_compile_options(kv_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Werror)
  # C99 formats (%lld, %zu) from MinGW's own printf, checked at compile time.
  target_compile_definitions(kv_options INTERFACE __USE_MINGW_ANSI_STDIO=1)
  set(KV_PRINTF_LIKE_BODY "__attribute__((format(gnu_printf, f, a)))")
endif()
# Undefined behaviour traps where it happens: MinGW has no sanitizer runtime,
# so a check that fails executes an illegal instruction (0xC000001D under
# Wine) instead of printing a report.
option(KV_UBSAN "Trap on undefined behaviour in the project's own code" OFF)
if(KV_UBSAN AND NOT MSVC)
  target_compile_options(kv_options INTERFACE
    -fsanitize=undefined -fsanitize-undefined-trap-on-error)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kv_compiler.h.in ${CMAKE_BINARY_DIR}/generated/kv_compiler.h)
target_include_directories(kv_options INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Links the C and C++ runtimes (and winpthread) into the binary, so that it
# imports Windows system DLLs only.
function(kv_static_runtime target)
  if(NOT MSVC)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    set_target_properties(${target} PROPERTIES MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  endif()
endfunction()

# One static library per subsystem.
function(kv_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SYSTEM" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC kv_options ${ARG_LIBS} ${ARG_SYSTEM})
endfunction()

# clang-format over the whole tree: `format` rewrites, `format-check` fails on
# any difference (and is a test). third_party/ holds others' sources and stays
# as they wrote it.
function(kv_add_format_targets)
  find_program(KV_CLANG_FORMAT NAMES clang-format clang-format-14)
  if(NOT KV_CLANG_FORMAT)
    return()
  endif()
  file(GLOB_RECURSE kv_format_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/com/*.[ch]pp ${PROJECT_SOURCE_DIR}/com/*.h
    ${PROJECT_SOURCE_DIR}/platform/*.[ch]pp ${PROJECT_SOURCE_DIR}/platform/*.h
    ${PROJECT_SOURCE_DIR}/driver/*.[ch]pp ${PROJECT_SOURCE_DIR}/driver/*.h
    ${PROJECT_SOURCE_DIR}/panel/*.[ch]pp ${PROJECT_SOURCE_DIR}/panel/*.h
    ${PROJECT_SOURCE_DIR}/settings/*.[ch]pp ${PROJECT_SOURCE_DIR}/settings/*.h
    ${PROJECT_SOURCE_DIR}/log/*.[ch]pp ${PROJECT_SOURCE_DIR}/log/*.h
    ${PROJECT_SOURCE_DIR}/wasapi/*.[ch]pp ${PROJECT_SOURCE_DIR}/wasapi/*.h
    ${PROJECT_SOURCE_DIR}/filter/*.[ch]pp ${PROJECT_SOURCE_DIR}/filter/*.h
    ${PROJECT_SOURCE_DIR}/codec/*.[ch]pp ${PROJECT_SOURCE_DIR}/codec/*.h
    ${PROJECT_SOURCE_DIR}/engine/*.[ch]pp ${PROJECT_SOURCE_DIR}/engine/*.h
    ${PROJECT_SOURCE_DIR}/transfer/*.[ch]pp ${PROJECT_SOURCE_DIR}/transfer/*.h
    ${PROJECT_SOURCE_DIR}/resources/*.[ch]pp ${PROJECT_SOURCE_DIR}/resources/*.h
    ${PROJECT_SOURCE_DIR}/tests/*.[ch]pp ${PROJECT_SOURCE_DIR}/tests/*.h
    ${PROJECT_SOURCE_DIR}/tools/*.[ch]pp ${PROJECT_SOURCE_DIR}/tools/*.h
    ${PROJECT_SOURCE_DIR}/bench/*.[ch]pp ${PROJECT_SOURCE_DIR}/bench/*.h)
  add_custom_target(format COMMAND ${KV_CLANG_FORMAT} -i ${kv_format_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  add_custom_target(format-check
    COMMAND ${KV_CLANG_FORMAT} --dry-run --Werror ${kv_format_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  if(BUILD_TESTING)
    add_test(NAME format_check
      COMMAND ${KV_CLANG_FORMAT} --dry-run --Werror ${kv_format_sources}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  endif()
endfunction()
