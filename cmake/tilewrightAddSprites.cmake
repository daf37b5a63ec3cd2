# tilewright_add_sprites(<target>
#                        [SHEETS <sheet>...]
#                        [DIRECTORY <dir>... [PATTERN <glob>]]
#                        [FRAME_SIZE <width> <height>]
#                        [FRAME_SIZES <sheet or folder/> <width> <height>...]
#                        [BASE_DIRECTORY <dir>]
#                        [OUTPUT_DIRECTORY <dir>]
#                        [ALL])
#
# Adds the custom target <target>, which builds one sprite per sheet with
# tilewright::tilewright-batch, one run per folder of sprites. A sprite is
# <dir>/<the sheet's path under the base folder>.spr, with the default <dir>
# ${CMAKE_CURRENT_BINARY_DIR}/sprites. The base folder is BASE_DIRECTORY,
# under which every sheet must then be; without it, the current source
# folder, and a sheet outside it gives <dir>/<its file name>.spr, or, when a
# DIRECTORY outside it found the sheet, <dir>/<its path under that folder>.spr.
#
# DIRECTORY takes every file under each folder, at any depth, whose name
# matches PATTERN (default *.png), except hidden ones (a name that starts
# with a dot, or inside such a folder) and the build folder. A link to a
# folder is followed unless it leads to a folder searched already or to an
# ancestor of one. Adding, removing or renaming a file in a searched folder
# reconfigures: the configure step depends on the folders, so a build with
# nothing changed searches nothing.
#
# A sheet's frame size is, first to last: its source file property
# TILEWRIGHT_FRAME_SIZE, a list "<width>;<height>", set in this folder before
# or after the call; its own entry in FRAME_SIZES; the FRAME_SIZES entry of
# the deepest folder it is under, a path that ends in a slash; FRAME_SIZE.
# Every FRAME_SIZES entry must name a sheet of the call or a folder that holds
# one. Paths are relative to the current source folder. ALL makes the target
# part of the default build.
#
# The target's property TILEWRIGHT_SPRITES lists the sprites' full paths as
# soon as the call returns. A run writes exactly the sprites whose sheet is
# newer, whose frame size changed, or that are missing (tilewright-batch -u).
# The sprites of sheets that are gone are removed by the next configure,
# which the build starts by itself, with the folders that leaves empty.
#
# tilewright_install_sprites(<target> DESTINATION <dir> [COMPONENT <name>])
#
# Installs every sprite of <target> under <dir>, at its path relative to the
# target's output folder: sprites/art/ui/icons.png.spr goes to
# <dir>/art/ui/icons.png.spr.
include_guard(GLOBAL)

# The time goes in loops over the sheets, so these do as little as they can:
# lists are built with list(TRANSFORM) and list(FILTER) wherever a loop would
# otherwise append one element at a time, which copies the list each time.

# Fails the configure step unless size is two digit strings that fit the
# header's signed 32-bit fields. A size already found good is not checked
# again: thousands of sheets share a few sizes.
function(_tilewright_check_size what size)
	get_property(good GLOBAL PROPERTY "_tilewright_good_size ${size}")
	if(good)
		return()
	endif()
	list(LENGTH size n)
	if(NOT n EQUAL 2)
		message(FATAL_ERROR "${what}: the frame size \"${size}\" is not a width and a height")
	endif()
	foreach(v IN LISTS size)
		if(NOT v MATCHES "^[0-9]+$")
			message(FATAL_ERROR "${what}: the frame size \"${size}\" is not two digit strings")
		endif()
		string(REGEX REPLACE "^0+(.)" "\\1" digits "${v}")
		string(LENGTH "${digits}" len)
		if(len GREATER 10 OR (len EQUAL 10 AND digits STRGREATER "2147483647"))
			message(FATAL_ERROR "${what}: the frame size ${v} is above 2147483647")
		endif()
	endforeach()
	set_property(GLOBAL PROPERTY "_tilewright_good_size ${size}" TRUE)
endfunction()

# A regular expression that matches text as it is.
function(_tilewright_escape var text)
	string(REGEX REPLACE "([][.*+?^$()|\\])" "\\\\\\1" text "${text}")
	set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Notes each sprite's sheet in a global property, and stops the configure
