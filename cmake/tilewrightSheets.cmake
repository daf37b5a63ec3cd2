#[=======================================================================[.rst:
tilewrightSheets
----------------

The helpers of ``tilewright_add_sprites()`` (tilewrightAddSprites.cmake) that
find its sheets and check them: their sizes, from the call and from a
frame-size file, their names, and the folders searched for them. Nothing
here is for a game to call.
#]=======================================================================]
include_guard(GLOBAL)
cmake_policy(PUSH)
cmake_policy(VERSION 3.20...3.25)

# The time goes in loops over the sheets, so these do as little as they can:
# lists are built with list(TRANSFORM) and list(FILTER) wherever a loop would
# otherwise append one element at a time, which copies the list each time.

# Fails the configure step unless size is two digit strings that fit the
# header's signed 32-bit fields. A size already found good is not checked
# again: thousands of sheets share a few sizes.
function(_tilewright_check_size what size)
	string(MD5 key "${size}")
	get_property(good GLOBAL PROPERTY _TILEWRIGHT_GOOD_SIZE_${key})
	if(good)
		return()
	endif()
	list(LENGTH size n)
	if(NOT n EQUAL 2)
		message(FATAL_ERROR "${what}: the frame size \"${size}\" is not a width and a height")
	endif()
	foreach(v IN LISTS size)
		_tilewright_field_problem(problem "${v}")
		if(problem STREQUAL "digits")
			message(FATAL_ERROR "${what}: the frame size \"${size}\" is not two digit strings")
		elseif(problem STREQUAL "range")
			message(FATAL_ERROR "${what}: the frame size ${v} is above 2147483647")
		endif()
	endforeach()
	set_property(GLOBAL PROPERTY _TILEWRIGHT_GOOD_SIZE_${key} TRUE)
endfunction()

# A regular expression that matches text as it is.
function(_tilewright_escape var text)
	string(REGEX REPLACE "([][.*+?^$()|\\])" "\\\\\\1" text "${text}")
	set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Notes the sprites of a call, with their sheets, in global lists of every
# call's, and stops the configure step, as call, when a sprite is in them
# already or twice among sprites. The lists are searched one sprite at a
# time only when there is such a sprite.
function(_tilewright_register call sheets sprites)
	get_property(allsprites GLOBAL PROPERTY _TILEWRIGHT_ALL_SPRITES)
	get_property(allsheets GLOBAL PROPERTY _TILEWRIGHT_ALL_SHEETS)
	set(both ${allsprites} ${sprites})
	list(LENGTH both count)
	list(REMOVE_DUPLICATES both)
	list(LENGTH both unique)
	if(NOT count EQUAL unique)
		foreach(sheet sprite IN ZIP_LISTS sheets sprites)
			list(FIND allsprites "${sprite}" at)
			if(at GREATER -1)
				list(GET allsheets ${at} other)
				if(other STREQUAL sheet)
					message(FATAL_ERROR "${call}: the sheet ${sheet} is given twice")
				endif()
				message(FATAL_ERROR "${call}: the sheets ${other} and ${sheet} would both give ${sprite}")
			endif()
			list(APPEND allsprites "${sprite}")
			list(APPEND allsheets "${sheet}")
		endforeach()
	endif()
	set_property(GLOBAL APPEND PROPERTY _TILEWRIGHT_ALL_SPRITES ${sprites})
	set_property(GLOBAL APPEND PROPERTY _TILEWRIGHT_ALL_SHEETS ${sheets})
endfunction()

