# The helpers of tilewright_add_sprites() that find its sheets and check
# them: their sizes, their names, and the folders searched for them.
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
# ancestor of one; hidden names and a build folder inside the source tree
# are left out.
function(_tilewright_search call folder pattern found searched)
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
		file(GLOB matched LIST_DIRECTORIES false "${dir}/${pattern}")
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
