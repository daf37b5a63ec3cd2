# Cross build for 64-bit ARM (arm64) with Debian's cross compiler, run under
# qemu-user (apt-get install g++-aarch64-linux-gnu qemu-user qemu-user-binfmt):
#   cmake -S . -B build/aarch64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
# .ci/cross.sh builds and tests with it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

find_program(CMAKE_C_COMPILER NAMES aarch64-linux-gnu-gcc-12 aarch64-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES aarch64-linux-gnu-g++-12 aarch64-linux-gnu-g++ REQUIRED)

# Libraries, headers and packages of the target only: its libc in
# /usr/aarch64-linux-gnu, and Debian's multiarch packages for arm64
# (libgtest-dev:arm64, say) under /usr/lib/aarch64-linux-gnu and
# /usr/include. Programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest, and gtest_discover_tests() at build time, run the target's programs
# through qemu. The tool that the tests start by path runs under qemu too,
# through binfmt_misc, and needs QEMU_LD_PREFIX=/usr/aarch64-linux-gnu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