# Stops the configure step, as call, when a path of paths holds a character
# that CMake, the generator or the sprite list cannot carry. A glob splits a
# name with a ';' in two, the second part of which is not a full path.
function(_tilewright_check_names call paths)
	string(REGEX MATCH "(^|;)([^;]*;[^/][^;]*)" split "${paths}")
	if(split)
		message(FATAL_ERROR "${call}: the sheet ${CMAKE_MATCH_2} has a ';' in its name, which CMake cannot handle")
	endif()
	# Make reads a name that ends in ')' after a '(' as a member of an
	# archive, and finds no rule for it. Only a sheet can end so: a sprite
	# ends in .spr, and the runs depend on links to their folders.
	if(CMAKE_GENERATOR MATCHES "Makefiles")
		set(members ${paths})
		list(FILTER members INCLUDE REGEX "[(].*[)]$")
		if(members)
			list(GET members 0 path)
			message(FATAL_ERROR "${call}: ${path} ends in ')' after a '(', which Unix Makefiles reads as a member "
				"of an archive")
		endif()
	endif()
	# CMake refuses #, < and > in a rule's files, and \ is a separator to it;
	# the sprite list ends its fields with a newline, and refuses a carriage
	# return anywhere but before one; both generators take | and tab apart
	# (Ninja stops at a carriage return too), and $( for a variable; make
	# also takes : apart.
	set(bad "[#<>|\\\n\r\t]|[$][(]")
	if(CMAKE_GENERATOR MATCHES "Makefiles")
		set(bad "[#<>|\\\n\r\t:]|[$][(]")
	endif()
	_tilewright_refuse_names("${call}" "${paths}" "${bad}")
endfunction()

# Stops the configure step, as call, when a folder of folders, the ones
# searched, holds a character that Ninja cannot read in its own file, where
# the configure step depends on every folder searched, whether it holds a
# sheet or not: a newline or a carriage return ends its line there, and a
# '|' starts the next kind of input. Unix Makefiles writes them into a CMake
# script between quotes, which holds them.
function(_tilewright_check_folders call folders)
	if(CMAKE_GENERATOR MATCHES "Ninja")
		_tilewright_refuse_names("${call}" "${folders}" "[\n\r|]")
	endif()
endfunction()

# Stops the configure step, as call, at the first path of paths that
# matches the regular expression bad, naming the path and what matched.
function(_tilewright_refuse_names call paths bad)
	list(FILTER paths INCLUDE REGEX "${bad}")
	if(paths)
		list(GET paths 0 path)
		string(REGEX MATCH "${bad}" what "${path}")
		string(REPLACE "\n" "a newline" what "${what}")
		string(REPLACE "\r" "a carriage return" what "${what}")
		string(REPLACE "\t" "a tab" what "${what}")
		# A carriage return as it is would send the terminal back to the
		# start of the line, over the start of the message.
		string(REPLACE "\r" "\\r" path "${path}")
		message(FATAL_ERROR "${call}: ${path} has '${what}' in its name, which ${CMAKE_GENERATOR} cannot handle")
	endif()
endfunction()

# The files under folder whose names match a glob of patterns, as full
# paths, each once, in found,
# and the folders searched, in searched; a folder whose name CMake cannot
# carry stops the configure step, as call. Real folders first, then the links
# to folders, each unless it leads to a folder searched already or to an
# ancestor of one; hidden names and a build folder inside the source tree
# are left out.
function(_tilewright_search call folder patterns found searched)
	set(files "")
	set(folders "")
	set(reals "")
	set(links "")
	set(todo "${folder}")
	# The build folder when it is inside the source tree, not the tree itself.
	file(REAL_PATH "${CMAKE_BINARY_DIR}" build)
	file(REAL_PATH "${CMAKE_SOURCE_DIR}" top)
	if(build STREQUAL top)
		set(build "")
	endif()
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
		list(TRANSFORM patterns PREPEND "${dir}/" OUTPUT_VARIABLE globs)
		file(GLOB matched LIST_DIRECTORIES false ${globs})
		file(GLOB entries LIST_DIRECTORIES true "${dir}/*")
		# A name with a ';' comes out of the glob as two elements, side by
		# side, the second of which is not a full path; the list sorted, as
		# later, would part them.
		if(matched MATCHES "(^|;)([^;]*;[^/][^;]*)")
			message(FATAL_ERROR "${call}: the sheet ${CMAKE_MATCH_2} has a ';' in its name, which CMake cannot handle")
		endif()
		if(entries MATCHES "(^|;)([^;]*;[^/][^;]*)")
			if(IS_DIRECTORY "${CMAKE_MATCH_2}")
				message(FATAL_ERROR "${call}: the folder ${CMAKE_MATCH_2} has a ';' in its name, which CMake cannot handle")
			endif()
		endif()
		_tilewright_check_brackets("${call}" "${dir}" "${entries}")
		list(REMOVE_DUPLICATES matched)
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

