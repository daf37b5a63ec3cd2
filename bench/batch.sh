#!/usr/bin/env bash
# What writing many sprites costs: tilewright-batch against one tilewright
# process per sheet and against the plainest one-process writer, in Python,
# that reads each sheet and writes the header and its bytes to a temporary
# file that it renames over the sprite. On generated small sheets (1 to 8
# KiB) in nested folders, 100 to a folder, each sprite beside its sheet:
#
#   bench/batch.sh           16,000 sheets in 160 folders, on tmpfs, and on a
#                            fresh loop-mounted ext4 when run as root with
#                            mkfs.ext4 installed
#   bench/batch.sh --quick   1,600 sheets and one round, to see that it works
#
# Every round starts with no sprite, so each figure is a full build; the
# commands take turns round by round, and a process per sheet has one round. Each figure is the median wall time of
# the rounds, with its ratio to the Python writer. A second table gives the
# batch at several -j, which is what its default is chosen by. It installs
# nothing and asserts nothing: it measures.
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
	sheets=1600 rounds=1
else
	sheets=16000 rounds=5
fi
cores=$(nproc)

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target tilewright tilewright-batch >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/tilewright-batch-bench.XXXXXX")
mounted=
cleanup() {
	[[ -z $mounted ]] || umount "$mounted" 2>/dev/null || true
	rm -rf "$work"
	[[ -z ${shm:-} ]] || rm -rf "$shm"
}
trap cleanup EXIT
cp build/release/tilewright build/release/tilewright-batch "$work/"
tool=$work/tilewright batch=$work/tilewright-batch

cat >"$work/writer.py" <<'EOF'
# The one-process writer: every entry of a NUL list "W\0H\0IMAGE\0\0" read,
# and its sprite written to a temporary file beside it and renamed into place.
import os, struct, sys

fields = open(sys.argv[1], "rb").read().split(b"\0")
for i in range(0, len(fields) - 1, 4):
    w, h, image = int(fields[i]), int(fields[i + 1]), fields[i + 2]
    with open(image, "rb") as f:
        data = f.read()
    out = image + b".spr"
    tmp = out + b".tmp"
    with open(tmp, "wb") as f:
        f.write(b"MORVANE_SPRITE\0\0" + struct.pack("<ii", w, h) + data)
    os.rename(tmp, out)
EOF

echo "tilewright-batch benchmark, $(date -u +%Y-%m-%d), $(uname -srm), $cores cores"
awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo
echo "$sheets sheets of 1 to 8 KiB in $((sheets / 100)) folders, medians of $rounds rounds; $(python3 --version)"

# interleave ROUNDS PREPARATION COMMAND...: med[i], the median of the i-th.
source "$root/bench/interleave.sh"

row() { # LABEL MS BASELINE-MS
	printf '  %-60s %7d ms  (%.2f)\n' "$1" "$2" "$(echo "$2 / $3" | bc -l)"
}

# The sheets, and a NUL list of them, in folder $1.
makesheets() { # FOLDER
	local dir=$1
	mkdir -p "$dir"
	(
		cd "$dir"
		python3 - "$sheets" <<'EOF'
import os, random, sys
rng = random.Random(1)
n = int(sys.argv[1])
with open("sheets.list0", "wb") as lst:
    for i in range(n):
        folder = "art/g%d/f%d" % (i // 1000, i // 100)
        os.makedirs(folder, exist_ok=True)
        path = "%s/sheet%d.png" % (folder, i)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(1024, 8192)))
        lst.write(b"32\0" + b"32\0" + path.encode() + b"\0\0")
EOF
	)
}

measure() { # LABEL FOLDER
	local dir=$1/game
	echo
	echo "== $2"
	makesheets "$dir"
	local clean="find '$dir/art' -name '*.spr*' -delete"
	local list=$dir/sheets.list0
	cd "$dir" # the list's paths are relative to it
	interleave "$rounds" \
		"$clean" "python3 '$work/writer.py' '$list'" \
		"$clean" "'$batch' -0 -f '$list'" \
		"$clean" "'$batch' -j1 -0 -f '$list'"
	local py=${med[0]} batchdefault=${med[1]} batchone=${med[2]}
	# A process per sheet takes a hundred times as long: one round.
	local args="tr '\\0' '\\n' <'$list' | grep -v '^\$' | paste -d ' ' - - -"
	interleave 1 \
		"$clean" "$args | xargs -n3 '$tool'" \
		"$clean" "$args | xargs -n3 -P$cores '$tool'"
	row "one Python process (read, header + bytes, rename)" "$py" "$py"
	row "tilewright-batch (default -j)" "$batchdefault" "$py"
	row "tilewright-batch -j1" "$batchone" "$py"
	row "tilewright per sheet, one after another (xargs, 1 round)" "${med[0]}" "$py"
	row "tilewright per sheet, $cores at once (xargs -P$cores, 1 round)" "${med[1]}" "$py"

	echo "  tilewright-batch by -j:"
	local -a byjobs=()
	local js=(1 2 4 8 16)
	for j in "${js[@]}"; do
		byjobs+=("$clean" "'$batch' -j$j -0 -f '$list'")
	done
	interleave "$rounds" "${byjobs[@]}"
	for i in "${!js[@]}"; do
		row "tilewright-batch -j${js[i]}" "${med[i]}" "$py"
	done
	cd "$root"
	rm -rf "$dir"
}

shm=
if [[ -d /dev/shm && -w /dev/shm ]]; then
	shm=$(mktemp -d /dev/shm/tilewright-batch-bench.XXXXXX)
	measure "$shm" "tmpfs"
else
	measure "$work" "$work, not tmpfs: /dev/shm is not writable here"
fi

if [[ $(id -u) == 0 ]] && command -v mkfs.ext4 >/dev/null; then
	truncate -s 2G "$work/ext4.img"
	mkfs.ext4 -q -F "$work/ext4.img" >/dev/null 2>&1
	mkdir "$work/ext4"
	if mount -o loop "$work/ext4.img" "$work/ext4" 2>/dev/null; then
		mounted=$work/ext4
		measure "$mounted" "ext4, loop-mounted from $(df --output=source "$work" | tail -1)"
	else
		echo
		echo "(no loop-mounted ext4 here: mounting it failed)"
	fi
else
	echo
	echo "(no loop-mounted ext4 here: that needs root and mkfs.ext4)"
fi
