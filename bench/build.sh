#!/usr/bin/env bash
# What tilewright's build integration costs against the plainest equivalents
# written by hand, on generated sheets in nested folders (100 to a folder,
# or 10, and three at the top):
#
#   bench/build.sh           4,003 and 16,003 sheets 100 to a folder, 2,003
#                            sheets 10 to a folder, and a frame-size file
#                            of a line per sheet on 5,003 sheets
#   bench/build.sh --quick   403 sheets, 43 sheets 10 to a folder, a
#                            frame-size file on 503, few rounds: to see
#                            that it works
#
# - make, on tmpfs and on a disk file system (a loop-mounted ext4 made in a
#   temporary folder under $TMPDIR or /var/tmp when this runs as root with
#   mkfs.ext4, otherwise that folder's own file system): a full build, a
#   build after one sheet changed, and a make with nothing to do, through
#   make/tilewright.mk under make -j$(nproc); against one Python process
#   that writes every sprite itself (read, header and bytes to a temporary
#   file, rename; with -u the same test of times and lengths as
#   tilewright-batch -u), and against a plain pattern rule under make -r
#   whose sprites are listed in a file. The no-op also with a dozen folder
#   sizes in place of one, in the Makefile and in a frame-size file, and
#   with a rule of the game's on every sprite (game.pak) through each; and
#   a make with nothing to do whose frame-size file has a line per sheet,
#   against one whose file has a single line for every sheet.
# - CMake, on tmpfs: a configure and generate in a fresh build folder, with
#   tilewright_add_sprites() given the sheets (SHEETS) or their folder
#   (DIRECTORY), the latter also with the dozen folder sizes in a
#   FRAME_SIZES_FILE, against a hand-written loop of add_custom_command() with
#   absolute paths and the same dependency on the tool. The loop's list of
#   sprites is built with list(APPEND), as it is usually written, and with
#   list(TRANSFORM), the fastest form found. Then, through
#   tilewright_add_sprites(DIRECTORY), a full build (from a configured folder
#   without sprites or records) and a build with nothing to do, against the
#   one Python process, and how many runs of tilewright-batch the build with
#   nothing to do started (none is right).
#   Under Ninja when it is installed, and under Unix Makefiles, where the loop
#   also makes each sprite's folder, as the sprites need.
#
# Each figure is the median wall time of several rounds. It installs nothing
# and asserts nothing: it measures. It unmounts and removes what it made.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
case ${1:-} in
--quick) quick=1 ;;
'') ;;
*)
	echo "usage: bench/build.sh [--quick]" >&2
	exit 1
	;;
esac
# Each game: its sheets besides the three at the top, and how many to a
# folder.
if ((quick)); then
	games=("400 100" "40 10") linesheets=500 makerounds=3 cmakerounds=1
else
	games=("4000 100" "16000 100" "2000 10") linesheets=5000 makerounds=7 cmakerounds=5
fi
jobs=$(nproc)

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target tilewright tilewright-batch tilewright_docs >/dev/null
memory=/dev/shm
[[ -d $memory && -w $memory ]] || memory=${TMPDIR:-/tmp}
work=$(mktemp -d "$memory/tilewright-build-bench.XXXXXX")
diskroot=$(mktemp -d "${TMPDIR:-/var/tmp}/tilewright-build-bench.XXXXXX")
disk=$diskroot
cleanup() {
	if mountpoint -q "$diskroot/ext4" 2>/dev/null; then umount "$diskroot/ext4"; fi
	rm -rf "$work" "$diskroot"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cmake --install build/release --prefix "$work/prefix" >/dev/null
tool=$work/prefix/bin/tilewright
# The interpreter itself, not a wrapper that finds it (as pyenv's shims do).
python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null || true)
include=$work/prefix/share/tilewright/tilewright.mk
generators=("Unix Makefiles")
command -v ninja >/dev/null && generators=(Ninja "Unix Makefiles")

echo "tilewright build benchmark, $(date -u +%Y-%m-%d), $(uname -srm), $jobs cores"
awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo
echo "$(make --version | head -1), $(cmake --version | head -1)$(command -v ninja >/dev/null && echo ", ninja $(ninja --version)")"

# interleave ROUNDS PREPARATION COMMAND...: med[i], the median of the i-th.
source "$root/bench/interleave.sh"

