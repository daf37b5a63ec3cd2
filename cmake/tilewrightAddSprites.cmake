# tilewright_add_sprites(<target>
#                        [SHEETS <sheet>...]
#                        [DIRECTORY <dir> [PATTERN <glob>]]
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
# DIRECTORY takes every file under the folder, at any depth, whose name
# matches PATTERN (default *.png), except hidden ones (a name that starts
# with a dot, or inside such a folder); the folder is relative to the current
# source folder, and is searched again at build time, so that an added or
# removed sheet reconfigures (CONFIGURE_DEPENDS). A sheet found under a
# folder outside the source folder gives <dir>/<its path under the folder>.spr.
# SHEETS and DIRECTORY can be given together.
#
# A sheet's frame size is its source file property TILEWRIGHT_FRAME_SIZE, a
# list "<width>;<height>", set in this folder before or after the call;
# otherwise FRAME_SIZE. ALL makes the target part of the default build.
#
# The target's property TILEWRIGHT_SPRITES lists the sprites' full paths as
# soon as the call returns. A sprite is rebuilt when its sheet, its frame size
# or the tool changes.
#
# tilewright_install_sprites(<target> DESTINATION <dir> [COMPONENT <name>])
#
# Installs every sprite of <target> under <dir>, at its path relative to the
# target's output folder, so that sheets of one name in different folders
# keep apart: sprites/art/ui/icons.png.spr goes to <dir>/art/ui/icons.png.spr.
include_guard(GLOBAL)

# The time goes in loops over the sheets, so these do as little as they can.
# Lists are built with list(TRANSFORM), or from pieces of a few hundred
# elements: appending to a list one element at a time copies the whole list
# each time, which for thousands of sheets costs more than all the rest.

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

function(tilewright_add_sprites target)
	cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT_DIRECTORY;DIRECTORY;PATTERN" "SHEETS;FRAME_SIZE")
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

	# Each sheet's full path, and its name: its path relative to the current
	# source folder, or what stands for it. Sheets named plainly, relative
	# or absolute inside the source folder, are done in one go; when some
	# are not, all are done one by one, gathered in short pieces.
	set(source "${CMAKE_CURRENT_SOURCE_DIR}")
	_tilewright_escape(insource "${source}/")
	set(odd ${arg_SHEETS})
	list(FILTER odd INCLUDE REGEX "(^|/)\\.\\.?(/|$)|//|/$")
	set(outside ${arg_SHEETS})
	list(FILTER outside INCLUDE REGEX "^/")
	list(FILTER outside EXCLUDE REGEX "^${insource}")
	if(NOT odd AND NOT outside)
		list(TRANSFORM arg_SHEETS REPLACE "^${insource}" "" OUTPUT_VARIABLE names)
		list(TRANSFORM names PREPEND "${source}/" OUTPUT_VARIABLE sheets)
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
			cmake_path(IS_PREFIX source "${path}" NORMALIZE inside)
			if(inside)
				cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${source}" OUTPUT_VARIABLE name)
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

	if(DEFINED arg_DIRECTORY)
		cmake_path(ABSOLUTE_PATH arg_DIRECTORY BASE_DIRECTORY "${source}" NORMALIZE OUTPUT_VARIABLE folder)
		string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
		if(NOT IS_DIRECTORY "${folder}")
			message(FATAL_ERROR "${call}: the folder ${arg_DIRECTORY} does not exist (looked for ${folder})")
		endif()
		if(NOT DEFINED arg_PATTERN)
			set(arg_PATTERN "*.png")
		elseif(arg_PATTERN STREQUAL "" OR arg_PATTERN MATCHES "/")
			message(FATAL_ERROR "${call}: PATTERN \"${arg_PATTERN}\" is not a file name pattern")
		endif()
		file(GLOB_RECURSE found RELATIVE "${folder}" LIST_DIRECTORIES false CONFIGURE_DEPENDS "${folder}/${arg_PATTERN}")
		list(FILTER found EXCLUDE REGEX "(^|/)\\.")
		if(NOT found)
			message(FATAL_ERROR "${call}: no sheet in ${arg_DIRECTORY} matches ${arg_PATTERN}")
		endif()
		list(TRANSFORM found PREPEND "${folder}/" OUTPUT_VARIABLE foundsheets)
		cmake_path(IS_PREFIX source "${folder}" NORMALIZE inside)
		if(inside AND NOT folder STREQUAL source)
			cmake_path(RELATIVE_PATH folder BASE_DIRECTORY "${source}" OUTPUT_VARIABLE under)
			list(TRANSFORM found PREPEND "${under}/")
		endif()
		list(APPEND sheets ${foundsheets})
		list(APPEND names ${found})
	endif()

	list(TRANSFORM names PREPEND "${outdir}/" OUTPUT_VARIABLE sprites)
	list(TRANSFORM sprites APPEND ".spr")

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

	set(all "")
	if(arg_ALL)
		set(all ALL)
	endif()
	add_custom_target(${target} ${all} DEPENDS ${sprites})
	set_target_properties(${target} PROPERTIES TILEWRIGHT_SPRITES "${sprites}" _TILEWRIGHT_SHEETS "${sheets}"
		_TILEWRIGHT_FRAME_SIZE "${arg_FRAME_SIZE}" _TILEWRIGHT_OUTPUT_DIRECTORY "${outdir}")
	# The commands are made at the end of this folder, so that a frame size
	# set on a sheet after this call counts too.
	cmake_language(EVAL CODE "cmake_language(DEFER CALL _tilewright_add_commands [[${target}]])")
