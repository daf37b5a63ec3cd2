#!/usr/bin/env bash
# What a long list costs tilewright-batch in memory: its peak resident
# memory (GNU time's %M) for lists of 10,000, 100,000 and 1,000,000 entries,
# each "1 1 a.png sprites/setNNNN/sheetNNNNNNN.png.spr", a path of 40 bytes
# and a folder for each thousand, read from a file and through a pipe, at
# -j4:
#
#   - as a dry run (-n), which reads the list and checks its outputs as a
#     run does, and writes nothing;
#   - writing the sprites, for up to 100,000 entries.
#
#   bench/batchmemory.sh           all of it, in about a minute
#   bench/batchmemory.sh --quick   10,000 entries only: to see that it works
#
# Memory does not drift as time does: each figure is one run. It installs
# nothing and asserts nothing: it measures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
--quick) sizes=(10000) writes=(10000) ;;
'') sizes=(10000 100000 1000000) writes=(10000 100000) ;;
*)
	echo "usage: bench/batchmemory.sh [--quick]" >&2
	exit 1
	;;
esac
if ! [[ -x /usr/bin/time ]]; then
	echo "bench/batchmemory.sh: measures nothing without GNU time's /usr/bin/time (apt-get install time)"
	exit 0
fi

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target tilewright-batch >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/tilewright-batchmemory.XXXXXX")
trap 'rm -rf "$work"' EXIT
batch=$root/build/release/tilewright-batch
cd "$work"
echo image >a.png

# The list of n entries, in list$n.
makelist() {
	awk -v n="$1" 'BEGIN { for (i = 0; i < n; ++i) printf "1 1 a.png sprites/set%04d/sheet%07d.png.spr\n", int(i / 1000), i }' >"list$1"
}

# Peak resident memory in KiB of the batch with these arguments over list$n,
# from the file or through a pipe.
peak() {
	local n=$1 how=$2
	shift 2
	if [[ $how == file ]]; then
		/usr/bin/time -o rss -f %M "$batch" -j4 "$@" -f "list$n" >/dev/null 2>&1 || true
	else
		# A pipe, not the file as standard input, which the batch would read twice.
		# shellcheck disable=SC2002
		cat "list$n" | /usr/bin/time -o rss -f %M "$batch" -j4 "$@" -f - >/dev/null 2>&1 || true
	fi
	tail -1 rss
}

echo "tilewright-batch memory, $(date -u +%Y-%m-%d), $(uname -srm)"
printf '%-10s %-6s %14s %14s\n' entries list "dry run (KiB)" "writing (KiB)"
for n in "${sizes[@]}"; do
	makelist "$n"
	for how in file pipe; do
		dry=$(peak "$n" "$how" -n) written=-
		if [[ " ${writes[*]} " == *" $n "* ]]; then
			rm -rf sprites
			awk -v n="$n" 'BEGIN { for (i = 0; i < n; i += 1000) printf "sprites/set%04d\n", int(i / 1000) }' | xargs mkdir -p
			written=$(peak "$n" "$how")
		fi
		printf '%-10s %-6s %14s %14s\n' "$n" "$how" "$dry" "$written"
	done
	rm -rf sprites "list$n"
done
