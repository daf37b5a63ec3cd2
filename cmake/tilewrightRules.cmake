#[=======================================================================[.rst:
tilewrightRules
---------------

The helpers of ``tilewright_add_sprites()`` (tilewrightAddSprites.cmake) that
make its rules: one ``tilewright-batch`` run per folder of sprites, each with
the list it reads, and the removal of the sprites whose sheets are gone. What
they keep in the build folder is under ``tilewright-state/``. Nothing here is
for a game to call.
#]=======================================================================]
include_guard(GLOBAL)
cmake_policy(PUSH)
cmake_policy(VERSION 3.20...3.25)

# The rules of target: one tilewright-batch run per folder of sprites, with
# -u, so that it writes just the sprites that need it, unless the program
# is newer than the run's stamp, or there is none, when it writes them all.
# Its sheets and the sizes go in a list of its own, which the configure
# step writes only when it changes, and on which the run depends, so a
# changed size runs it again.
#
# The run's one output is its stamp, touched once the batch is done. No
# sprite is an output or a byproduct of it: Ninja removes every output of a
# command it interrupts (Ctrl-C) whose time changed since the build began,
# which would take with it every sprite the batch had written whole. Make
# removes only a target, which the stamp is. Either removes the stamp of a
# run stopped just after it was touched, so the record of the run's last
# whole run, which decides on -u, is a file of its own that neither knows
# of: a lost stamp then costs one more run that writes nothing, not every
# sprite of the folder written again. So that a rule of the game's
# can depend on a sprite under Ninja, the sprites of each folder are the
# outputs of one phony edge on the stamp, which runs nothing and so is never
# interrupted. A missing sprite runs its folder's run again because the run
# depends on the folder it writes in, whose time changes when a file in it
# is removed (and when another target's run writes in it, which then costs
# one more run that writes nothing).
function(_tilewright_add_commands target)
	get_target_property(sheets ${target} _TILEWRIGHT_SHEETS)
	get_target_property(sprites ${target} TILEWRIGHT_SPRITES)
	get_target_property(sizes ${target} _TILEWRIGHT_SIZES)
	get_target_property(outdir ${target} _TILEWRIGHT_OUTPUT_DIRECTORY)
	set(call "tilewright_add_sprites(${target})")
	set(lists "${CMAKE_CURRENT_BINARY_DIR}/tilewright-state/${target}")
	file(MAKE_DIRECTORY "${lists}")
	# What a build folder of 1.3 kept for the target, where CMake keeps its own.
	file(REMOVE_RECURSE "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.tilewright")

	# Each folder's list: the fields of each entry, a line each, in
	# text_<key of the folder>. The entries are gathered in pieces of
	# entriesperpiece, each appended whole: appending to a short string is
	# cheap, and appending to a long one copies it.
	list(TRANSFORM sprites REPLACE "/[^/]*$" "" OUTPUT_VARIABLE folders)
	set(entriesperpiece 256)
	set(current "")
	set(key "")
	set(piece "")
	set(inpiece 0)
	foreach(sheet sprite folder size IN ZIP_LISTS sheets sprites folders sizes)
		get_source_file_property(own "${sheet}" TILEWRIGHT_FRAME_SIZE)
		if(NOT own STREQUAL "NOTFOUND")
			_tilewright_check_size("${call}: TILEWRIGHT_FRAME_SIZE of ${sheet}" "${own}")
			string(REPLACE ";" "\n" size "${own}")
		elseif("${size}" STREQUAL "")
			message(FATAL_ERROR "${call}: the sheet ${sheet} has no frame size: "
				"give FRAME_SIZE or FRAME_SIZES, or set its TILEWRIGHT_FRAME_SIZE")
		endif()
		if(NOT folder STREQUAL current OR inpiece EQUAL entriesperpiece)
			string(APPEND text_${key} "${piece}")
			if(NOT folder STREQUAL current)
				set(current "${folder}")
				string(MD5 key "${folder}")
			endif()
			set(piece "")
			set(inpiece 0)
		endif()
		string(APPEND piece "${size}\n${sheet}\n${sprite}\n")
		math(EXPR inpiece "${inpiece} + 1")
	endforeach()
	string(APPEND text_${key} "${piece}")
	list(REMOVE_DUPLICATES folders)

	# The folders are there before the first run, and a folder made again is
	# made with those under it, so that no folder made during the build
	# changes the time of one whose run is done. below_<key> holds the
	# folders under the one of that key.
	file(MAKE_DIRECTORY ${folders})
	foreach(folder IN LISTS folders)
		set(above "${folder}")
		while(above MATCHES "^(.+)/[^/]+$" AND NOT above STREQUAL outdir)
			set(above "${CMAKE_MATCH_1}")
			string(MD5 key "${above}")
			list(APPEND below_${key} "${folder}")
		endwhile()
	endforeach()
	set(ninja NO)
	if(CMAKE_GENERATOR MATCHES "Ninja")
		set(ninja YES)
	endif()

	# The run, through sh, which gets the program, the record of the last
	# whole run, the stamp, the folders to make when the first is missing
	# (under Ninja; empty under make, which has a rule of its own for them),
	# separated by a '|', which no name holds, and the options that read the
	# list: with -u unless the program is newer than the record or there is
	# no record, when every sprite of the folder is written again (dash's -nt
	# is false when the record is missing, so that is asked apart). Once the
	# batch is done, the record is touched, then the stamp.
	string(CONCAT batch [[t=$1 r=$2 s=$3 d=$4; shift 4; ]]
		[[if [ -n "$d" ] && ! [ -d "${d%%|*}" ]; then (set -f; IFS='|'; mkdir -p -- $d) || exit; fi; ]]
		[[u=; if [ -e "$r" ] && ! [ "$t" -nt "$r" ]; then u=-u; fi; ]]
		[["$t" $u "$@" && exec touch -- "$r" "$s"]])
	separate_arguments(flags UNIX_COMMAND "${TILEWRIGHT_BATCH_FLAGS}")
	_tilewright_escape(bin "${CMAKE_BINARY_DIR}/")
	set(sources "")
	foreach(folder IN LISTS folders)
		string(MD5 key "${folder}")
		set(list "${lists}/${key}.list")
		set(stamp "${lists}/${key}.stamp")
		set(record "${lists}/${key}.done")
		_tilewright_write_list("${list}" "${text_${key}}" read)
		string(REGEX MATCHALL "[^\n]*\n[^\n]*\n[^\n]*\n[^\n]*\n" entries "${text_${key}}")
		list(TRANSFORM entries REPLACE "^[^\n]*\n[^\n]*\n([^\n]*)\n.*" "\\1" OUTPUT_VARIABLE foldersheets)
		string(REGEX REPLACE "^${bin}" "" shown "${folder}/")
		# The folder's own edge: under Ninja a phony one, out of date only
		# when the folder is missing; under make a rule that makes it. Make
		# reads a name that ends in ')' and holds a '(' as a member of an
		# archive, which never exists ("sprites/fx (old)"), so under make the
		# run depends on a link to the folder, tilewright-state/folders/<key>,
		# whose time make takes from the folder, and which is missing when
		# the folder is; the rule makes both.
		set(made "")
		set(at "${folder}")
		if(NOT ninja)
			set(at "${CMAKE_BINARY_DIR}/tilewright-state/folders/${key}")
		endif()
		get_property(known GLOBAL PROPERTY _TILEWRIGHT_FOLDER_${key})
		if(NOT known)
			set_property(GLOBAL PROPERTY _TILEWRIGHT_FOLDER_${key} TRUE)
			if(ninja)
				add_custom_command(OUTPUT "${folder}" COMMENT "" VERBATIM)
			else()
				file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/tilewright-state/folders")
				file(CREATE_LINK "${folder}" "${at}" SYMBOLIC)
				add_custom_command(OUTPUT "${at}"
					COMMAND "${CMAKE_COMMAND}" -E make_directory "${folder}" ${below_${key}}
					COMMAND "${CMAKE_COMMAND}" -E create_symlink "${folder}" "${at}"
					COMMENT "MKDIR ${shown}" VERBATIM)
			endif()
		endif()
		if(ninja)
			list(JOIN below_${key} "|" made)
			string(PREPEND made "${folder}|")
		endif()
		add_custom_command(OUTPUT "${stamp}"
			COMMAND sh -c "${batch}" tilewright "$<TARGET_FILE:tilewright::tilewright-batch>" "${record}" "${stamp}"
				"${made}" ${read} ${flags}
			DEPENDS ${foldersheets} "${list}" "${at}" tilewright::tilewright-batch
			COMMENT "SPRITE ${shown}" VERBATIM)
		list(APPEND sources "${stamp}")
		if(ninja)
			list(TRANSFORM entries REPLACE "^[^\n]*\n[^\n]*\n[^\n]*\n([^\n]*)\n" "\\1" OUTPUT_VARIABLE foldersprites)
			add_custom_command(OUTPUT ${foldersprites} DEPENDS "${stamp}")
			list(GET foldersprites 0 first)
			list(APPEND sources "${first}")
		endif()
	endforeach()
	target_sources(${target} PRIVATE ${sources})
	set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${sprites})

	# The records of folders that are no longer the target's, a folder
	# renamed or emptied, go: each file is named by its folder's key.
	set(keys "")
	foreach(folder IN LISTS folders)
		string(MD5 key "${folder}")
		list(APPEND keys "${key}")
	endforeach()
	file(GLOB records RELATIVE "${lists}" "${lists}/*")
	list(TRANSFORM records REPLACE "[.].*$" "" OUTPUT_VARIABLE gone)
	list(REMOVE_DUPLICATES gone)
	list(REMOVE_ITEM gone ${keys})
	foreach(key IN LISTS gone)
		file(GLOB records "${lists}/${key}.*")
		file(REMOVE ${records})
	endforeach()