# step, as call, when a sprite has one already.
function(_tilewright_register call sheets sprites)
	foreach(sheet sprite IN ZIP_LISTS sheets sprites)
		get_property(other GLOBAL PROPERTY "_tilewright_sprite ${sprite}")
		if(other)
			if(other STREQUAL sheet)
				message(FATAL_ERROR "${call}: the sheet ${sheet} is given twice")
			endif()
			message(FATAL_ERROR "${call}: the sheets ${other} and ${sheet} would both give ${sprite}")
		endif()
		set_property(GLOBAL PROPERTY "_tilewright_sprite ${sprite}" "${sheet}")
	endforeach()
endfunction()

# Stops the configure step, as call, when a path of paths holds a character
# that CMake, the generator or the sprite list cannot carry. A glob splits a
# name with a ';' in two, the second part of which is not a full path.
function(_tilewright_check_names call paths)
	string(REGEX MATCH "(^|;)([^;]*;[^/][^;]*)" split "${paths}")
	if(split)
		message(FATAL_ERROR "${call}: the sheet ${CMAKE_MATCH_2} has a ';' in its name, which CMake cannot handle")
	endif()
	# CMake refuses #, < and > in a rule's files, and \ is a separator to it;
	# the sprite list ends its fields with a newline; both generators take |
	# and tab apart, and $( for a variable; make also takes : apart.
	set(bad "[#<>|\\\n\t]|[$][(]")
	if(CMAKE_GENERATOR MATCHES "Makefiles")
		set(bad "[#<>|\\\n\t:]|[$][(]")
	endif()
	list(FILTER paths INCLUDE REGEX "${bad}")
	if(paths)
		list(GET paths 0 path)
		string(REGEX MATCH "${bad}" what "${path}")
		string(REPLACE "\n" "a newline" what "${what}")
		string(REPLACE "\t" "a tab" what "${what}")
		message(FATAL_ERROR "${call}: ${path} has '${what}' in its name, which ${CMAKE_GENERATOR} cannot handle")
	endif()
endfunction()

# The files under folder whose names match pattern, as full paths, in found,
# and the folders searched, in searched; a folder whose name CMake cannot
# carry stops the configure step, as call. Real folders first, then the links
# to folders, each unless it leads to a folder searched already or to an
# ancestor of one; hidden names and the build folder are left out.
function(_tilewright_search call folder pattern found searched)
	set(files "")
	set(folders "")
	set(reals "")
	set(links "")
	set(todo "${folder}")
	file(REAL_PATH "${CMAKE_BINARY_DIR}" build)
	while(todo OR links)
		if(NOT todo)
			list(POP_FRONT links link)
			file(REAL_PATH "${link}" real)
			_tilewright_escape(prefix "${real}/")
			set(above ${reals})
			list(FILTER above INCLUDE REGEX "^${prefix}")
			if(real IN_LIST reals OR above)
				continue()
			endif()
			set(todo "${link}")
		endif()
		list(POP_FRONT todo dir)
		file(REAL_PATH "${dir}" real)
		if(real STREQUAL build)
			continue()
		endif()
		list(APPEND reals "${real}")
		list(APPEND folders "${dir}")
		file(GLOB matched LIST_DIRECTORIES false "${dir}/${pattern}")
		file(GLOB entries LIST_DIRECTORIES true "${dir}/*")
		if(entries MATCHES "(^|;)([^;]*;[^/][^;]*)")
			if(IS_DIRECTORY "${CMAKE_MATCH_2}")
				message(FATAL_ERROR "${call}: the folder ${CMAKE_MATCH_2} has a ';' in its name, which CMake cannot handle")
			endif()
		endif()
		list(FILTER matched EXCLUDE REGEX "/\\.[^/]*$")
		list(FILTER entries EXCLUDE REGEX "/\\.[^/]*$")
		list(APPEND files ${matched})
		foreach(entry IN LISTS entries)
			if(IS_DIRECTORY "${entry}")
				if(IS_SYMLINK "${entry}")
					list(APPEND links "${entry}")
				else()
					list(APPEND todo "${entry}")
				endif()
			endif()
		endforeach()
	endwhile()
	set(${found} "${files}" PARENT_SCOPE)
	set(${searched} "${folders}" PARENT_SCOPE)
endfunction()

