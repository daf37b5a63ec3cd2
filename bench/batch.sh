#!/usr/bin/env bash
# What writing many sprites costs: tilewright-batch against the plainest
# writer there is, bench/plainwriter.c, which for each sheet opens it, writes
# the header and copies the bytes into a mkostemp file in the sprite's
# folder, and renames that over the sprite, with no check at all; its threads
# each take one run of consecutive sheets. On generated sheets of 1 to 16
# KiB, each sprite beside its sheet:
#
#   - 16,000 new sprites in 160 folders of 100, in folder order, at -j1 and
#     -j4;
#   - one folder of 2,000 new sprites at -j4, as tilewright.mk and
#     tilewright_add_sprites() run a folder's batch;
#
# on tmpfs, and on a fresh loop-mounted ext4 when run as root with
# mkfs.ext4 installed (a line says so otherwise).
#
#   bench/batch.sh           5 rounds each, and a process per sheet for scale
#   bench/batch.sh --quick   a tenth of the sheets, one round, tmpfs only: to
#                            see that it works, in seconds
#
# Every round starts with no sprite, so each figure is a full build; the
# commands take turns round by round. Each figure is the median wall time of
# the rounds, and the ratio beside it the batch's time over the loop's at the
# same -j. The targets: 1.10 at -j1, 1.2 at -j4. It installs nothing and
# asserts nothing: it measures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
case ${1:-} in
--quick) quick=1 ;;
'') ;;
*)
	echo "usage: bench/batch.sh [--quick]" >&2
	exit 1
	;;
esac
if ((quick)); then
	sheets=1600 onefolder=200 rounds=1
else
	sheets=16000 onefolder=2000 rounds=5
fi
cores=$(nproc)

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target tilewright tilewright-batch >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/tilewright-batch-bench.XXXXXX")
mounted= shm=
cleanup() {
	[[ -z $mounted ]] || umount "$mounted" 2>/dev/null || true
	rm -rf "$work"
	[[ -z ${shm:-} ]] || rm -rf "$shm"
}
trap cleanup EXIT
cp build/release/tilewright build/release/tilewright-batch "$work/"
tool=$work/tilewright batch=$work/tilewright-batch loop=$work/plainwriter
${CC:-cc} -O2 -pthread -o "$loop" bench/plainwriter.c

echo "tilewright-batch benchmark, $(date -u +%Y-%m-%d), $(uname -srm), $cores cores"
awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo
echo "$sheets sheets of 1 to 16 KiB in $((sheets / 100)) folders, and $onefolder in one; medians of $rounds rounds"

# interleave ROUNDS PREPARATION COMMAND...: med[i], the median of the i-th.
source "$root/bench/interleave.sh"
# onfilesystems NAME SIZE: measure on tmpfs and on a loop-mounted ext4.
source "$root/bench/filesystems.sh"

row() { # LABEL MS LOOP-MS
	printf '  %-44s %7d ms  %7d ms  %5.2f\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}

# N sheets, 100 to a folder or all in one, and a NUL list of them, in $1.
makesheets() { # FOLDER N PER-FOLDER
	mkdir -p "$1"
	(
		cd "$1"
		python3 - "$2" "$3" <<'EOF'
import os, random, sys
rng = random.Random(1)
n, per = int(sys.argv[1]), int(sys.argv[2])
with open("sheets.list0", "wb") as lst:
    for i in range(n):
        folder = "art/g%d/f%d" % (i // 1000, i // per) if per < n else "art/one"
        os.makedirs(folder, exist_ok=True)
        path = "%s/sheet%d.png" % (folder, i)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(1024, 16384)))
        lst.write(b"32\0" + b"32\0" + path.encode() + b"\0\0")
EOF
	)
}

measure() { # FOLDER LABEL
	local dir=$1/game
	echo
	echo "== $2"
	printf '  %-44s %10s  %10s  %5s\n' "" "batch" "loop" "ratio"
	makesheets "$dir" "$sheets" 100
	local clean="find '$dir/art' -name '*.spr*' -delete"
	local list=$dir/sheets.list0
	cd "$dir" # the list's paths are relative to it
	interleave "$rounds" \
		"$clean" "'$batch' -j1 -0 -f '$list'" \
		"$clean" "'$loop' 1 '$list'" \
		"$clean" "'$batch' -j4 -0 -f '$list'" \
		"$clean" "'$loop' 4 '$list'"
	row "$sheets sprites, folder order, -j1" "${med[0]}" "${med[1]}"
	row "$sheets sprites, folder order, -j4" "${med[2]}" "${med[3]}"
	local loopone=${med[1]}
	if ((!quick)); then
		# A process per sheet takes many times as long: one round.
		local args="tr '\\0' '\\n' <'$list' | grep -v '^\$' | paste -d ' ' - - -"
		interleave 1 "$clean" "$args | xargs -n3 -P4 '$tool'"
		row "tilewright per sheet, 4 at once (1 round)" "${med[0]}" "$loopone"
	fi
	cd "$1"
	rm -rf "$dir"

	makesheets "$dir" "$onefolder" "$onefolder"
	cd "$dir"
	interleave "$rounds" \
		"$clean" "'$batch' -j4 -0 -f '$list'" \
		"$clean" "'$loop' 4 '$list'" \
		"$clean" "'$batch' -j1 -0 -f '$list'" \
		"$clean" "'$loop' 1 '$list'"
	row "$onefolder sprites in one folder, -j4" "${med[0]}" "${med[1]}"
	row "$onefolder sprites in one folder, -j1" "${med[2]}" "${med[3]}"
	cd "$root"
	rm -rf "$dir"
}

onfilesystems tilewright-batch-bench 2G
