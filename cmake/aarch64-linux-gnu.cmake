# Cross build for 64-bit ARM Linux with Debian's cross compiler, against a
# sysroot of Debian's arm64 packages (scripts/arm64.sh makes one with
# mmdebstrap and passes it as QUOR_ARM64_SYSROOT). Programs built here run
# on this machine under qemu-user: CMake's emulator runs them for
# gtest_discover_tests, and ctest runs every test through it.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DQUOR_ARM64_SYSROOT=/path/to/sysroot

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The toolchain file is read again for every try_compile, where only the
# environment carries the sysroot over; the cache variable wins where set.
if(QUOR_ARM64_SYSROOT)
  set(ENV{QUOR_ARM64_SYSROOT} "${QUOR_ARM64_SYSROOT}")
elseif(DEFINED ENV{QUOR_ARM64_SYSROOT})
  set(QUOR_ARM64_SYSROOT "$ENV{QUOR_ARM64_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${QUOR_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "QUOR_ARM64_SYSROOT must name an arm64 Debian sysroot (scripts/arm64.sh makes one); "
                      "got '${QUOR_ARM64_SYSROOT}'")
endif()
set(QUOR_ARM64_SYSROOT "${QUOR_ARM64_SYSROOT}" CACHE PATH "The arm64 Debian sysroot to build against")

set(CMAKE_SYSROOT "${QUOR_ARM64_SYSROOT}")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers, libraries and CMake packages come from the sysroot only; programs
# run during the build (pkg-config) are this machine's.
set(CMAKE_FIND_ROOT_PATH "${QUOR_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files alone and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUOR_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${QUOR_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QUOR_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Qt's code generators (moc, rcc) run during the build, so they are this
# machine's: its own Qt, of the same Debian release as the sysroot's.
file(GLOB host_qt_tools LIST_DIRECTORIES true /usr/lib/*-linux-gnu/cmake/Qt6CoreTools)
list(FILTER host_qt_tools EXCLUDE REGEX "/aarch64-linux-gnu/")
if(host_qt_tools)
  list(GET host_qt_tools 0 host_qt_tools)
  get_filename_component(host_qt_cmake "${host_qt_tools}" DIRECTORY)
  set(QT_HOST_PATH /usr CACHE PATH "Where this machine's Qt, whose code generators the build runs, is installed")
  set(QT_HOST_PATH_CMAKE_DIR "${host_qt_cmake}" CACHE PATH "The CMake packages of this machine's Qt")
endif()

# qemu runs the sysroot's dynamic loader, which loads the program and its
# shared libraries from the sysroot. qemu's own -L would do that too, but it
# also sends every absolute path a program opens into the sysroot whenever
# the sysroot holds that path: "/" itself, and /tmp, where the tests write.
# A save that walks its folder down from "/" one component at a time would
# then walk the sysroot's tree instead of the machine's. Qt, which would look
# for its plugins (the offscreen platform of the window tests, the SVG icon
# engine) beside its own library's path as it sees it, is told where they
# are.
find_program(QUOR_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(quor_arm64_libraries
  "${QUOR_ARM64_SYSROOT}/lib/aarch64-linux-gnu:${QUOR_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${QUOR_ARM64_SYSROOT}/usr/lib")
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUOR_QEMU_AARCH64}"
    "-E;QT_PLUGIN_PATH=${QUOR_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/qt6/plugins"
    "${QUOR_ARM64_SYSROOT}/lib/ld-linux-aarch64.so.1;--library-path;${quor_arm64_libraries}")
