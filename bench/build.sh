#!/usr/bin/env bash
# What tilewright's build integration costs against the plainest equivalent
# written by hand, on generated sheets in nested folders (100 to a folder):
#
#   bench/build.sh           4,000 and 16,000 sheets
#   bench/build.sh --quick   400 sheets and few rounds, to see that it works
#
# - make: a make with nothing to do through make/tilewright.mk, against a
#   plain pattern rule under make -r whose sprites are listed in a file; and a
#   make of every sprite, both under make -j$(nproc).
# - CMake: a configure and generate in a fresh build folder, with
#   tilewright_add_sprites() given the sheets (SHEETS) or their folder
#   (DIRECTORY), against a hand-written loop of add_custom_command() with
#   absolute paths and the same dependency on the tool. The loop's list of
#   sprites is built with list(APPEND), as it is usually written, and with
#   list(TRANSFORM), the fastest form found.
#   Under Ninja when it is installed, and under Unix Makefiles, where the loop
#   also makes each sprite's folder, as the sprites need.
#
# Each figure is the median wall time of several rounds. It installs nothing
# and asserts nothing: it measures.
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
if ((quick)); then
	sizes=(400) makerounds=3 cmakerounds=1
else
	sizes=(4000 16000) makerounds=11 cmakerounds=5
fi
jobs=$(nproc)

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target tilewright >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/tilewright-build-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install build/release --prefix "$work/prefix" >/dev/null
tool=$work/prefix/bin/tilewright
include=$work/prefix/share/tilewright/tilewright.mk
generators=("Unix Makefiles")
command -v ninja >/dev/null && generators=(Ninja "Unix Makefiles")

echo "tilewright build benchmark, $(date -u +%Y-%m-%d), $(uname -srm), $jobs cores"
awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo
echo "$(make --version | head -1), $(cmake --version | head -1)$(command -v ninja >/dev/null && echo ", ninja $(ninja --version)")"

# interleave ROUNDS PREPARATION COMMAND...: med[i], the median of the i-th.
source "$root/bench/interleave.sh"

row() { # LABEL MS [BASELINE-MS]
	if [[ -n ${3:-} ]]; then
		printf '  %-58s %7d ms  (%.2f)\n' "$1" "$2" "$(echo "$2 / $3" | bc -l)"
	else
		printf '  %-58s %7d ms\n' "$1" "$2"
	fi
}

for n in "${sizes[@]}"; do
	game=$work/game$n
	mkdir -p "$game"
	cd "$game"
	# The sheets, and their paths in a list for make and one for CMake.
	{
		printf 'sprites :='
		for ((i = 0; i < n; i++)); do
			printf ' out/g%d/f%d/sheet%d.png.spr' $((i / 100 % 10)) $((i / 100)) "$i"
		done
		echo
	} >sprites.mk
	{
		echo 'set(sheets'
		for ((i = 0; i < n; i++)); do
			printf 'art/g%d/f%d/sheet%d.png\n' $((i / 100 % 10)) $((i / 100)) "$i"
		done
		echo ')'
	} >sheets.cmake
	sed -n 's|^\(art/.*\)/sheet[0-9]*\.png$|\1|p' sheets.cmake | sort -u | xargs mkdir -p
	sed -n 's|^\(art/.*\)$|\1|p' sheets.cmake | while read -r f; do printf '%s' "$f" >"$f"; done
	echo
	echo "== $n sheets in $((n / 100)) folders"

	# make: the include, and the plain rule, whose folders are made
	# beforehand as it cannot make them.
	cat >Makefile <<EOF
TILEWRIGHT_SHEETS = art
TILEWRIGHT_SPRITES = build/sprites
TILEWRIGHT_FRAME_SIZE = 32 32
include $include
all: tilewright-sprites
EOF
	cat >plain.mk <<EOF
include sprites.mk
all: \$(sprites)
out/%.spr: art/%
	$tool 32 32 \$< \$@
EOF
	mkplain() { rm -rf out && (cd art && find . -type d -exec mkdir -p ../out/{} \;); }
	echo "make -j$jobs, medians of $makerounds interleaved rounds; ratios are to the plain rule under make -r"
	interleave "$makerounds" mkplain "make -r -j$jobs -f plain.mk" "rm -rf build" "make -j$jobs"
	plainfull=${med[0]} full=${med[1]}
	interleave "$makerounds" "" "make -r -j$jobs -f plain.mk" "" "make -j$jobs" "" "make -r -j$jobs"
	plainnoop=${med[0]} noop=${med[1]} noopr=${med[2]}
	row "nothing to do, tilewright.mk" "$noop" "$plainnoop"
	row "nothing to do, tilewright.mk under make -r" "$noopr" "$plainnoop"
	row "nothing to do, plain pattern rule under make -r" "$plainnoop"
	row "every sprite, tilewright.mk" "$full" "$plainfull"
	row "every sprite, plain pattern rule under make -r" "$plainfull"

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
	for generator in "${generators[@]}"; do
		echo "CMake, $generator: configure and generate in a fresh folder, medians of $cmakerounds interleaved"
		echo "rounds; ratios are to the hand-written loop with list(TRANSFORM)"
		configure() { cmake -S . -B "cm-$1" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix" -DWAY="$1"; }
		interleave "$cmakerounds" "rm -rf cm-transform" "configure transform" "rm -rf cm-append" "configure append" \
			"rm -rf cm-sheets" "configure sheets" "rm -rf cm-directory" "configure directory" "" "configure directory"
		row "tilewright_add_sprites(SHEETS)" "${med[2]}" "${med[0]}"
		row "tilewright_add_sprites(DIRECTORY)" "${med[3]}" "${med[0]}"
		row "tilewright_add_sprites(DIRECTORY), configured again" "${med[4]}" "${med[0]}"
		row "by hand, list(APPEND)" "${med[1]}" "${med[0]}"
		row "by hand, list(TRANSFORM)" "${med[0]}"
		rm -rf cm-*
	done
	cd "$root"
	rm -rf "$game"
done