endfunction()

# A regular expression that matches text as it is.
function(_tilewright_escape var text)
	string(REGEX REPLACE "([][.*+?^$()|\\])" "\\\\\\1" text "${text}")
	set(${var} "${text}" PARENT_SCOPE)
endfunction()

# The record of _tilewright_add_commands' variables, in now.
macro(_tilewright_record)
	list(TRANSFORM stamped PREPEND "stamped " OUTPUT_VARIABLE stamplines)
	list(TRANSFORM sprites PREPEND "sprite " OUTPUT_VARIABLE spritelines)
	list(JOIN stamplines "\n" stamplines)
	list(JOIN spritelines "\n" spritelines)
	set(now "${stamplines}\ndefault ${default}\n${ownlines}${spritelines}\n")
endmacro()

# _tilewright_add_commands' command for a sheet with a frame size of its
# own, size.
macro(_tilewright_own_command)
	_tilewright_check_size("${call}: TILEWRIGHT_FRAME_SIZE of ${sheet}" "${size}")
	list(JOIN size " " joined)
	set("own ${sprite}" "${joined}")
	string(APPEND piece ";${sprite}")
	string(APPEND linepiece "own ${joined} ${sprite}\n")
	math(EXPR inpiece "${inpiece} + 1")
	if(inpiece EQUAL 256)
		string(APPEND ownsprites "${piece}")
		string(APPEND ownlines "${linepiece}")
		set(piece "")
		set(linepiece "")
		set(inpiece 0)
	endif()
	add_custom_command(OUTPUT "${sprite}" ${mkdir}
		COMMAND tilewright::tilewright ${size} "${sheet}" "${sprite}"
		DEPENDS "${sheet}" ${stamp\ ${sprite}} tilewright::tilewright
		COMMENT "Writing sprite ${name}" VERBATIM)
endmacro()