row() { # LABEL MS [BASELINE-MS [SECOND-BASELINE-MS]]
	if [[ -n ${4:-} ]]; then
		printf '  %-58s %7d ms  (%.2f; %.2f)\n' "$1" "$2" "$(echo "$2 / $3" | bc -l)" "$(echo "$2 / $4" | bc -l)"
	elif [[ -n ${3:-} ]]; then
		printf '  %-58s %7d ms  (%.2f)\n' "$1" "$2" "$(echo "$2 / $3" | bc -l)"
	else
		printf '  %-58s %7d ms\n' "$1" "$2"
	fi
}

# The one-process writer: every sheet under SHEETS to SPRITES/<path>.spr,
# each read whole, written with its header to a temporary file beside its
# sprite and renamed into place. With -u it leaves a sprite alone that is
# not older than its sheet and 24 bytes longer, as tilewright-batch -u does.
cat >"$work/writer.py" <<'EOF'
import os, struct, sys
sheets, sprites, update = sys.argv[1], sys.argv[2], "-u" in sys.argv[3:]
header = b"MORVANE_SPRITE\0\0" + struct.pack("<ii", 32, 32)
for folder, subfolders, files in os.walk(sheets):
    subfolders[:] = [s for s in subfolders if not s.startswith(".")]
    out = os.path.join(sprites, os.path.relpath(folder, sheets))
    os.makedirs(out, exist_ok=True)
    for name in files:
        if name.startswith(".") or not name.endswith(".png"):
            continue
        sheet, sprite = os.path.join(folder, name), os.path.join(out, name + ".spr")
        if update:
            try:
                a, b = os.stat(sheet), os.stat(sprite)
                if b.st_mtime_ns >= a.st_mtime_ns and b.st_size == a.st_size + 24:
                    continue
            except FileNotFoundError:
                pass
        with open(sheet, "rb") as f:
            data = f.read()
        temporary = os.path.join(out, "." + name + ".spr.new")
        with open(temporary, "wb") as f:
            f.write(header + data)
        os.rename(temporary, sprite)
EOF

# A game of N sheets in the current folder, PER to a folder (100 unless
# given), 10 folders to a group, and three at the top; their paths in a
# list for the plain rule and one for CMake, and the Makefiles.
game() { # N [PER]
	local n=$1 per=${2:-100} i
	{
		printf 'sprites :='
		for ((i = 0; i < n; i++)); do
			printf ' out/g%d/f%d/sheet%d.png.spr' $((i / per % 10)) $((i / per)) "$i"
		done
		printf ' out/top%d.png.spr' 0 1 2
		echo
	} >sprites.mk
	{
		echo 'set(sheets'
		for ((i = 0; i < n; i++)); do
			printf 'art/g%d/f%d/sheet%d.png\n' $((i / per % 10)) $((i / per)) "$i"
		done
		printf 'art/top%d.png\n' 0 1 2
		echo ')'
	} >sheets.cmake
	sed -n 's|^\(art/.*\)/sheet[0-9]*\.png$|\1|p' sheets.cmake | sort -u | xargs mkdir -p
	sed -n 's|^\(art/.*\)$|\1|p' sheets.cmake | while read -r f; do printf '%s' "$f" >"$f"; done
	# The include with one size, and with the same sizes given by a dozen
	# folders, in the Makefile and in a frame-size file; the plain rule,
	# whose folders are made beforehand as it cannot make them.
	printf 'TILEWRIGHT_SHEETS = art\nTILEWRIGHT_SPRITES = build/sprites\nTILEWRIGHT_FRAME_SIZE = 32 32\n' >head.mk
	{
		cat head.mk
		echo "include $include"
		echo 'all: tilewright-sprites'
	} >Makefile
	{
		cat head.mk
		for ((i = 0; i < 12 && i < n / per && i - 10 < n / per / 10; i++)); do
			if ((i < 10)); then
				echo "TILEWRIGHT_FRAME_SIZE.g$i/ = 32 32"
			else
				echo "TILEWRIGHT_FRAME_SIZE.g$((i - 10))/f$((i - 10))/ = 32 32"
			fi
		done
		echo "include $include"
		echo 'all: tilewright-sprites'
	} >sizes.mk
	sed -n 's|^TILEWRIGHT_FRAME_SIZE\.\(.*\) = \(.*\)$|\1 \2|p' sizes.mk >art/frame-sizes
	{
		cat head.mk
		echo 'TILEWRIGHT_FRAME_SIZES_FILE = art/frame-sizes'
		echo "include $include"
		echo 'all: tilewright-sprites'
	} >sizesfile.mk
	cat >plain.mk <<EOF
include sprites.mk
all: \$(sprites)
out/%.spr: art/%
	$tool 32 32 \$< \$@
EOF
	# A rule of the game's on every sprite, through each.
	{
		cat Makefile
		printf 'all: game.pak\ngame.pak: $(TILEWRIGHT_SPRITE_FILES)\n\t@touch $@\n'
	} >pak.mk
	{
		cat plain.mk
		printf 'all: game.pak\ngame.pak: $(sprites)\n\t@touch $@\n'
	} >plainpak.mk
}