function(tilewright_add_sprites target)
	cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT_DIRECTORY;BASE_DIRECTORY;PATTERN"
		"SHEETS;DIRECTORY;FRAME_SIZE;FRAME_SIZES")
	set(call "tilewright_add_sprites(${target})")
	if(arg_UNPARSED_ARGUMENTS)
		list(JOIN arg_UNPARSED_ARGUMENTS " " unknown)
		message(FATAL_ERROR "${call}: unknown arguments: ${unknown}")
	endif()
	if(NOT arg_SHEETS AND NOT arg_DIRECTORY)
		message(FATAL_ERROR "${call}: no SHEETS or DIRECTORY given")
	endif()
	if(DEFINED arg_PATTERN AND NOT DEFINED arg_DIRECTORY)
		message(FATAL_ERROR "${call}: PATTERN is for DIRECTORY, which is not given")
	endif()
	if(DEFINED arg_FRAME_SIZE OR "FRAME_SIZE" IN_LIST arg_KEYWORDS_MISSING_VALUES)
		_tilewright_check_size("${call}" "${arg_FRAME_SIZE}")
	endif()
	if(NOT arg_OUTPUT_DIRECTORY)
		set(arg_OUTPUT_DIRECTORY sprites)
	endif()
	cmake_path(ABSOLUTE_PATH arg_OUTPUT_DIRECTORY BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
	string(REGEX REPLACE "/$" "" outdir "${arg_OUTPUT_DIRECTORY}")
	set(source "${CMAKE_CURRENT_SOURCE_DIR}")
	set(base "${source}")
	if(DEFINED arg_BASE_DIRECTORY)
		cmake_path(ABSOLUTE_PATH arg_BASE_DIRECTORY BASE_DIRECTORY "${source}" NORMALIZE OUTPUT_VARIABLE base)
		string(REGEX REPLACE "(.)/$" "\\1" base "${base}")
		if(NOT IS_DIRECTORY "${base}")
			message(FATAL_ERROR "${call}: the base folder ${arg_BASE_DIRECTORY} does not exist (looked for ${base})")
		endif()
	endif()
	_tilewright_escape(underbase "${base}/")

	# Each sheet's full path, and its name: its path under the base folder,
	# or what stands for it. Sheets named plainly, relative or absolute
	# inside the base folder, are done in one go; when some are not, all are
	# done one by one, gathered in short pieces.
	set(plain ${arg_SHEETS})
	list(FILTER plain EXCLUDE REGEX "(^|/)\\.\\.?(/|$)|//|/$")
	list(TRANSFORM plain PREPEND "${source}/" REGEX "^[^/]")
	list(FILTER plain INCLUDE REGEX "^${underbase}")
	list(LENGTH plain nplain)
	list(LENGTH arg_SHEETS nsheets)
	if(nplain EQUAL nsheets)
		set(sheets ${plain})
		list(TRANSFORM plain REPLACE "^${underbase}" "" OUTPUT_VARIABLE names)
		foreach(sheet path IN ZIP_LISTS arg_SHEETS sheets)
			if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
				message(FATAL_ERROR "${call}: the sheet ${sheet} does not exist (looked for ${path})")
			endif()
		endforeach()
	else()
		set(sheets "")
		set(names "")
		set(sheetpiece "")
		set(namepiece "")
		set(inpiece 0)
		foreach(sheet IN LISTS arg_SHEETS)
			cmake_path(ABSOLUTE_PATH sheet BASE_DIRECTORY "${source}" NORMALIZE OUTPUT_VARIABLE path)
			if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
				message(FATAL_ERROR "${call}: the sheet ${sheet} does not exist (looked for ${path})")
			endif()
			cmake_path(IS_PREFIX base "${path}" NORMALIZE inside)
			if(inside)
				cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${base}" OUTPUT_VARIABLE name)
			elseif(DEFINED arg_BASE_DIRECTORY)
				message(FATAL_ERROR "${call}: the sheet ${sheet} is not under the base folder ${arg_BASE_DIRECTORY}")
			else()
				cmake_path(GET path FILENAME name)
			endif()
			string(APPEND sheetpiece ";${path}")
			string(APPEND namepiece ";${name}")
			math(EXPR inpiece "${inpiece} + 1")
			if(inpiece EQUAL 256)
				string(APPEND sheets "${sheetpiece}")
				string(APPEND names "${namepiece}")
				set(sheetpiece "")
				set(namepiece "")
				set(inpiece 0)
			endif()
		endforeach()
		string(APPEND sheets "${sheetpiece}")
		string(APPEND names "${namepiece}")
		string(SUBSTRING "${sheets}" 1 -1 sheets)
		string(SUBSTRING "${names}" 1 -1 names)
	endif()

	if(DEFINED arg_DIRECTORY OR "DIRECTORY" IN_LIST arg_KEYWORDS_MISSING_VALUES)
		if(NOT DEFINED arg_PATTERN)
			set(arg_PATTERN "*.png")
		elseif(arg_PATTERN STREQUAL "" OR arg_PATTERN MATCHES "/")
			message(FATAL_ERROR "${call}: PATTERN \"${arg_PATTERN}\" is not a file name pattern")
		endif()
		foreach(dir IN LISTS arg_DIRECTORY)
			cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${source}" NORMALIZE OUTPUT_VARIABLE folder)
			string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
			if(NOT IS_DIRECTORY "${folder}")
				message(FATAL_ERROR "${call}: the folder ${dir} does not exist (looked for ${folder})")
			endif()
			_tilewright_search("${call}" "${folder}" "${arg_PATTERN}" found searched)
			if(NOT found)
				message(FATAL_ERROR "${call}: no sheet in ${dir} matches ${arg_PATTERN}")
			endif()
			set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${searched})
			list(SORT found)
			set(under "${underbase}")
			cmake_path(IS_PREFIX base "${folder}" NORMALIZE inside)
			if(NOT inside)
				if(DEFINED arg_BASE_DIRECTORY)
					message(FATAL_ERROR "${call}: the folder ${dir} is not under the base folder ${arg_BASE_DIRECTORY}")
				endif()
				_tilewright_escape(under "${folder}/")
			endif()
			list(TRANSFORM found REPLACE "^${under}" "" OUTPUT_VARIABLE foundnames)
			list(APPEND sheets ${found})
			list(APPEND names ${foundnames})
		endforeach()
	endif()

	list(TRANSFORM names PREPEND "${outdir}/" OUTPUT_VARIABLE sprites)
	list(TRANSFORM sprites APPEND ".spr")
	_tilewright_check_names("${call}" "${sheets};${sprites}")

	# Two sheets that would write one sprite: in this call, found in one go;
	# in two calls, by one global property per sprite that names its sheet.
	# A project's first call sets none until a second call comes.
	set(unique ${sprites})
	list(REMOVE_DUPLICATES unique)
	if(NOT unique STREQUAL sprites)
		_tilewright_register("${call}" "${sheets}" "${sprites}")
	endif()
	get_property(first GLOBAL PROPERTY _TILEWRIGHT_FIRST)
	get_property(later GLOBAL PROPERTY _TILEWRIGHT_LATER)
	if(first AND NOT later)
		get_target_property(firstsheets ${first} _TILEWRIGHT_SHEETS)
		get_target_property(firstsprites ${first} TILEWRIGHT_SPRITES)
		_tilewright_register("" "${firstsheets}" "${firstsprites}")
		set_property(GLOBAL PROPERTY _TILEWRIGHT_LATER TRUE)
		set(later TRUE)
	endif()
	if(later)
		_tilewright_register("${call}" "${sheets}" "${sprites}")
	else()
		set_property(GLOBAL PROPERTY _TILEWRIGHT_FIRST ${target})
	endif()

	_tilewright_sizes("${call}" "${source}" "${sheets}" "${arg_FRAME_SIZE}" "${arg_FRAME_SIZES}" sizes)

	set(all "")
	if(arg_ALL)
		set(all ALL)
	endif()
	add_custom_target(${target} ${all})
	set_target_properties(${target} PROPERTIES TILEWRIGHT_SPRITES "${sprites}" _TILEWRIGHT_SHEETS "${sheets}"
		_TILEWRIGHT_SIZES "${sizes}" _TILEWRIGHT_OUTPUT_DIRECTORY "${outdir}")
	# The commands are made at the end of this folder, so that a frame size
	# set on a sheet after this call counts too; the sprites of sheets that
	# are gone are removed at the end of the whole configure step, once every
	# call has said which sprites it makes.
	cmake_language(EVAL CODE "cmake_language(DEFER CALL _tilewright_add_commands [[${target}]])")
	set_property(GLOBAL APPEND PROPERTY _TILEWRIGHT_TARGETS ${target})
	get_property(deferred GLOBAL PROPERTY _TILEWRIGHT_STALE_DEFERRED)
	if(NOT deferred)
		cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _tilewright_remove_stale)
		set_property(GLOBAL PROPERTY _TILEWRIGHT_STALE_DEFERRED TRUE)
	endif()
