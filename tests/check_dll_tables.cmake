cmake_minimum_required(VERSION 3.25)
# Reads the DLL's import and export tables and fails on anything a clean
# machine would not have, or on any export beyond the COM entry points.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()

set(system_dlls
  advapi32.dll avrt.dll cfgmgr32.dll comctl32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll
  oleaut32.dll setupapi.dll shell32.dll user32.dll version.dll winmm.dll wintrust.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no import table found in ${DLL}")
endif()
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST system_dlls)
    message(FATAL_ERROR "${DLL} imports ${name}, which is not a Windows system DLL")
  endif()
  message(STATUS "import: ${name}")
endforeach()

string(FIND "${dump}" "[Ordinal/Name Pointer] Table" table_start)
if(table_start EQUAL -1)
  string(FIND "${dump}" "[Name Pointer/Ordinal] Table" table_start)
endif()
if(table_start EQUAL -1)
  message(FATAL_ERROR "no export table found in ${DLL}")
endif()
string(SUBSTRING "${dump}" ${table_start} -1 export_part)
# The table ends at the first blank line; what follows (unwind and relocation
# tables) has bracketed rows too.
string(FIND "${export_part}" "\n\n" table_end)
if(NOT table_end EQUAL -1)
  string(SUBSTRING "${export_part}" 0 ${table_end} export_part)
endif()
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" export_lines "${export_part}")
set(exports "")
foreach(line IN LISTS export_lines)
  string(REGEX REPLACE "\\[ *[0-9]+\\] " "" name "${line}")
  list(APPEND exports ${name})
endforeach()
list(SORT exports)
set(expected DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "${DLL} exports [${exports}], expected [${expected}]")
endif()
message(STATUS "exports: ${exports}")

# A function-local static with a run-time initialiser, or std::call_once, goes
# through the threads runtime's once-guard, which makes a record for the
# calling thread (an event and a duplicated thread handle) that no unload
# frees: a host that loads the driver at every scan would leak both each time.
execute_process(COMMAND ${OBJDUMP} -t ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump -t failed on ${DLL}")
endif()
foreach(symbol __cxa_guard_acquire __once_proxy)
  string(FIND "${symbols}" " ${symbol}\n" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${DLL} links ${symbol}: a once-guard of the threads runtime")
  endif()
endforeach()