# The make figures for the game in the current folder, on the file system
# named LABEL.
makebench() { # LABEL N PER
	local sheet=art/g0/f0/sheet7.png
	mkplain() { rm -rf out && (cd art && find . -type d -exec mkdir -p ../out/{} \;); }
	echo
	echo "== $(($2 + 3)) sheets in $(($2 / $3)) folders of $3 and the top one, on $1: make -j$jobs,"
	echo "medians of $makerounds interleaved rounds; ratios are to the one Python process,"
	echo "and for a make with nothing to do also to the plain rule"
	interleave "$makerounds" "rm -rf py" "$python writer.py art py" "rm -rf build" "make -j$jobs" \
		mkplain "make -r -j$jobs -f plain.mk"
	row "every sprite: one Python process" "${med[0]}"
	row "every sprite: tilewright.mk" "${med[1]}" "${med[0]}"
	row "every sprite: plain pattern rule under make -r" "${med[2]}" "${med[0]}"
	# What the timed builds wrote, once: a build that failed would time
	# as a fast one.
	rm -rf build && make -s -j"$jobs" && cmp -s <(cd art && find . -name '*.png' | sort) \
		<(cd build/sprites && find . -name '*.png.spr' | sed 's/\.spr$//' | sort) ||
		echo "  (tilewright.mk did not write every sprite)"
	interleave "$makerounds" "touch $sheet" "$python writer.py art py -u" "touch $sheet" "make -j$jobs" \
		"touch $sheet" "make -r -j$jobs -f plain.mk"
	row "one sheet changed: one Python process, -u" "${med[0]}"
	row "one sheet changed: tilewright.mk" "${med[1]}" "${med[0]}"
	row "one sheet changed: plain pattern rule under make -r" "${med[2]}" "${med[0]}"
	make -j"$jobs" -f sizes.mk >/dev/null
	make -j"$jobs" -f sizesfile.mk >/dev/null
	make -j"$jobs" -f pak.mk >/dev/null
	make -r -j"$jobs" -f plainpak.mk >/dev/null
	interleave "$makerounds" "" "$python writer.py art py -u" "" "make -j$jobs" "" "make -r -j$jobs" \
		"" "make -r -j$jobs -f sizes.mk" "" "make -r -j$jobs -f plain.mk" \
		"" "make -j$jobs -f pak.mk" "" "make -r -j$jobs -f plainpak.mk" "" "make -r -j$jobs -f sizesfile.mk"
	row "nothing to do: one Python process, -u" "${med[0]}"
	row "nothing to do: tilewright.mk" "${med[1]}" "${med[0]}" "${med[4]}"
	row "nothing to do: tilewright.mk under make -r" "${med[2]}" "${med[0]}" "${med[4]}"
	row "nothing to do: the same, a dozen folder sizes" "${med[3]}" "${med[0]}" "${med[4]}"
	row "nothing to do: the same, a dozen sizes in a frame-size file" "${med[7]}" "${med[0]}" "${med[4]}"
	row "nothing to do: plain pattern rule under make -r" "${med[4]}" "${med[0]}"
	row "nothing to do, game.pak on every sprite: tilewright.mk" "${med[5]}" "${med[0]}"
	row "nothing to do, game.pak on every sprite: plain rule, make -r" "${med[6]}" "${med[0]}"
}

fstype() { df --output=fstype "$1" | tail -1; }
# The disk: a fresh ext4 when this can make one, else the file system of
# the disk's temporary folder.
disklabel=$(fstype "$disk")
if ((EUID == 0)) && command -v mkfs.ext4 >/dev/null; then
	truncate -s 2G "$disk/ext4.img"
	if mkfs.ext4 -q -F "$disk/ext4.img" >/dev/null 2>&1 && mkdir "$disk/ext4" &&
		mount -o loop "$disk/ext4.img" "$disk/ext4" 2>/dev/null; then
		disklabel="ext4, loop-mounted in $(fstype "$disk")" disk=$disk/ext4
	fi
fi

