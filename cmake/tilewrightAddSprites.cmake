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
# newer, whose frame size changed, or that are missing (tilewright-batch -u);
# every sprite of its folder when tilewright-batch is newer than the
# folder's last whole run, or there is no record of one.
# The sprites of sheets that are gone are removed by the next configure,
# which the build starts by itself, with the folders that leaves empty.
#
# tilewright_install_sprites(<target> DESTINATION <dir> [COMPONENT <name>])
#
# Installs every sprite of <target> under <dir>, at its path relative to the
# target's output folder: sprites/art/ui/icons.png.spr goes to
# <dir>/art/ui/icons.png.spr.
include_guard(GLOBAL)

include("${CMAKE_CURRENT_LIST_DIR}/tilewrightSheets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/tilewrightRules.cmake")

function(tilewright_add_sprites target)
	cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT_DIRECTORY;BASE_DIRECTORY;PATTERN;FRAME_SIZES_FILE"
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
			# In a build in the source tree, the folders searched would change
			# with every build, and every build would configure again.
			cmake_path(IS_PREFIX folder "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE holdsbuild)
			if(holdsbuild AND CMAKE_BINARY_DIR STREQUAL CMAKE_SOURCE_DIR)
				message(FATAL_ERROR "${call}: the folder \"${dir}\" holds the files of this build, which is in the "
					"source tree: build in a folder of its own, as with cmake -B build")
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

	set(filed "")
	if(DEFINED arg_FRAME_SIZES_FILE OR "FRAME_SIZES_FILE" IN_LIST arg_KEYWORDS_MISSING_VALUES)
		cmake_path(ABSOLUTE_PATH arg_FRAME_SIZES_FILE BASE_DIRECTORY "${source}" NORMALIZE OUTPUT_VARIABLE file)
		_tilewright_read_sizes("${call}" "${file}" "${arg_FRAME_SIZES_FILE}" filed)
	endif()
	set(near ${arg_BASE_DIRECTORY} ${arg_DIRECTORY})
	_tilewright_sizes("${call}" "${source}" "${sheets}" "${arg_FRAME_SIZE}" "${arg_FRAME_SIZES}" "${filed}" "${near}" sizes)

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
