#!/usr/bin/env bash
# What each job of a build costs tilewright-batch against the file system's
# floor, bench/floorwriter.c, the simplest correct writer of that job:
#
#   - new:     a sprite written where there was none;
#   - replace: a sprite written again over an old one;
#   - check:   -u finding every sprite up to date, nothing to do;
#
# on 4,000 generated sheets of 200 to 400 bytes in 40 folders of 100, each
# sprite beside its sheet and, with -t, in a tree of its own, at -j1 and
# -j4, from a list (-0 -f) and in the tree mode (-r -s 32x32, the floor then
# finding the same sheets with readdir); on tmpfs, and on a fresh
# loop-mounted ext4 when run as root with mkfs.ext4 installed (a line says
# so otherwise). The tree mode's new and check run with -u, as a build's
# do; its replace writes every sprite again without it, as the list's.
#
#   bench/jobs.sh                  7 rounds each
#   bench/jobs.sh --quick          400 sheets, one round, tmpfs only: to see
#                                  that it works
#   bench/jobs.sh --batch PROGRAM  measures that tilewright-batch, such as an
#                                  older build's, in place of this tree's
#
# The batch and the floor take turns round by round, and each figure is the
# median wall time of its rounds; the ratio is the batch's median over the
# floor's, for the same job, layout and -j. The targets: new within 1.1,
# replace within 1.25, check within 1.1. It installs nothing and asserts
# nothing: it measures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0 batch=
while (($#)); do
	case $1 in
	--quick) quick=1 ;;
	--batch)
		batch=$(realpath "$2")
		shift
		;;
	*)
		echo "usage: bench/jobs.sh [--quick] [--batch PROGRAM]" >&2
		exit 1
		;;
	esac
	shift
done
if ((quick)); then
	sheets=400 rounds=1
else
	sheets=4000 rounds=7
fi

cd "$root"
work=$(mktemp -d "${TMPDIR:-/tmp}/tilewright-jobs-bench.XXXXXX")
mounted= shm=
cleanup() {
	[[ -z $mounted ]] || umount "$mounted" 2>/dev/null || true
	rm -rf "$work"
	[[ -z $shm ]] || rm -rf "$shm"
}
trap cleanup EXIT
if [[ -z $batch ]]; then
	cmake --preset release >/dev/null
	cmake --build --preset release --target tilewright-batch >/dev/null
	cp build/release/tilewright-batch "$work/"
else
	cp "$batch" "$work/tilewright-batch"
fi
batch=$work/tilewright-batch floor=$work/floorwriter
${CC:-cc} -O2 -pthread -o "$floor" bench/floorwriter.c

echo "tilewright-batch against the floor, $(date -u +%Y-%m-%d), $(uname -srm), $(nproc) cores"
awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo
echo "$sheets sheets of 200 to 400 bytes in $((sheets / 100)) folders; medians of $rounds rounds"

source "$root/bench/interleave.sh"
# onfilesystems NAME SIZE: measure on tmpfs and on a loop-mounted ext4.
source "$root/bench/filesystems.sh"
interleave_unit=us

row() { # LABEL US FLOOR-US
	printf '  %-36s %7.1f ms  %7.1f ms  %5.2f\n' "$1" "$(echo "$2 / 1000" | bc -l)" "$(echo "$3 / 1000" | bc -l)" \
		"$(echo "$2 / $3" | bc -l)"
}

# The sheets, 100 to a folder, a NUL list of them, and out/'s folders, in $1.
makesheets() { # FOLDER
	mkdir -p "$1"
	(
		cd "$1"
		python3 - "$sheets" <<'EOF'
import os, random, sys
rng = random.Random(1)
n = int(sys.argv[1])
with open("sheets.list0", "wb") as lst:
    for i in range(n):
        folder = "art/f%02d" % (i // 100)
        os.makedirs(folder, exist_ok=True)
        os.makedirs("out/" + folder, exist_ok=True)
        path = "%s/sheet%d.png" % (folder, i)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(200, 400)))
        lst.write(b"32\0" + b"32\0" + path.encode() + b"\0\0")
EOF
	)
}

# The batch's -t, the floor's sprites' folder and what removes the sprites,
# for each sprite beside its sheet or in a tree of its own under out.
uselayout() { # beside|tree
	if [[ $1 == tree ]]; then
		t="-t out" where="out" clean="find out -name '*.spr' -delete"
	else
		t="" where="" clean="find art -name '*.spr' -delete"
	fi
}

measure() { # FOLDER LABEL
	local dir=$1/game
	echo
	echo "== $2"
	printf '  %-36s %10s  %10s  %5s\n' "" "batch" "floor" "ratio"
	makesheets "$dir"
	cd "$dir" # the list's paths are relative to it
	local list=sheets.list0 j layout t where clean
	for layout in beside tree; do
		uselayout "$layout"
		for j in 1 4; do
			# new: no sprite before each round.
			interleave "$rounds" \
				"$clean" "'$batch' -j$j $t -0 -f $list" \
				"$clean" "'$floor' new $j $list $where"
			row "new, $layout, -j$j" "${med[0]}" "${med[1]}"
			# replace: every sprite there, written again.
			"$batch" -j$j $t -0 -f $list
			interleave "$rounds" \
				"" "'$batch' -j$j $t -0 -f $list" \
				"" "'$floor' replace $j $list $where"
			row "replace, $layout, -j$j" "${med[0]}" "${med[1]}"
			# check: every sprite up to date.
			interleave "$rounds" \
				"" "'$batch' -u -j$j $t -0 -f $list" \
				"" "'$floor' check $j $list $where"
			row "check (-u), $layout, -j$j" "${med[0]}" "${med[1]}"
		done
	done
	# The tree mode over the same sheets, the floor walking them with
	# readdir; the sprites' folders under out are there, as for the list.
	for layout in beside tree; do
		uselayout "$layout"
		for j in 1 4; do
			interleave "$rounds" \
				"$clean" "'$batch' -r -u -s 32x32 -j$j $t art" \
				"$clean" "'$floor' new $j -r art $where"
			row "-r new (-u), $layout, -j$j" "${med[0]}" "${med[1]}"
			"$batch" -r -s 32x32 -j$j $t art
			interleave "$rounds" \
				"" "'$batch' -r -s 32x32 -j$j $t art" \
				"" "'$floor' replace $j -r art $where"
			row "-r replace, $layout, -j$j" "${med[0]}" "${med[1]}"
			interleave "$rounds" \
				"" "'$batch' -r -u -s 32x32 -j$j $t art" \
				"" "'$floor' check $j -r art $where"
			row "-r check (-u), $layout, -j$j" "${med[0]}" "${med[1]}"
		done
	done
	cd "$root"
	rm -rf "$dir"
}

onfilesystems tilewright-jobs-bench 1G
