# Cross build for 64-bit ARM (arm64) with Debian's cross compiler, run under
# qemu-user (apt-get install g++-aarch64-linux-gnu qemu-user qemu-user-binfmt):
#   cmake -S . -B build/aarch64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
# .ci/cross.sh builds and tests with it.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debianCross.cmake)