endfunction()

# Writes list for the entries in text, each field ended by a newline: an
# entry a line, its fields separated by blanks, when no field holds a blank;
# otherwise every newline turned into a NUL byte, as tilewright-batch -0
# reads it, which CMake cannot write itself. The text is kept beside the list,
# and neither is written again while the text stays the same. Sets var to
# the options that read the list.
function(_tilewright_write_list list text var)
	set(options "--from=${list}")
	if(text MATCHES " ")
		set(options -0 "--from=${list}")
	endif()
	set(${var} ${options} PARENT_SCOPE)
	if(EXISTS "${list}.txt" AND EXISTS "${list}")
		file(READ "${list}.txt" then)
		if(then STREQUAL text)
			return()
		endif()
	endif()
	# The text takes its place after the list, so that a configure step
	# stopped in between writes both again.
	file(WRITE "${list}.txt.new" "${text}")
	if(text MATCHES " ")
		execute_process(COMMAND tr "\\n" "\\000" INPUT_FILE "${list}.txt.new" OUTPUT_FILE "${list}.new"
			RESULT_VARIABLE failed)
		if(failed)
			message(FATAL_ERROR "tilewright: cannot write ${list}: tr failed (${failed})")
		endif()
	else()
		string(REGEX REPLACE "([^\n]*)\n([^\n]*)\n([^\n]*)\n([^\n]*)\n" "\\1 \\2 \\3 \\4\n" lines "${text}")
		file(WRITE "${list}.new" "${lines}")
	endif()
	file(RENAME "${list}.new" "${list}")
	file(RENAME "${list}.txt.new" "${list}.txt")
