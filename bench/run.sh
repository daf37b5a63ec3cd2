#!/usr/bin/env bash
# Puts tilewright beside cp and cat on a small and a large image, in one run.
#
#   bench/run.sh             on tmpfs, and on fresh loop-mounted ext4, XFS and
#                            btrfs file systems when run as root with their
#                            mkfs tools installed (e2fsprogs, xfsprogs,
#                            btrfs-progs)
#   bench/run.sh --dir DIR   in the folder DIR only, to measure your own disk
#   bench/run.sh --quick     small sizes and few rounds, to see that it works
#
# For the large image on each file system, and for the small one, it prints,
# side by side and interleaved round by round:
#   - CPU time (user + system), wall time and peak resident memory, medians,
#     with each command's ratio to cp (bench/pairs.cpp);
#   - instructions of one whole run under callgrind, when valgrind is here;
#   - hyperfine's wall-time comparison, when hyperfine is here.
# It installs nothing, and unmounts and removes the file systems it made.
# Nothing is asserted: it measures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0 dir=
while (($#)); do
	case $1 in
	--quick) quick=1 ;;
	--dir)
		dir=${2:?--dir needs a folder}
		shift
		;;
	*)
		echo "usage: bench/run.sh [--quick] [--dir DIR]" >&2
		exit 1
		;;
	esac
	shift
done
if ((quick)); then
	large=$((8 << 20)) rounds=3 smallrounds=5 hfruns=3
else
	large=$((128 << 20)) rounds=15 smallrounds=101 hfruns=50
fi

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target tilewright pairs >/dev/null
cmake --preset static >/dev/null
cmake --build --preset static --target tilewright >/dev/null
pairs=$root/build/release/bench/pairs

# Everything lives in one scratch folder: the binaries and images, and the
# loop-mounted file systems' backing files and mount points.
if [[ -n $dir ]]; then
	base=$dir
else
	base=/dev/shm
	[[ -d $base && -w $base ]] || base=${TMPDIR:-/tmp}
fi
work=$(mktemp -d "$base/tilewright-bench.XXXXXX")
mounted=()
cleanup() {
	for m in "${mounted[@]}"; do
		umount "$m" 2>/dev/null || true
	done
	rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
cp "$root/build/release/tilewright" tilewright
cp "$root/build/static/tilewright" tilewright-static
head -c 4096 /dev/urandom >small.png
head -c "$large" /dev/urandom >large.png

echo "tilewright benchmark, $(date -u +%Y-%m-%d), $(uname -srm), $(nproc) cores"
echo "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
echo "images: small.png 4 KiB, large.png $((large >> 20)) MiB"

sidebyside() { # FOLDER IMAGE ROUNDS
	(cd "$1" && "$pairs" "$3" -r out.tw -r out.tws -r out.cat -r out.cp \
		-- "$work/tilewright" 32 32 "$2" out.tw \
		-- "$work/tilewright-static" 32 32 "$2" out.tws \
		-- cat "$2" '>out.cat' \
		-- cp --reflink=never "$2" out.cp)
}

large() { # LABEL FOLDER
	echo
	echo "== large.png on $1: medians of $rounds interleaved rounds; ratios are to cp"
	[[ $2 == "$work" ]] || cp large.png "$2/large.png"
	sidebyside "$2" large.png "$rounds" | tee -a large.txt
	[[ $2 == "$work" ]] || rm -f "$2"/large.png "$2"/out.*
}

# A fresh file system of this type, loop-mounted under the scratch folder;
# prints its mount point, or nothing when this machine cannot make one.
loopfs() { # TYPE
	local img=$work/$1.img mnt=$work/$1
	command -v "mkfs.$1" >/dev/null || return 0
	# Room for the file system's metadata, the image and the four outputs.
	(($(df --output=avail -B1 "$work" | tail -1) > 5 * large + (256 << 20))) || return 0
	truncate -s 1G "$img"
	case $1 in
	ext4) mkfs.ext4 -q -F "$img" ;;
	xfs) mkfs.xfs -q -f "$img" ;;
	btrfs) mkfs.btrfs -q -f "$img" ;;
	esac >/dev/null 2>&1 || return 0
	mkdir "$mnt"
	mount -o loop "$img" "$mnt" 2>/dev/null || return 0
	echo "$mnt"
}

fstype() { df --output=fstype "$1" | tail -1; }
if [[ -n $dir ]]; then
	large "$(fstype "$work") in $dir" "$work"
else
	large "$(fstype "$work") in $base" "$work"
	for fs in ext4 xfs btrfs; do
		mnt=
		if ((EUID == 0)); then
			mnt=$(loopfs "$fs")
		fi
		if [[ -z $mnt ]]; then
			echo
			echo "(no loop-mounted $fs here: that needs root, mkfs.$fs, loop devices and room in $base)"
			continue
		fi
		mounted+=("$mnt")
		large "$fs, loop-mounted" "$mnt"
		umount "$mnt"
		rm -f "$work/$fs.img"
	done
fi

echo
echo "== small.png: medians of $smallrounds interleaved rounds; ratios are to cp"
sidebyside "$work" small.png "$smallrounds" | tee small.txt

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
awk 'FNR == NR && $1 == "tilewright" { small = $4 } FNR != NR && $1 == "tilewright" && !large { large = $4 }
     FNR != NR && $1 == "cp" && !cp { cp = $4 }
     END { printf "small %d, large %d, large - small %d; cp on the large image %d\n", small, large, large - small, cp }' \
	small.txt large.txt