# A sprite whose frame size changes must be made again. Ninja sees that its
# command changed while .ninja_log remembers the old one, and CMake's
# Makefiles remove the sprite while CMakeFiles/CMakeRuleHashes.txt does; a
# build folder reset with rm -rf CMakeCache.txt CMakeFiles has forgotten.
# So the sprite also depends on a file that is then newer than it: a stamp.
# Sprites of the default size share one, rewritten when the default
# changes. A sprite gets one of its own when its size changes otherwise, or
# when it is there but the record below does not know it, written then and
# depended on from then on. The sizes of the last configure are kept in one
# record, so a configure with nothing changed reads one file and writes
# none, and each sheet costs a property look-up and its command.
function(_tilewright_add_commands target)
	get_target_property(sheets ${target} _TILEWRIGHT_SHEETS)
	get_target_property(sprites ${target} TILEWRIGHT_SPRITES)
	get_target_property(default ${target} _TILEWRIGHT_FRAME_SIZE)
	get_target_property(outdir ${target} _TILEWRIGHT_OUTPUT_DIRECTORY)
	set(call "tilewright_add_sprites(${target})")
	set(stamps "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.tilewright")
	set(recordfile "${stamps}/sizes")
	set(defaultstamp "")
	if(default)
		set(defaultstamp "${stamps}/default.size")
	endif()

	set(then "")
	set(stamped "")
	if(EXISTS "${recordfile}")
		file(READ "${recordfile}" then)
		string(FIND "${then}" "\ndefault " at)
		if(at GREATER 0)
			string(SUBSTRING "${then}" 0 ${at} stamped)
			string(REPLACE "stamped " "" stamped "${stamped}")
			string(REPLACE "\n" ";" stamped "${stamped}")
		endif()
	endif()
	foreach(sprite IN LISTS stamped)
		string(MD5 key "${sprite}")
		set("stamp ${sprite}" "${stamps}/${key}.size")
	endforeach()

	_tilewright_escape(bin "${CMAKE_CURRENT_BINARY_DIR}/")
	list(TRANSFORM sprites REPLACE "^${bin}" "" OUTPUT_VARIABLE shown)
	list(TRANSFORM sprites REPLACE "/[^/]*$" "" OUTPUT_VARIABLE folders)
	if(NOT default)
		foreach(sheet IN LISTS sheets)
			get_source_file_property(size "${sheet}" TILEWRIGHT_FRAME_SIZE)
			if(size STREQUAL "NOTFOUND")
				message(FATAL_ERROR "${call}: the sheet ${sheet} has no frame size: "
					"give FRAME_SIZE or set its TILEWRIGHT_FRAME_SIZE")
			endif()
		endforeach()
	endif()
	# The sheets with a size of their own are gathered in short pieces: a
	# variable "own <sprite>" each, and their sprites and record lines.
	set(ownsprites "")
	set(ownlines "")
	set(piece "")
	set(linepiece "")
	set(inpiece 0)
	# One loop per kind of generator, with as little as can be in it: this
	# is where the time goes. Ninja makes an output's folder itself; make
	# needs to be told.
	set(mkdir "")
	if(CMAKE_GENERATOR MATCHES "Ninja")
		foreach(sheet sprite name IN ZIP_LISTS sheets sprites shown)
			get_source_file_property(size "${sheet}" TILEWRIGHT_FRAME_SIZE)
			if(size STREQUAL "NOTFOUND")
				add_custom_command(OUTPUT "${sprite}"
					COMMAND tilewright::tilewright ${default} "${sheet}" "${sprite}"
					DEPENDS "${sheet}" ${defaultstamp} ${stamp\ ${sprite}} tilewright::tilewright
					COMMENT "Writing sprite ${name}" VERBATIM)
			else()
				_tilewright_own_command()
			endif()
		endforeach()
	else()
		foreach(sheet sprite name folder IN ZIP_LISTS sheets sprites shown folders)
			get_source_file_property(size "${sheet}" TILEWRIGHT_FRAME_SIZE)
			if(size STREQUAL "NOTFOUND")
				add_custom_command(OUTPUT "${sprite}"
					COMMAND mkdir -p "${folder}"
					COMMAND tilewright::tilewright ${default} "${sheet}" "${sprite}"
					DEPENDS "${sheet}" ${defaultstamp} ${stamp\ ${sprite}} tilewright::tilewright
					COMMENT "Writing sprite ${name}" VERBATIM)
			else()
				set(mkdir COMMAND mkdir -p "${folder}")
				_tilewright_own_command()
			endif()
		endforeach()
	endif()
	string(APPEND ownsprites "${piece}")
	string(APPEND ownlines "${linepiece}")
	list(JOIN default " " default)

	# The record: the sprites with a stamp of their own, the default size,
	# the sprites with a size of their own, then every sprite, a line each.
	_tilewright_record()
	if(default AND NOT EXISTS "${defaultstamp}")
		file(WRITE "${defaultstamp}" "${default}\n")
	endif()
	if(now STREQUAL then)
		return()
	endif()
	if(default AND NOT then MATCHES "\ndefault ${default}\n|^default ${default}\n")
		file(WRITE "${defaultstamp}" "${default}\n")
	endif()
	# A fresh build folder has no sprite to make again.
	if(EXISTS "${outdir}")
		set(thendefault "")
		if(then MATCHES "(^|\n)default ([^\n]*)")
			set(thendefault "${CMAKE_MATCH_2}")
		endif()
		string(REGEX MATCHALL "\nown [^\n]*" thenown "${then}")
		string(REGEX MATCHALL "\nsprite [^\n]*" was "${then}")
		list(TRANSFORM was REPLACE "^\nsprite " "")
		# A sprite that the record does not know may be there already, from a
		# sheet that went and came back, or from a build before the record:
		# its size is unknown.
		set(new ${sprites})
		if(was)
			list(REMOVE_ITEM new ${was})
		endif()
		set(changed "")
		foreach(sprite IN LISTS new)
			if(EXISTS "${sprite}")
				list(APPEND changed "${sprite}")
			endif()
		endforeach()
		# The sprites that had or have a size of their own, and are still
		# there: which of them changed size.
		foreach(line IN LISTS thenown)
			if(line MATCHES "^\nown ([^ ]+ [^ ]+) (.*)$")
				set("then ${CMAKE_MATCH_2}" "${CMAKE_MATCH_1}")
				list(APPEND ownsprites "${CMAKE_MATCH_2}")
			endif()
		endforeach()
		list(REMOVE_DUPLICATES ownsprites)
		set(gone ${ownsprites})
		list(REMOVE_ITEM gone ${sprites} ${new})
		list(REMOVE_ITEM ownsprites ${gone} ${new})
		foreach(sprite IN LISTS ownsprites)
			set(size "${default}")
			if(DEFINED "own ${sprite}")
				set(size "${own\ ${sprite}}")
			endif()
			set(thensize "${thendefault}")
			if(DEFINED "then ${sprite}")
				set(thensize "${then\ ${sprite}}")
			endif()
			if(NOT size STREQUAL thensize)
				list(APPEND changed "${sprite}")
			endif()
		endforeach()
		foreach(sprite IN LISTS changed)
			string(MD5 key "${sprite}")
			if(NOT DEFINED "stamp ${sprite}")
				add_custom_command(OUTPUT "${sprite}" APPEND DEPENDS "${stamps}/${key}.size")
			endif()
			file(WRITE "${stamps}/${key}.size" "")
		endforeach()
		list(APPEND stamped ${changed})
		list(REMOVE_DUPLICATES stamped)
		_tilewright_record()
	endif()
	file(WRITE "${recordfile}" "${now}")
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
	# One install() per run of sprites in one folder, which keeps its path
	# under the output folder; a few hundred files at most to a call.
	get_target_property(sprites ${target} TILEWRIGHT_SPRITES)
	_tilewright_escape(prefix "${outdir}/")
	list(TRANSFORM sprites REPLACE "^${prefix}" "/" OUTPUT_VARIABLE folders)
	list(TRANSFORM folders REPLACE "/[^/]*$" "")
	list(TRANSFORM folders REPLACE "^/" "")
	set(run "")
	set(runfolder "")
	set(inrun 0)
	foreach(sprite folder IN ZIP_LISTS sprites folders)
		if(inrun GREATER 0 AND (NOT folder STREQUAL runfolder OR inrun EQUAL 256))
			_tilewright_install_run()
		endif()
		set(runfolder "${folder}")
		string(APPEND run ";${sprite}")
		math(EXPR inrun "${inrun} + 1")
	endforeach()
	_tilewright_install_run()
endfunction()

macro(_tilewright_install_run)
	set(destination "${arg_DESTINATION}")
	if(NOT runfolder STREQUAL "")
		string(APPEND destination "/${runfolder}")
	endif()
	install(FILES ${run} DESTINATION "${destination}" ${component})
	set(run "")
	set(inrun 0)
endmacro()
