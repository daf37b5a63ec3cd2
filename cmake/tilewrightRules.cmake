# The helpers of tilewright_add_sprites() that make its rules: one
# tilewright-batch run per folder of sprites, each with the list it reads,
# and the removal of the sprites whose sheets are gone.
include_guard(GLOBAL)

# The rules of target: one tilewright-batch run per folder of sprites, with
# -u, so that it writes just the sprites that need it, unless the program
# is newer than the run's stamp, or there is none, when it writes them all.
# Its sheets and the sizes go in a list of its own, which the configure
# step writes only when it changes, and on which the run depends, so a
# changed size runs it again;
# the run's output is a stamp, and its sprites are byproducts, restated
# after it, so that a sprite -u left alone does not make the run look due
# again. A missing sprite runs it again too: Ninja knows its byproducts,
# and under make each run depends on the folder it writes in, whose time
# changes when a file in it is removed (and when another target's run
# writes in it, which then costs one more run that writes nothing).
function(_tilewright_add_commands target)
	get_target_property(sheets ${target} _TILEWRIGHT_SHEETS)
	get_target_property(sprites ${target} TILEWRIGHT_SPRITES)
	get_target_property(sizes ${target} _TILEWRIGHT_SIZES)
	get_target_property(outdir ${target} _TILEWRIGHT_OUTPUT_DIRECTORY)
	set(call "tilewright_add_sprites(${target})")
	set(lists "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.tilewright")
	file(MAKE_DIRECTORY "${lists}")

	# Each folder's list: the fields of each entry, a line each, gathered in
	# short pieces.
	list(TRANSFORM sprites REPLACE "/[^/]*$" "" OUTPUT_VARIABLE folders)
	set(current "")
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
		if(NOT folder STREQUAL current OR inpiece EQUAL 256)
			string(APPEND "list ${current}" "${piece}")
			set(current "${folder}")
			set(piece "")
			set(inpiece 0)
		endif()
		string(APPEND piece "${size}\n${sheet}\n${sprite}\n")
		math(EXPR inpiece "${inpiece} + 1")
	endforeach()
	string(APPEND "list ${current}" "${piece}")
	list(REMOVE_DUPLICATES folders)

	# Under make, the folders are there before the first run, and a folder
	# made again is made with those under it, so that no folder made during
	# the build changes the time of one whose run is done.
	set(make NO)
	if(NOT CMAKE_GENERATOR MATCHES "Ninja")
		set(make YES)
		file(MAKE_DIRECTORY ${folders})
		foreach(folder IN LISTS folders)
			set(above "${folder}")
			while(above MATCHES "^(.+)/[^/]+$" AND NOT above STREQUAL outdir)
				set(above "${CMAKE_MATCH_1}")
				list(APPEND "below ${above}" "${folder}")
			endwhile()
		endforeach()
	endif()

	# The run, through sh, which gets the program, the stamp and the
	# options that read the list: with -u unless the program is newer than
	# the stamp or there is no stamp, when every sprite of the folder is
	# written again (dash's -nt is false when the stamp is missing, so that
	# is asked apart). exec runs the program in the sh's own process.
	set(batch [[t=$1 s=$2; shift 2; if [ -e "$s" ] && ! [ "$t" -nt "$s" ]; then exec "$t" -u "$@"; fi; exec "$t" "$@"]])
	_tilewright_escape(bin "${CMAKE_BINARY_DIR}/")
	set(stamps "")
	foreach(folder IN LISTS folders)
		string(MD5 key "${folder}")
		set(list "${lists}/${key}.list")
		set(stamp "${lists}/${key}.stamp")
		_tilewright_write_list("${list}" "${list\ ${folder}}" read)
		string(REGEX MATCHALL "[^\n]*\n[^\n]*\n[^\n]*\n[^\n]*\n" entries "${list\ ${folder}}")
		list(TRANSFORM entries REPLACE "^[^\n]*\n[^\n]*\n([^\n]*)\n.*" "\\1" OUTPUT_VARIABLE foldersheets)
		list(TRANSFORM entries REPLACE "^[^\n]*\n[^\n]*\n[^\n]*\n([^\n]*)\n" "\\1" OUTPUT_VARIABLE foldersprites)
		string(REGEX REPLACE "^${bin}" "" shown "${folder}/")
		set(made "")
		if(make)
			set(made "${folder}")
			get_property(known GLOBAL PROPERTY "_tilewright_folder ${folder}")
			if(NOT known)
				set_property(GLOBAL PROPERTY "_tilewright_folder ${folder}" TRUE)
				add_custom_command(OUTPUT "${folder}"
					COMMAND "${CMAKE_COMMAND}" -E make_directory "${folder}" ${below\ ${folder}}
					COMMENT "MKDIR ${shown}" VERBATIM)
			endif()
		endif()
		add_custom_command(OUTPUT "${stamp}" BYPRODUCTS ${foldersprites}
			COMMAND sh -c "${batch}" tilewright "$<TARGET_FILE:tilewright::tilewright-batch>" "${stamp}" ${read}
			COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
			DEPENDS ${foldersheets} "${list}" ${made} tilewright::tilewright-batch
			COMMENT "SPRITE ${shown}" VERBATIM)
		list(APPEND stamps "${stamp}")
	endforeach()
	target_sources(${target} PRIVATE ${stamps})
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
# are kept in one record for the whole build folder.
function(_tilewright_remove_stale)
	set(record "${CMAKE_BINARY_DIR}/CMakeFiles/tilewright-sprites.txt")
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
	file(WRITE "${record}.new" "${text}")
	file(RENAME "${record}.new" "${record}")
endfunction()
