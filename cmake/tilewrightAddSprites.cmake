# tilewright_add_sprites(<target>
#                        SHEETS <sheet>...
#                        [FRAME_SIZE <width> <height>]
#                        [OUTPUT_DIRECTORY <dir>]
#                        [ALL])
#
# Adds the custom target <target>, which builds one sprite per sheet with
# tilewright::tilewright. A sheet gives <dir>/<its path relative to the
# current source folder>.spr, as the tool's own default naming does: with the
# default <dir>, ${CMAKE_CURRENT_BINARY_DIR}/sprites, art/ui/icons.png gives
# sprites/art/ui/icons.png.spr. A sheet outside the source folder gives
# <dir>/<its file name>.spr.
#
# A sheet's frame size is its source file property TILEWRIGHT_FRAME_SIZE, a
# list "<width>;<height>", set in this folder before or after the call;
# otherwise FRAME_SIZE. ALL makes the target part of the default build.
#
# The target's property TILEWRIGHT_SPRITES lists the sprites' full paths as
# soon as the call returns. A sprite is rebuilt when its sheet, its frame size
# or the tool changes.
include_guard(GLOBAL)

# Fails the configure step unless size is two digit strings that fit the
# header's signed 32-bit fields.
function(_tilewright_check_size what size)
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
endfunction()

function(tilewright_add_sprites target)
	cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT_DIRECTORY" "SHEETS;FRAME_SIZE")
	set(call "tilewright_add_sprites(${target})")
	if(arg_UNPARSED_ARGUMENTS)
		list(JOIN arg_UNPARSED_ARGUMENTS " " unknown)
		message(FATAL_ERROR "${call}: unknown arguments: ${unknown}")
	endif()
	if(NOT arg_SHEETS)
		message(FATAL_ERROR "${call}: no SHEETS given")
	endif()
	if(DEFINED arg_FRAME_SIZE OR "FRAME_SIZE" IN_LIST arg_KEYWORDS_MISSING_VALUES)
		_tilewright_check_size("${call}" "${arg_FRAME_SIZE}")
	endif()
	if(NOT arg_OUTPUT_DIRECTORY)
		set(arg_OUTPUT_DIRECTORY sprites)
	endif()
	cmake_path(ABSOLUTE_PATH arg_OUTPUT_DIRECTORY BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)

	# Sprites made by every call in this folder, to catch two sheets that
	# would write one sprite.
	get_property(made DIRECTORY PROPERTY _TILEWRIGHT_SPRITES)
	get_property(madefrom DIRECTORY PROPERTY _TILEWRIGHT_SHEETS)
	set(sheets "")
	set(sprites "")
	foreach(sheet IN LISTS arg_SHEETS)
		cmake_path(ABSOLUTE_PATH sheet BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE path)
		if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
			message(FATAL_ERROR "${call}: the sheet ${sheet} does not exist (looked for ${path})")
		endif()
		cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR "${path}" NORMALIZE inside)
		if(inside)
			cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE name)
		else()
			cmake_path(GET path FILENAME name)
		endif()
		set(sprite "${arg_OUTPUT_DIRECTORY}/${name}.spr")
		list(FIND made "${sprite}" at)
		if(at GREATER_EQUAL 0)
			list(GET madefrom ${at} other)
			message(FATAL_ERROR "${call}: the sheets ${other} and ${path} would both give ${sprite}")
		endif()
		list(APPEND made "${sprite}")
		list(APPEND madefrom "${path}")
		list(APPEND sheets "${path}")
		list(APPEND sprites "${sprite}")
	endforeach()
	set_property(DIRECTORY PROPERTY _TILEWRIGHT_SPRITES "${made}")
	set_property(DIRECTORY PROPERTY _TILEWRIGHT_SHEETS "${madefrom}")

	set(all "")
	if(arg_ALL)
		set(all ALL)
	endif()
	add_custom_target(${target} ${all} DEPENDS ${sprites})
	set_target_properties(${target} PROPERTIES TILEWRIGHT_SPRITES "${sprites}" _TILEWRIGHT_SHEETS "${sheets}"
		_TILEWRIGHT_FRAME_SIZE "${arg_FRAME_SIZE}")
	# The commands are made at the end of this folder, so that a frame size
	# set on a sheet after this call counts too.
	cmake_language(EVAL CODE "cmake_language(DEFER CALL _tilewright_add_commands [[${target}]])")
endfunction()

function(_tilewright_add_commands target)
	get_target_property(sheets ${target} _TILEWRIGHT_SHEETS)
	get_target_property(sprites ${target} TILEWRIGHT_SPRITES)
	get_target_property(default ${target} _TILEWRIGHT_FRAME_SIZE)
	foreach(sheet sprite IN ZIP_LISTS sheets sprites)
		get_source_file_property(size "${sheet}" TILEWRIGHT_FRAME_SIZE)
		if(size STREQUAL "NOTFOUND")
			if(NOT default)
				message(FATAL_ERROR "tilewright_add_sprites(${target}): the sheet ${sheet} has no frame size: "
					"give FRAME_SIZE or set its TILEWRIGHT_FRAME_SIZE")
			endif()
			set(size "${default}")
		endif()
		_tilewright_check_size("tilewright_add_sprites(${target}): TILEWRIGHT_FRAME_SIZE of ${sheet}" "${size}")
		list(GET size 0 width)
		list(GET size 1 height)
		# make does not notice a changed command line, so the frame size is a
		# file that the sprite depends on, rewritten only when it changes.
		cmake_path(RELATIVE_PATH sprite BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" OUTPUT_VARIABLE shown)
		string(MD5 key "${sprite}")
		set(stamp "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.tilewright/${key}.size")
		file(CONFIGURE OUTPUT "${stamp}" CONTENT "${width} ${height}\n")
		# Ninja makes an output's folder itself; make needs to be told.
		set(mkdir "")
		if(NOT CMAKE_GENERATOR MATCHES "Ninja")
			cmake_path(GET sprite PARENT_PATH folder)
			set(mkdir COMMAND mkdir -p "${folder}")
		endif()
		add_custom_command(OUTPUT "${sprite}"
			${mkdir}
			COMMAND tilewright::tilewright ${width} ${height} "${sheet}" "${sprite}"
			DEPENDS "${sheet}" "${stamp}" tilewright::tilewright
			COMMENT "Writing sprite ${shown}"
			VERBATIM)
	endforeach()
endfunction()