# Stops the configure step, as call, when a name in entries, the glob of
# folder's files and folders, holds a '[' or a ']' without its pair. CMake
# reads a '[' in a list as opening a bracket, in which a ';' separates
# nothing, until its ']': such a name joins the names after it into one,
# and a folder among them would be left out without a word. The names are
# parted at each ';' that starts another path under folder.
function(_tilewright_check_brackets call folder entries)
	if(NOT entries MATCHES "[][]")
		return()
	endif()
	string(REPLACE ";${folder}/" "\n${folder}/" text "${entries}")
	while(NOT text STREQUAL "")
		string(FIND "${text}" "\n" at)
		if(at EQUAL -1)
			set(name "${text}")
			set(text "")
		else()
			string(SUBSTRING "${text}" 0 ${at} name)
			math(EXPR at "${at} + 1")
			string(SUBSTRING "${text}" ${at} -1 text)
		endif()
		string(REGEX REPLACE "[^[]" "" opens "${name}")
		string(REGEX REPLACE "[^]]" "" closes "${name}")
		string(LENGTH "${opens}" opened)
		string(LENGTH "${closes}" closed)
		if(NOT opened EQUAL closed)
			message(FATAL_ERROR "${call}: ${name} has a '[' or ']' without its pair in its name, which CMake cannot handle")
		endif()
	endwhile()
endfunction()

# Makes the configure step depend on each of paths. Unix Makefiles writes
# them into a CMake script of its own between plain quotes, as they are: a
# '"' in one ends the string there, and a '${' or '$ENV{' (or '$CACHE{')
# reads a variable; the path is never found, and every build configures
# again. Under make such a path, one with a '"' or any '$', is given as a
# link to it, tilewright-state/depends/<MD5 of the path>, whose time is the
# path's.
function(_tilewright_configure_depends paths)
	if(CMAKE_GENERATOR MATCHES "Makefiles" AND paths MATCHES "[\"$]")
		set(quoted ${paths})
		list(FILTER quoted INCLUDE REGEX "[\"$]")
		list(FILTER paths EXCLUDE REGEX "[\"$]")
		set(links "${CMAKE_BINARY_DIR}/tilewright-state/depends")
		file(MAKE_DIRECTORY "${links}")
		foreach(path IN LISTS quoted)
			string(MD5 key "${path}")
			file(CREATE_LINK "${path}" "${links}/${key}" SYMBOLIC)
			list(APPEND paths "${links}/${key}")
			set_property(GLOBAL APPEND PROPERTY _TILEWRIGHT_DEPENDS_KEYS "${key}")
		endforeach()
	endif()
	set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${paths})
endfunction()

# The entries of the frame-size file file, shown as shown, in var: each
# "<width>\n<height>\n<full path>\n<file>:<line>\n<path as written>". A line
# is a path, a width and a height, separated by blanks; the last two fields
# are the sizes and the rest, trimmed, is the path, relative to the file's
# folder, a folder's ending in a slash. A '#' starts a comment, and blank
# lines are skipped. A line that is not so stops the configure step naming
# the file and the line.
function(_tilewright_read_sizes call file shown var)
	if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
		message(FATAL_ERROR "${call}: the frame-size file ${shown} does not exist (looked for ${file})")
	endif()
	file(READ "${file}" text)
	cmake_path(GET file PARENT_PATH dir)
	cmake_path(GET shown PARENT_PATH showndir)
	if(showndir STREQUAL "")
		set(showndir ".")
	endif()
	# The lines become a list: a ';' would split one, and brackets would
	# join several, so those are kept out of it.
	if(text MATCHES ";")
		string(FIND "${text}" ";" at)
		string(SUBSTRING "${text}" 0 ${at} before)
		string(REGEX MATCHALL "\n" newlines "${before}")
		list(LENGTH newlines line)
		math(EXPR line "${line} + 1")
		message(FATAL_ERROR "${call}: ${shown}:${line}: a path with a ';' in it, which CMake cannot handle")
	endif()
	string(ASCII 1 open)
	string(ASCII 2 close)
	string(REPLACE "[" "${open}" text "${text}")
	string(REPLACE "]" "${close}" text "${text}")
	string(REPLACE "\n" ";" lines "${text}")
	set(entries "")
	set(line 0)
	foreach(text IN LISTS lines)
		math(EXPR line "${line} + 1")
		string(REGEX REPLACE "#.*" "" text "${text}")
		string(REGEX REPLACE "^[ \t]+|[ \t]+$" "" text "${text}")
		if(text STREQUAL "")
			continue()
		endif()
		set(at "${call}: ${shown}:${line}")
		if(NOT text MATCHES "^(.*[^ \t])[ \t]+([^ \t]+)[ \t]+([^ \t]+)$")
			string(REPLACE "${open}" "[" text "${text}")
			string(REPLACE "${close}" "]" text "${text}")
			message(FATAL_ERROR "${at}: '${text}' is not a path, a width and a height")
		endif()
		set(path "${CMAKE_MATCH_1}")
		set(width "${CMAKE_MATCH_2}")
		set(height "${CMAKE_MATCH_3}")
		string(REPLACE "${open}" "[" path "${path}")
		string(REPLACE "${close}" "]" path "${path}")
		foreach(what IN ITEMS width height)
			_tilewright_check_field("${at}: frame ${what}" "${${what}}")
		endforeach()
		cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE full)
		list(APPEND entries "${width}\n${height}\n${full}\n${shown}:${line}\n${path}\n${showndir}")
	endforeach()
	_tilewright_configure_depends("${file}")
	set(${var} "${entries}" PARENT_SCOPE)