endfunction()

# The frame size of each sheet of sheets, "<width>\n<height>" or empty when
# it has none, in var: FRAME_SIZES' entries over the default, the deeper
# folders' over the shallower ones', a sheet's own over its folders'. Each
# sheet's entry is "<size>\n<sheet>" while the entries are applied.
function(_tilewright_sizes call source sheets default entries var)
	list(JOIN default "\n" default)
	list(TRANSFORM sheets PREPEND "${default}\n" OUTPUT_VARIABLE sized)
	list(LENGTH entries n)
	math(EXPR rest "${n} % 3")
	if(NOT rest EQUAL 0)
		message(FATAL_ERROR "${call}: FRAME_SIZES takes a sheet or folder, a width and a height each time")
	endif()
	# Shallow folders first, sheets last: a later entry wins.
	set(ordered "")
	while(n GREATER 0)
		list(POP_FRONT entries path width height)
		math(EXPR n "${n} - 3")
		_tilewright_check_size("${call}: FRAME_SIZES of ${path}" "${width};${height}")
		cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${source}" NORMALIZE OUTPUT_VARIABLE full)
		set(depth 9999)
		if(full MATCHES "/$")
			string(REGEX REPLACE "[^/]" "" slashes "${full}")
			string(LENGTH "${slashes}" depth)
			math(EXPR depth "1000 + ${depth}")
		endif()
		list(APPEND ordered "${depth}\n${width}\n${height}\n${full}\n${path}")
	endwhile()
	list(SORT ordered)
	foreach(entry IN LISTS ordered)
		string(REGEX MATCH "^[0-9]+\n([0-9]+\n[0-9]+)\n([^\n]*)\n(.*)$" ignored "${entry}")
		set(size "${CMAKE_MATCH_1}")
		set(full "${CMAKE_MATCH_2}")
		set(path "${CMAKE_MATCH_3}")
		_tilewright_escape(match "${full}")
		if(NOT match MATCHES "/$")
			string(APPEND match "$")
		endif()
		set(named ${sheets})
		list(FILTER named INCLUDE REGEX "^${match}")
		if(NOT named)
			if(match MATCHES "/$")
				message(FATAL_ERROR "${call}: FRAME_SIZES names the folder ${path}, which holds none of its sheets")
			endif()
			if(IS_DIRECTORY "${full}")
				message(FATAL_ERROR "${call}: FRAME_SIZES names ${path}, a folder without the slash that "
					"makes a folder's entry: ${path}/")
			endif()
			message(FATAL_ERROR "${call}: FRAME_SIZES names ${path}, which is not one of its sheets")
		endif()
		list(TRANSFORM sized REPLACE "^[^/]*\n(${match})" "${size}\n\\1")
	endforeach()
	list(TRANSFORM sized REPLACE "\n/.*" "")
	set(${var} "${sized}" PARENT_SCOPE)
