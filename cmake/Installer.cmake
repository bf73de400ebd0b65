# The installer, KorvanASIO-<version>-setup.exe: both drivers in one setup
# program (installer/KorvanASIO.nsi). The 32-bit driver comes from a build
# tree of its own, KV_X86_BUILD_DIR, configured and built here with the i686
# toolchain, this build's type and its KV_UBSAN; the presets point it at
# their 32-bit twin's tree, so a 32-bit build already made is reused.

find_program(KV_MAKENSIS makensis)
if(NOT KV_MAKENSIS)
  message(STATUS "makensis not found: no installer target")
  return()
endif()

set(KV_X86_BUILD_DIR ${CMAKE_BINARY_DIR}/x86 CACHE PATH
  "The 32-bit build tree the installer takes KVHDASIO.dll from")
set(KV_INSTALLER_DIR ${CMAKE_BINARY_DIR}/installer)
set(KV_INSTALLER ${KV_INSTALLER_DIR}/KorvanASIO-${PROJECT_VERSION}-setup.exe)
set(KV_INSTALLER_SCRIPT ${PROJECT_SOURCE_DIR}/installer/KorvanASIO.nsi)

include(ProcessorCount)
ProcessorCount(kv_jobs)
if(kv_jobs EQUAL 0)
  set(kv_jobs 2)
endif()

# The 32-bit driver, and the 32-bit host tool and virtual device the install
# tests run it with.
add_custom_target(x86_build
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${KV_X86_BUILD_DIR} -G "${CMAKE_GENERATOR}"
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-i686.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DKV_UBSAN=${KV_UBSAN}
  COMMAND ${CMAKE_COMMAND} --build ${KV_X86_BUILD_DIR} -j ${kv_jobs}
    --target KVHDASIO64 kvhost KvVirtualAudio
  COMMENT "Building the 32-bit driver in ${KV_X86_BUILD_DIR}"
  USES_TERMINAL)

# makensis runs each time: it takes a second or two, and the 32-bit tree's
# outputs are not known to this build's dependency graph.
add_custom_target(installer
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_INSTALLER_DIR}
  COMMAND ${KV_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DBIN64=$<TARGET_FILE_DIR:KVHDASIO64>
    -DBIN32=${KV_X86_BUILD_DIR}/bin -DOUTFILE=${KV_INSTALLER} ${KV_INSTALLER_SCRIPT}
  COMMENT "Building ${KV_INSTALLER}"
  VERBATIM)
add_dependencies(installer KVHDASIO64 kvhost x86_build)