endfunction()

# Removes the sprites that the last configure step made rules for and this
# one does not, where they are still sprites, and the folders that leaves
# empty. The last one's sprites
# are kept in one record for the whole build folder; a build folder of 1.3
# kept it among CMake's own files, where it is read once and removed.
function(_tilewright_remove_stale)
	set(record "${CMAKE_BINARY_DIR}/tilewright-state/sprites.txt")
	set(old "${CMAKE_BINARY_DIR}/CMakeFiles/tilewright-sprites.txt")
	if(EXISTS "${old}" AND NOT EXISTS "${record}")
		file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/tilewright-state")
		file(RENAME "${old}" "${record}")
	endif()
	file(REMOVE "${old}")
	# The links that stood for paths the configure step no longer depends on.
	set(links "${CMAKE_BINARY_DIR}/tilewright-state/depends")
	file(GLOB gone RELATIVE "${links}" "${links}/*")
	get_property(keys GLOBAL PROPERTY _TILEWRIGHT_DEPENDS_KEYS)
	if(gone AND keys)
		list(REMOVE_ITEM gone ${keys})
	endif()
	list(TRANSFORM gone PREPEND "${links}/")
	if(gone)
		file(REMOVE ${gone})
	endif()
	get_property(targets GLOBAL PROPERTY _TILEWRIGHT_TARGETS)
	set(now "")
	foreach(target IN LISTS targets)
		get_target_property(sprites ${target} TILEWRIGHT_SPRITES)
		list(APPEND now ${sprites})
	endforeach()
	list(JOIN now "\n" text)
	set(then "")
	if(EXISTS "${record}")
		file(READ "${record}" then)
	endif()
	if(then STREQUAL text)
		return()
	endif()
	string(REPLACE "\n" ";" gone "${then}")
	if(gone AND now)
		list(REMOVE_ITEM gone ${now})
	endif()
	# A file that is no longer a sprite, such as one of the user's own put in
	# its place, stays.
	string(HEX "MORVANE_SPRITE" mark)
	string(APPEND mark "0000")
	set(folders "")
	foreach(sprite IN LISTS gone)
		if(EXISTS "${sprite}" AND NOT IS_DIRECTORY "${sprite}")
			file(READ "${sprite}" header LIMIT 16 HEX)
			if(header STREQUAL mark)
				file(REMOVE "${sprite}")
				cmake_path(GET sprite PARENT_PATH folder)
				list(APPEND folders "${folder}")
			endif()
		endif()
	endforeach()
	# The folders they were in and those above them, inside the build folder,
	# each removed if it is empty, deepest first: rmdir removes only an empty
	# folder, and not a link to one, whatever another process does meanwhile.
	set(emptied "")
	list(REMOVE_DUPLICATES folders)
	foreach(folder IN LISTS folders)
		cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${folder}" NORMALIZE inside)
		while(inside AND NOT folder STREQUAL CMAKE_BINARY_DIR AND NOT folder IN_LIST emptied)
			list(APPEND emptied "${folder}")
			cmake_path(GET folder PARENT_PATH folder)
		endwhile()
	endforeach()
	if(emptied)
		list(SORT emptied ORDER DESCENDING)
		execute_process(COMMAND rmdir --ignore-fail-on-non-empty -- ${emptied} ERROR_QUIET)
	endif()
	# The links of make's rules to folders that hold no sprite now.
	set(links "${CMAKE_BINARY_DIR}/tilewright-state/folders")
	file(GLOB gone RELATIVE "${links}" "${links}/*")
	if(gone)
		list(TRANSFORM now REPLACE "/[^/]*$" "" OUTPUT_VARIABLE folders)
		list(REMOVE_DUPLICATES folders)
		foreach(folder IN LISTS folders)
			string(MD5 key "${folder}")
			list(REMOVE_ITEM gone "${key}")
		endforeach()
		list(TRANSFORM gone PREPEND "${links}/")
		if(gone)
			file(REMOVE ${gone})
		endif()
	endif()
	file(WRITE "${record}.new" "${text}")
	file(RENAME "${record}.new" "${record}")
endfunction()

cmake_policy(POP)
