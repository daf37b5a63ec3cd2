#!/usr/bin/env bash
# Cross builds for arm64 and for big-endian s390x with Debian's cross
# compilers, tested under qemu-user: for each architecture, GoogleTest built
# from Debian's source package, the tool and the whole suite (ctest runs the
# test programs under qemu, and the tool they start by path runs under qemu
# through binfmt_misc), the sample sprite compared byte for byte with the
# host's, and the static build, which must link, need no libraries and give
# the same sprite.
#
#   .ci/cross.sh [ARCH...]     ARCH: aarch64, s390x (the default is both)
#
# Needs root where qemu is not registered with binfmt_misc yet, and the
# packages of tools/packages.sh's cross list with g++-ARCH-linux-gnu for each
# ARCH (it names what is missing). Everything is built under build/cross/.
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
((${#arches[@]})) || arches=(aarch64 s390x)

compilers=()
for arch in "${arches[@]}"; do
	[[ -f cmake/toolchains/$arch-linux-gnu.cmake ]] || { echo "no toolchain file for $arch"; exit 1; }
	compilers+=("g++-$arch-linux-gnu")
done
tools/packages.sh --check cross "${compilers[@]}"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# The architectures whose suite has run, and those of them whose suite had
# tests that failed at their first try.
tested=() retried=()
jobs=$(nproc)
out=build/cross
step() { echo; echo "== $*"; }

# The tests start the tool by path as a child process, so the kernel must
# know to run a foreign binary under qemu: binfmt_misc, mounted, with
# qemu-user-binfmt's entry for the architecture.
binfmt() {
	local arch=$1 dir=/proc/sys/fs/binfmt_misc
	if [[ ! -e $dir/register ]]; then
		mount binfmt_misc -t binfmt_misc "$dir" ||
			{ echo "cannot mount binfmt_misc on $dir (run as root)"; return 1; }
	fi
	[[ $(cat "$dir/status") == enabled ]] || echo 1 >"$dir/status"
	if [[ ! -e $dir/qemu-$arch ]]; then
		cat "/usr/lib/binfmt.d/qemu-$arch.conf" >"$dir/register" ||
			{ echo "cannot register qemu-$arch with binfmt_misc (run as root)"; return 1; }
	fi
	[[ $(head -1 "$dir/qemu-$arch") == enabled ]] || echo 1 >"$dir/qemu-$arch"
}

# Every test that failed at its first try under qemu, with that try's whole
# output, at the end of the log whether the second try passed or not: a fault
# seen once, such as the heap corruption above, can then be put beside the
# next occurrence.
secondtries() {
	((${#tested[@]})) || return 0
	echo
	if ((${#retried[@]} == 0)); then
		echo "== no test under qemu needed a second try: ${tested[*]}"
		return 0
	fi
	echo "== the tests that failed at their first try under qemu, and what they printed then"
	local arch name
	for arch in "${retried[@]}"; do
		while IFS=: read -r _ name; do
			echo
			echo "-- $arch: $name"
			awk -v name="$name" '
				!on && index($0, " Test: ") && substr($0, index($0, " Test: ") + 7) == name { on = 1 }
				on { print }
				on && index($0, "\"" name "\" time elapsed:") == 1 { exit }
			' "$out/$arch/test/first-failures.log"
		done <"$out/$arch/test/first-failures.list"
	done
}
trap secondtries EXIT

step "the host's sprite of examples/slime.png, to compare with"
cmake -S . -B "$out/host" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out/host" -j "$jobs" >/dev/null
"$out/host/tilewright" 24 32 examples/slime.png "$out/slime.spr" 2>/dev/null

for arch in "${arches[@]}"; do
	triplet=$arch-linux-gnu
	toolchain=$PWD/cmake/toolchains/$triplet.cmake
	dir=$out/$arch
	binfmt "$arch"

	gtest=$PWD/$dir/googletest/prefix
	if [[ ! -f $gtest/lib/cmake/GTest/GTestConfig.cmake ]]; then
		step "$arch: GoogleTest from /usr/src/googletest"
		cmake -S /usr/src/googletest -B "$dir/googletest" "${generator[@]}" --toolchain "$toolchain" \
			-DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
		cmake --build "$dir/googletest" -j "$jobs" >/dev/null
		cmake --install "$dir/googletest" >/dev/null
	fi

	step "$arch: the tool and the suite, warnings as errors"
	# Each program names the target's loader in /usr/<triplet> (the
	# toolchain's TILEWRIGHT_CROSS_LOADER), so that qemu runs it without a
	# sysroot, which would stand in for every absolute path it holds; and
	# each needs glibc's checking malloc, libc_malloc_debug.so, for the heap
	# checks below.
	echo 'int main(void) { return 0; }' | "$triplet-gcc" -x c - -o "$out/$arch-probe"
	loader=/usr/$triplet/lib/$(readelf -lW "$out/$arch-probe" | sed -n 's|.*interpreter: .*/\([^/]*\)\]$|\1|p')
	[[ -f $loader ]] || { echo "no loader for $arch at $loader"; exit 1; }
	cmake -S . -B "$dir/test" "${generator[@]}" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DGTest_DIR="$gtest/lib/cmake/GTest" \
		-DTILEWRIGHT_CROSS_LOADER="$loader" \
		-DCMAKE_CXX_STANDARD_LIBRARIES="-Wl,--push-state,--no-as-needed -lc_malloc_debug -Wl,--pop-state" >/dev/null
	cmake --build "$dir/test" -j "$jobs"

	step "$arch: the sample sprite is the host's, byte for byte"
	"$dir/test/tilewright" 24 32 examples/slime.png "$dir/slime.spr" 2>/dev/null
	cmp "$out/slime.spr" "$dir/slime.spr"
	printf '24 32 examples/slime.png %s\n' "$dir/slime-batch.spr" | "$dir/test/tilewright-batch" -f -
	cmp "$out/slime.spr" "$dir/slime-batch.spr"
	echo "same bytes"

	step "$arch: the suite under qemu-$arch, with glibc's heap checks (the strace cases skip: strace would trace qemu)"
	# A test that fails here runs once more, and fails the build only if it
	# fails again; its first output is printed, and again at the end of the
	# log (secondtries below). qemu-user has faults of its own with threaded
	# programs: a fork taken while another thread held its path lock hung
	# (the tests now avoid that), and once a batch died of a heap corruption
	# that no native, AddressSanitizer or ThreadSanitizer run, nor 60
	# further runs under qemu, ever showed. So the heap is checked here at
	# every malloc and free, and freed memory filled with a pattern: glibc
	# 2.36 does the checks only in libc_malloc_debug.so, which the target's
	# programs load as a library of their own. Not preloaded: that reached
	# qemu too, whose own exit, after a batch run without /proc had ended
	# well, then failed with "free(): invalid pointer". The host's suites
	# above run every test once, with no second try.
	heapchecks=(GLIBC_TUNABLES=glibc.malloc.check=3 MALLOC_PERTURB_=165)
	tests=$dir/test
	rm -f "$tests/first-failures.list" "$tests/first-failures.log"
	tested+=("$arch")
	if ! env "${heapchecks[@]}" ctest --test-dir "$tests" -j "$jobs" --output-on-failure; then
		cp "$tests/Testing/Temporary/LastTestsFailed.log" "$tests/first-failures.list"
		cp "$tests/Testing/Temporary/LastTest.log" "$tests/first-failures.log"
		retried+=("$arch")
		step "$arch: the tests that failed, once more"
		env "${heapchecks[@]}" ctest --test-dir "$tests" -j "$jobs" --output-on-failure --rerun-failed
	fi

	step "$arch: the static builds link, need no library and give the same sprite"
	cmake -S . -B "$dir/static" "${generator[@]}" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
		-DBUILD_TESTING=OFF -DTILEWRIGHT_STATIC=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
	cmake --build "$dir/static" -j "$jobs" >/dev/null
	pie=$(sed -n 's/^TILEWRIGHT_STATIC_PIE:INTERNAL=//p' "$dir/static/CMakeCache.txt")
	for bin in "$dir/static/tilewright" "$dir/static/tilewright-batch"; do
		file "$bin"
		# Read whole, then searched: see .ci/run's hardening step.
		segments=$(readelf -lW "$bin") dynamic=$(readelf -d "$bin")
		if grep -q INTERP <<<"$segments" || grep -q NEEDED <<<"$dynamic"; then
			echo "$bin is not static"
			exit 1
		fi
		type=$(readelf -h "$bin" | awk '/Type:/ { print $2 }')
		# A static PIE is of type DYN; the plain static fallback, EXEC.
		[[ ($pie == 1 && $type == DYN) || ($pie != 1 && $type == EXEC) ]] ||
			{ echo "static PIE check said '$pie', $bin is of type $type"; exit 1; }
	done
	"$dir/static/tilewright" 24 32 examples/slime.png "$dir/slime-static.spr" 2>/dev/null
	cmp "$out/slime.spr" "$dir/slime-static.spr"
	printf '24 32 examples/slime.png %s\n' "$dir/slime-static-batch.spr" | "$dir/static/tilewright-batch" -f -
	cmp "$out/slime.spr" "$dir/slime-static-batch.spr"
	echo "same bytes"
done

step "cross builds passed: ${arches[*]}"
