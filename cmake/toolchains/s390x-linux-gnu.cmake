# Cross build for IBM Z (s390x), a big-endian host, with Debian's cross
# compiler, run under qemu-user (apt-get install g++-s390x-linux-gnu
# qemu-user qemu-user-binfmt):
#   cmake -S . -B build/s390x --toolchain cmake/toolchains/s390x-linux-gnu.cmake
# .ci/cross.sh builds and tests with it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

find_program(CMAKE_C_COMPILER NAMES s390x-linux-gnu-gcc-12 s390x-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES s390x-linux-gnu-g++-12 s390x-linux-gnu-g++ REQUIRED)

# Libraries, headers and packages of the target only: its libc in
# /usr/s390x-linux-gnu, and Debian's multiarch packages for s390x
# (libgtest-dev:s390x, say) under /usr/lib/s390x-linux-gnu and
# /usr/include. Programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest, and gtest_discover_tests() at build time, run the target's programs
# through qemu. The tool that the tests start by path runs under qemu too,
# through binfmt_misc, and needs QEMU_LD_PREFIX=/usr/s390x-linux-gnu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