# A make with nothing to do, its sizes in a frame-size file of a line per
# sheet against one of a single line: what reading the file costs.
linebench() { # N
	mkdir -p "$work/lines$1"
	cd "$work/lines$1"
	game "$1"
	echo './ 32 32' >art/frame-sizes
	find art -name '*.png' | sed 's/$/ 32 32/' >lines
	sed 's|^TILEWRIGHT_FRAME_SIZES_FILE = .*|TILEWRIGHT_FRAME_SIZES_FILE = lines|' sizesfile.mk >lines.mk
	make -s -j"$jobs" -f sizesfile.mk && make -s -j"$jobs" -f lines.mk
	echo
	echo "== $(($1 + 3)) sheets, a make with nothing to do and its frame-size file: make -j$jobs,"
	echo "medians of $makerounds interleaved rounds; the ratio is to the file of one line"
	interleave "$makerounds" "" "make -j$jobs -f sizesfile.mk" "" "make -j$jobs -f lines.mk"
	row "nothing to do: a frame-size file of one line, ./" "${med[0]}"
	row "nothing to do: a frame-size file of a line per sheet" "${med[1]}" "${med[0]}"
	cd "$root"
	rm -rf "$work/lines$1"
}

for g in "${games[@]}"; do
	read -r n per <<<"$g"
	if [[ -n $python ]]; then
		for place in "$work" "$disk"; do
			label=$disklabel
			[[ $place != "$work" ]] || label=$(fstype "$work")
			mkdir -p "$place/make$n"
			cd "$place/make$n"
			cp "$work/writer.py" .
			game "$n" "$per"
			makebench "$label" "$n" "$per"
			cd "$root"
			rm -rf "$place/make$n"
		done
	else
		echo
		echo "(no python3 here: the make figures compare with a Python writer)"
	fi
	game=$work/game$n
	mkdir -p "$game"
	cd "$game"
	game "$n" "$per"
	echo
	echo "== $((n + 3)) sheets, $per to a folder, CMake"

	# CMake: one project, four ways.
	cat >CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(game LANGUAGES NONE)
include(sheets.cmake)
find_package(tilewright 1.0 REQUIRED)
if(WAY STREQUAL "sheets")
	tilewright_add_sprites(game_sprites FRAME_SIZE 32 32 SHEETS ${sheets} ALL)
elseif(WAY STREQUAL "directory")
	tilewright_add_sprites(game_sprites FRAME_SIZE 32 32 DIRECTORY art ALL)
elseif(WAY STREQUAL "sizesfile")
	tilewright_add_sprites(game_sprites FRAME_SIZE 32 32 DIRECTORY art FRAME_SIZES_FILE art/frame-sizes ALL)
else()
	# By hand, with absolute paths. A sprite depends on the tool, so that a
	# new tool makes it again; make needs its folder made.
	set(make TRUE)
	if(CMAKE_GENERATOR MATCHES "Ninja")
		set(make FALSE)
	endif()
	if(WAY STREQUAL "append")
		set(outs "")
		foreach(rel IN LISTS sheets)
			set(in ${CMAKE_CURRENT_SOURCE_DIR}/${rel})
			set(out ${CMAKE_CURRENT_BINARY_DIR}/sprites/${rel}.spr)
			if(make)
				get_filename_component(dir ${out} DIRECTORY)
				add_custom_command(OUTPUT ${out} COMMAND mkdir -p ${dir} COMMAND tilewright::tilewright 32 32 ${in} ${out}
					DEPENDS ${in} tilewright::tilewright VERBATIM)
			else()
				add_custom_command(OUTPUT ${out} COMMAND tilewright::tilewright 32 32 ${in} ${out} DEPENDS ${in} tilewright::tilewright VERBATIM)
			endif()
			list(APPEND outs ${out})
		endforeach()
	else()
		list(TRANSFORM sheets PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE ins)
		list(TRANSFORM sheets PREPEND ${CMAKE_CURRENT_BINARY_DIR}/sprites/ OUTPUT_VARIABLE outs)
		list(TRANSFORM outs APPEND .spr)
		if(make)
			list(TRANSFORM outs REPLACE "/[^/]*$" "" OUTPUT_VARIABLE dirs)
			foreach(in out dir IN ZIP_LISTS ins outs dirs)
				add_custom_command(OUTPUT ${out} COMMAND mkdir -p ${dir} COMMAND tilewright::tilewright 32 32 ${in} ${out}
					DEPENDS ${in} tilewright::tilewright VERBATIM)
			endforeach()
		else()
			foreach(in out IN ZIP_LISTS ins outs)
				add_custom_command(OUTPUT ${out} COMMAND tilewright::tilewright 32 32 ${in} ${out} DEPENDS ${in} tilewright::tilewright VERBATIM)
			endforeach()
		endif()
	endif()
	add_custom_target(game_sprites ALL DEPENDS ${outs})
