#!/bin/sh
# The Debian 12 packages that tilewright's build, its test suite and CI use,
# in one list, and their install: those that are missing are installed with
# apt-get, as root where this runs as root (a bare system has no sudo), and
# through sudo otherwise.
#
#   tools/packages.sh [--check] [GROUP|PACKAGE]...
#
# GROUP is one of the lists below; the default is tests, which is what the
# README's quick start installs. --check installs nothing: it names what is
# missing, and fails if anything is.
set -eu

# What the release build and the sample sprite need.
build="cmake g++ make"
# Every test of the suite, so that none skips for want of a program:
# GoogleTest; Ninja for CMake's Ninja generators; strace for the fault
# injection and the held system calls; mount and e2fsprogs (mkfs.ext4) for
# the file systems and bind mounts that tests make in mount namespaces of
# their own (unshare, and setsid for a make's Ctrl-C, are util-linux's); nm
# from binutils.
tests="$build ninja-build libgtest-dev strace mount e2fsprogs util-linux binutils"
# The cross builds under qemu-user (.ci/cross.sh): GoogleTest's sources,
# built for each architecture, and file(1) on the static binaries. The
# cross compilers are g++-ARCH-linux-gnu, for aarch64 and s390x.
cross="cmake g++ binutils file googletest qemu-user qemu-user-binfmt"
# Everything .ci/run does: the suite with clang, the man pages' check, the
# Debian package and lintian, and for the benchmarks valgrind, hyperfine, bc
# and GNU time.
ci="$tests clang man-db groff-base dpkg-dev lintian valgrind hyperfine bc time $cross
	g++-aarch64-linux-gnu g++-s390x-linux-gnu"

check=0
if [ "${1:-}" = --check ]; then
	check=1
	shift
fi
[ $# -gt 0 ] || set -- tests
wanted=
for name in "$@"; do
	case $name in
	build) wanted="$wanted $build" ;;
	tests) wanted="$wanted $tests" ;;
	cross) wanted="$wanted $cross" ;;
	ci) wanted="$wanted $ci" ;;
	*) wanted="$wanted $name" ;;
	esac
done

missing=
for p in $wanted; do
	case " $missing " in *" $p "*) continue ;; esac
	dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
done
[ -n "$missing" ] || exit 0
if [ $check = 1 ]; then
	echo "missing packages: apt-get install$missing" >&2
	exit 1
fi

if [ "$(id -u)" = 0 ]; then
	root=
elif command -v sudo >/dev/null 2>&1; then
	root=sudo
else
	echo "tools/packages.sh: installing$missing needs root: run it as root, or install sudo" >&2
	exit 1
fi
echo "== installing$missing"
$root apt-get update
# shellcheck disable=SC2086 # one word a package
$root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
