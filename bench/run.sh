#!/usr/bin/env bash
# Puts tilewright beside cp and cat on a small and a large image, in one run.
#
#   bench/run.sh           a 4 KiB and a 128 MiB image
#   bench/run.sh --quick   small sizes and few rounds, to see that it works
#
# For each image it prints, side by side and interleaved round by round:
#   - CPU time (user + system), wall time and peak resident memory, medians,
#     with each command's ratio to cp (bench/pairs.cpp);
#   - instructions of one whole run under callgrind, when valgrind is here;
#   - hyperfine's wall-time comparison, when hyperfine is here.
# The images live on tmpfs (/dev/shm) where there is one, so that the figures
# are the tools' cost and not the disk's. Nothing is asserted: it measures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[[ ${1-} == --quick ]] && quick=1
if ((quick)); then
	large=$((8 << 20)) rounds=3 smallrounds=5 hfruns=3
else
	large=$((128 << 20)) rounds=21 smallrounds=101 hfruns=50
fi

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target tilewright pairs >/dev/null
cmake --preset static >/dev/null
cmake --build --preset static --target tilewright >/dev/null

base=/dev/shm
[[ -d $base && -w $base ]] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/tilewright-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$root/build/release/tilewright" tilewright
cp "$root/build/static/tilewright" tilewright-static
pairs=$root/build/release/bench/pairs
head -c 4096 /dev/urandom >small.png
head -c "$large" /dev/urandom >large.png

echo "tilewright benchmark, $(date -u +%Y-%m-%d), $(uname -srm), $(nproc) cores"
echo "images in $base: small.png 4 KiB, large.png $((large >> 20)) MiB"

sidebyside() { # IMAGE ROUNDS
	"$pairs" "$2" -r out.tw -r out.tws -r out.cat -r out.cp \
		-- ./tilewright 32 32 "$1" out.tw \
		-- ./tilewright-static 32 32 "$1" out.tws \
		-- cat "$1" '>out.cat' \
		-- cp --reflink=never "$1" out.cp
}

echo
echo "== large.png: medians of $rounds interleaved rounds; ratios are to cp"
sidebyside large.png "$rounds" | tee large.txt
echo
echo "== small.png: medians of $smallrounds interleaved rounds; ratios are to cp"
sidebyside small.png "$smallrounds" | tee small.txt

if command -v valgrind >/dev/null; then
	echo
	echo "== small.png: instructions of one whole run (callgrind)"
	count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/ { print $4 }'; }
	cp_i=$(count cp --reflink=never small.png out.cp)
	printf '%-18s %12s %8s\n' command instructions ratio
	for cmd in "./tilewright 32 32 small.png out.tw" "./tilewright-static 32 32 small.png out.tws" "cat small.png"; do
		n=$(count $cmd)
		printf '%-18s %12d %8.3f\n' "${cmd%% *}" "$n" "$(echo "$n / $cp_i" | bc -l)"
	done
	printf '%-18s %12d %8.3f\n' cp "$cp_i" 1
else
	echo
	echo "(valgrind is not installed: instruction counts left out)"
fi

if command -v hyperfine >/dev/null; then
	for img in small.png large.png; do
		echo
		echo "== $img: hyperfine"
		# No shell: hyperfine sends every command's standard output to a fresh
		# out.cat, which only cat writes to.
		hyperfine -N --style basic --warmup 3 --runs "$hfruns" --output ./out.cat \
			--prepare 'rm -f out.tw out.tws out.cp' \
			-n tilewright "./tilewright 32 32 $img out.tw" \
			-n tilewright-static "./tilewright-static 32 32 $img out.tws" \
			-n cat "cat $img" \
			-n cp "cp --reflink=never $img out.cp" 2>&1 | sed -n '/Summary/,$p'
	done
else
	echo
	echo "(hyperfine is not installed: apt-get install hyperfine adds its wall-time comparison)"
fi

echo
echo "== memory: peak resident KiB of tilewright"
awk 'FNR == NR && $1 == "tilewright" { small = $4 } FNR != NR && $1 == "tilewright" { large = $4 }
     FNR != NR && $1 == "cp" { cp = $4 }
     END { printf "small %d, large %d, large - small %d; cp on the large image %d\n", small, large, large - small, cp }' \
	small.txt large.txt