endif()
EOF
	# The same dozen folder sizes as the make include's, in a frame-size file.
	for ((i = 0; i < 12 && i < n / per && i - 10 < n / per / 10; i++)); do
		if ((i < 10)); then
			echo "g$i/ 32 32"
		else
			echo "g$((i - 10))/f$((i - 10))/ 32 32"
		fi
	done >art/frame-sizes
	for generator in "${generators[@]}"; do
		echo "CMake, $generator: configure and generate in a fresh folder, medians of $cmakerounds interleaved"
		echo "rounds; ratios are to the hand-written loop with list(TRANSFORM)"
		configure() { cmake -S . -B "cm-$1" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix" -DWAY="$1"; }
		interleave "$cmakerounds" "rm -rf cm-transform" "configure transform" "rm -rf cm-append" "configure append" \
			"rm -rf cm-sheets" "configure sheets" "rm -rf cm-directory" "configure directory" "" "configure directory" \
			"rm -rf cm-sizesfile" "configure sizesfile"
		row "tilewright_add_sprites(SHEETS)" "${med[2]}" "${med[0]}"
		row "tilewright_add_sprites(DIRECTORY)" "${med[3]}" "${med[0]}"
		row "tilewright_add_sprites(DIRECTORY), configured again" "${med[4]}" "${med[0]}"
		row "tilewright_add_sprites(DIRECTORY), FRAME_SIZES_FILE of 12" "${med[5]}" "${med[0]}"
		row "by hand, list(APPEND)" "${med[1]}" "${med[0]}"
		row "by hand, list(TRANSFORM)" "${med[0]}"
		if [[ -n $python ]]; then
			echo "CMake, $generator: cmake --build -j$jobs, medians of $cmakerounds interleaved rounds; ratios are to"
			echo "the one Python process"
			configure directory >/dev/null
			# What the timed builds wrote, once: a build that failed would
			# time as a fast one.
			cmake --build cm-directory -j"$jobs" >/dev/null && cmp -s <(cd art && find . -name '*.png' | sort) \
				<(cd cm-directory/sprites/art && find . -name '*.png.spr' | sed 's/\.spr$//' | sort) ||
				echo "  (tilewright_add_sprites() did not write every sprite)"
			# Where a full build's time goes: the run alone, as the build
			# starts it in the top build folder, and CMake's own steps, which
			# a build of an empty custom target that runs one command takes
			# whatever it runs.
			if [[ $generator == Ninja ]]; then
				ninja -C cm-directory -t commands game_sprites | tail -1 >run.sh
			else
				rm -rf cm-directory/sprites
				make -C cm-directory -n game_sprites | grep 'tilewright-batch -r' >run.sh
			fi
			mkdir -p empty
			printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(empty LANGUAGES NONE)' \
				'add_custom_command(OUTPUT stamp COMMAND touch stamp COMMENT "Touching the stamp")' \
				'add_custom_target(empty ALL DEPENDS stamp)' >empty/CMakeLists.txt
			cmake -S empty -B cm-empty -G "$generator" >/dev/null
			interleave "$cmakerounds" "rm -rf py" "$python $work/writer.py art py" \
				"rm -rf cm-directory/sprites cm-directory/tilewright-state/game_sprites.records" \
				"cmake --build cm-directory -j$jobs" "" "$python $work/writer.py art py -u" "" "cmake --build cm-directory -j$jobs" \
				"rm -rf cm-directory/sprites cm-directory/tilewright-state/game_sprites.records" "(cd cm-directory && sh ../run.sh)" \
				"rm -f cm-empty/stamp" "cmake --build cm-empty -j$jobs"
			row "every sprite: one Python process" "${med[0]}"
			row "every sprite: tilewright_add_sprites(DIRECTORY)" "${med[1]}" "${med[0]}"
			row "every sprite: the run alone, as the build starts it" "${med[4]}" "${med[0]}"
			row "an empty custom target that runs one command" "${med[5]}" "${med[0]}"
			row "nothing to do: one Python process, -u" "${med[2]}"
			row "nothing to do: tilewright_add_sprites(DIRECTORY)" "${med[3]}" "${med[2]}"
			# The run alone wrote the sprites behind the build's back, which
			# the next build sees (their folders are newer than the stamp
			# Ninja logged); the count is of the build after that one.
			cmake --build cm-directory -j"$jobs" >/dev/null
			echo "  runs of tilewright-batch in a build with nothing to do:" \
				"$(cmake --build cm-directory | grep -c 'Updating the sprites of')"
		fi
		rm -rf cm-*
	done
	cd "$root"
	rm -rf "$game"
done
linebench "$linesheets"