endfunction()

# The rules of target: one tilewright-batch run per folder of sprites, with
# -u, so that it writes just the sprites that need it. Its sheets and the
# sizes go in a list of its own, which the configure step writes only when
# it changes, and on which the run depends, so a changed size runs it again;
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
			COMMAND tilewright::tilewright-batch -u ${read}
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

function(tilewright_install_sprites target)
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;COMPONENT" "")
	set(call "tilewright_install_sprites(${target})")
	if(arg_UNPARSED_ARGUMENTS)
		list(JOIN arg_UNPARSED_ARGUMENTS " " unknown)
		message(FATAL_ERROR "${call}: unknown arguments: ${unknown}")
	endif()
	if(NOT TARGET ${target})
		message(FATAL_ERROR "${call}: there is no target ${target}")
	endif()
	get_target_property(outdir ${target} _TILEWRIGHT_OUTPUT_DIRECTORY)
	if(NOT outdir)
		message(FATAL_ERROR "${call}: ${target} is not a target of tilewright_add_sprites()")
	endif()
	if(NOT arg_DESTINATION)
		message(FATAL_ERROR "${call}: no DESTINATION given")
	endif()
	set(component "")
	if(DEFINED arg_COMPONENT)
		if(arg_COMPONENT STREQUAL "")
			message(FATAL_ERROR "${call}: COMPONENT needs a name")
		endif()
		set(component COMPONENT "${arg_COMPONENT}")
	endif()
	# One install() per folder of sprites, which keeps its path under the
	# output folder.
	get_target_property(sprites ${target} TILEWRIGHT_SPRITES)
	_tilewright_escape(prefix "${outdir}/")
	list(TRANSFORM sprites REPLACE "^${prefix}" "${arg_DESTINATION}/" OUTPUT_VARIABLE destinations)
	list(TRANSFORM destinations REPLACE "/[^/]*$" "")
	foreach(sprite destination IN ZIP_LISTS sprites destinations)
		list(APPEND "install ${destination}" "${sprite}")
	endforeach()
	list(REMOVE_DUPLICATES destinations)
	foreach(destination IN LISTS destinations)
		install(FILES ${install\ ${destination}} DESTINATION "${destination}" ${component})
	endforeach()
endfunction()