endfunction()

# Fails the configure step, as what, unless value is a frame size: digits,
# at most 2147483647.
function(_tilewright_check_field what value)
	_tilewright_field_problem(problem "${value}")
	if(problem STREQUAL "digits")
		message(FATAL_ERROR "${what} '${value}' is not a number")
	elseif(problem STREQUAL "range")
		message(FATAL_ERROR "${what} '${value}' is out of range (largest is 2147483647)")
	endif()
endfunction()

# What is wrong with value as one field of a frame size, in var: empty when
# it is digits worth at most 2147483647, "digits" when it is not all digits,
# "range" when it is larger. Leading zeros are allowed, as the programs
# allow them.
function(_tilewright_field_problem var value)
	if(NOT value MATCHES "^[0-9]+$")
		set(${var} digits PARENT_SCOPE)
		return()
	endif()
	string(REGEX REPLACE "^0+(.)" "\\1" digits "${value}")
	string(LENGTH "${digits}" len)
	if(len GREATER 10 OR (len EQUAL 10 AND digits STRGREATER "2147483647"))
		set(${var} range PARENT_SCOPE)
	else()
		set(${var} "" PARENT_SCOPE)
	endif()
endfunction()

# The frame size of each sheet of sheets, "<width>\n<height>" or empty when
# it has none, in var: the entries of FRAME_SIZES (entries, relative to
# source) and of the frame-size file (filed, as _tilewright_read_sizes gives
# them) as one table over the default, the deeper folders' over the
# shallower ones', a sheet's own over its folders', and FRAME_SIZES' over
# the file's for the same path. An entry that names none of the sheets stops
# the configure step; one of FRAME_SIZES that names a sheet found under
# one of the folders of near (BASE_DIRECTORY and DIRECTORY, relative to
# source) says which it probably meant. Each sheet's entry is
# "<size>\n<sheet>" while the entries are applied.
function(_tilewright_sizes call source sheets default entries filed near var)
	list(JOIN default "\n" default)
	list(TRANSFORM sheets PREPEND "${default}\n" OUTPUT_VARIABLE sized)
	list(LENGTH entries n)
	math(EXPR rest "${n} % 3")
	if(NOT rest EQUAL 0)
		message(FATAL_ERROR "${call}: FRAME_SIZES takes a sheet or folder, a width and a height each time")
	endif()
	# Each entry as "<width>\n<height>\n<full path>\n<where>\n<path>\n<folder>",
	# where is empty for FRAME_SIZES, and folder is the file's for the file.
	set(given "")
	set(fulls "")
	while(n GREATER 0)
		list(POP_FRONT entries path width height)
		math(EXPR n "${n} - 3")
		_tilewright_check_size("${call}: FRAME_SIZES of ${path}" "${width};${height}")
		cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${source}" NORMALIZE OUTPUT_VARIABLE full)
		list(APPEND given "${width}\n${height}\n${full}\n\n${path}\n")
		list(APPEND fulls "${full}")
	endwhile()
	set(filedfulls "")
	set(filedwheres "")
	foreach(entry IN LISTS filed)
		string(REGEX MATCH "^[^\n]*\n[^\n]*\n([^\n]*)\n([^\n]*)\n([^\n]*)\n" ignored "${entry}")
		set(full "${CMAKE_MATCH_1}")
		set(where "${CMAKE_MATCH_2}")
		set(path "${CMAKE_MATCH_3}")
		list(FIND filedfulls "${full}" other)
		if(other GREATER -1)
			list(GET filedwheres ${other} other)
			string(REGEX REPLACE "^.*:" "" other "${other}")
			message(FATAL_ERROR "${call}: ${where}: '${path}' has a size already, on line ${other}")
		endif()
		list(APPEND filedfulls "${full}")
		list(APPEND filedwheres "${where}")
		if(NOT full IN_LIST fulls)
			list(APPEND given "${entry}")
		endif()
	endforeach()
	# Shallow folders first, sheets last: a later entry wins.
	set(ordered "")
	foreach(entry IN LISTS given)
		string(REGEX MATCH "^[^\n]*\n[^\n]*\n([^\n]*)\n" ignored "${entry}")
		set(full "${CMAKE_MATCH_1}")
		set(depth 9999)
		if(full MATCHES "/$")
			string(REGEX REPLACE "[^/]" "" slashes "${full}")
			string(LENGTH "${slashes}" depth)
			math(EXPR depth "1000 + ${depth}")
		endif()
		list(APPEND ordered "${depth}\n${entry}")
	endforeach()
	list(SORT ordered)
	foreach(entry IN LISTS ordered)
		string(REGEX MATCH "^[0-9]+\n([0-9]+\n[0-9]+)\n([^\n]*)\n([^\n]*)\n([^\n]*)\n(.*)$" ignored "${entry}")
		set(size "${CMAKE_MATCH_1}")
		set(full "${CMAKE_MATCH_2}")
		set(where "${CMAKE_MATCH_3}")
		set(path "${CMAKE_MATCH_4}")
		set(folder "${CMAKE_MATCH_5}")
		_tilewright_escape(match "${full}")
		if(NOT match MATCHES "/$")
			string(APPEND match "$")
		endif()
		set(named ${sheets})
		list(FILTER named INCLUDE REGEX "^${match}")
		if(named)
			list(TRANSFORM sized REPLACE "^[^/]*\n(${match})" "${size}\n\\1")
			continue()
		endif()
		set(slash "")
		if(NOT match MATCHES "/$" AND IS_DIRECTORY "${full}")
			set(slash ", a folder without the slash that makes a folder's entry: ${path}/")
		endif()
		if(NOT where STREQUAL "")
			message(FATAL_ERROR "${call}: ${where}: '${path}' names no sheet under ${folder}${slash}")
		endif()
		if(slash)
			message(FATAL_ERROR "${call}: FRAME_SIZES names ${path}${slash}")
		endif()
		if(match MATCHES "/$")
			message(FATAL_ERROR "${call}: FRAME_SIZES names the folder ${path}, which holds none of its sheets")
		endif()
		# The same path under one of the folders searched, or the base
		# folder, names a sheet: the one meant, most likely.
		set(meant "")
		foreach(dir IN LISTS near)
			cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${source}" NORMALIZE OUTPUT_VARIABLE under)
			cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${under}" NORMALIZE OUTPUT_VARIABLE there)
			if(there IN_LIST sheets)
				cmake_path(RELATIVE_PATH there BASE_DIRECTORY "${source}" OUTPUT_VARIABLE meant)
				set(meant ": did you mean '${meant}'?")
				break()
			endif()
		endforeach()
		message(FATAL_ERROR "${call}: FRAME_SIZES names ${path}, which is not one of its sheets${meant}")
	endforeach()
	list(TRANSFORM sized REPLACE "\n/.*" "")
	set(${var} "${sized}" PARENT_SCOPE)
endfunction()

cmake_policy(POP)
