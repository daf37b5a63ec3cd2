# What a cross build with Debian's cross compilers needs, for the target
# whose processor the including toolchain file sets in
# CMAKE_SYSTEM_PROCESSOR, run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(_tilewright_triplet ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE ${_tilewright_triplet})

find_program(CMAKE_C_COMPILER NAMES ${_tilewright_triplet}-gcc-12 ${_tilewright_triplet}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_tilewright_triplet}-g++-12 ${_tilewright_triplet}-g++ REQUIRED)

# Libraries, headers and packages of the target only: its libc in
# /usr/<triplet>, and Debian's multiarch packages for it (libgtest-dev:arm64,
# say) under /usr/lib/<triplet> and /usr/include. Programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_tilewright_triplet} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest, and gtest_discover_tests() at build time, run the target's programs
# through qemu; a program that another starts by path runs under qemu too,
# through binfmt_misc. qemu finds the target's loader and libraries in
# /usr/<triplet> with -L or QEMU_LD_PREFIX; but then it also takes every
# absolute path that exists under that folder, "/" itself among them, for
# the one there, so that a program that opens "/" and walks down from it
# makes its folders under /usr/<triplet>. With TILEWRIGHT_CROSS_LOADER, the
# target's loader by its path here (.ci/cross.sh sets it for the suite),
# each program names that loader and its libraries' folder itself, and qemu
# needs neither.
if(TILEWRIGHT_CROSS_LOADER)
	set(CMAKE_EXE_LINKER_FLAGS_INIT
	    "-Wl,--dynamic-linker=${TILEWRIGHT_CROSS_LOADER} -Wl,-rpath,/usr/${_tilewright_triplet}/lib")
	set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR})
else()
	set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${_tilewright_triplet})
endif()
