# Cross build for IBM Z (s390x), a big-endian host, with Debian's cross
# compiler, run under qemu-user (apt-get install g++-s390x-linux-gnu
# qemu-user qemu-user-binfmt):
#   cmake -S . -B build/s390x --toolchain cmake/toolchains/s390x-linux-gnu.cmake
# .ci/cross.sh builds and tests with it.
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debianCross.cmake)
