# libsamplerate (BSD-2-Clause), the converter under the capture side's drift
# resampler, built as a static library for the toolchain this tree is
# configured with and linked into the driver. scripts/install-deps.sh fetches
# its pinned, checksummed sources from Debian's source package into
# third_party/ (gitignored); KV_LIBSAMPLERATE_SOURCE points elsewhere if the
# sources are kept outside the tree.
#
# It builds as a project of its own (ExternalProject), so that none of its
# settings, tests or install rules reach this tree, and none of this tree's
# warning options reach it. Always optimised: the debug build's real-time
# tests stream through it too.

set(KV_LIBSAMPLERATE_SOURCE ${PROJECT_SOURCE_DIR}/third_party/libsamplerate-0.2.2
  CACHE PATH "libsamplerate's unpacked sources (scripts/install-deps.sh fetches them)")
if(NOT EXISTS ${KV_LIBSAMPLERATE_SOURCE}/src/samplerate.c)
  message(FATAL_ERROR "libsamplerate's sources are not in ${KV_LIBSAMPLERATE_SOURCE}: "
    "run scripts/install-deps.sh")
endif()

include(ExternalProject)
set(kv_samplerate_build ${CMAKE_BINARY_DIR}/libsamplerate)
if(MSVC)
  set(kv_samplerate_library ${kv_samplerate_build}/src/Release/samplerate.lib)
else()
  set(kv_samplerate_library ${kv_samplerate_build}/src/libsamplerate.a)
endif()
ExternalProject_Add(libsamplerate_build
  SOURCE_DIR ${KV_LIBSAMPLERATE_SOURCE}
  BINARY_DIR ${kv_samplerate_build}
  PREFIX ${kv_samplerate_build}-stamps
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_TESTING=OFF
    -DLIBSAMPLERATE_EXAMPLES=OFF
    -DLIBSAMPLERATE_INSTALL=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --config Release --target samplerate
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${kv_samplerate_library})

add_library(kv_samplerate STATIC IMPORTED GLOBAL)
set_target_properties(kv_samplerate PROPERTIES
  IMPORTED_LOCATION ${kv_samplerate_library}
  INTERFACE_INCLUDE_DIRECTORIES ${KV_LIBSAMPLERATE_SOURCE}/include)
add_dependencies(kv_samplerate libsamplerate_build)
