#[=======================================================================[.rst:
tilewrightAddSprites
--------------------

The functions of tilewright's CMake package, which ``find_package(tilewright)``
gives, and which tilewright's own ``CMakeLists.txt`` gives a game that adds
it with ``add_subdirectory()``. docs/cmake.md is the full reference.

.. command:: tilewright_add_sprites

  ::

    tilewright_add_sprites(<target>
                           [SHEETS <sheet>...]
                           [DIRECTORY <dir>... [PATTERN <glob>...]]
                           [FRAME_SIZE <width> <height>]
                           [FRAME_SIZES <sheet or folder/> <width> <height>...]
                           [FRAME_SIZES_FILE <file>]
                           [BASE_DIRECTORY <dir>]
                           [OUTPUT_DIRECTORY <dir>]
                           [ALL])

  Adds the custom target ``<target>``, which builds one sprite per sheet with
  ``tilewright::tilewright-batch``, one run per folder of sprites.

  ``SHEETS``
    Sheets named one by one, relative to the current source folder.

  ``DIRECTORY``
    Folders, relative to the current source folder, whose files at any depth
    that match a ``PATTERN`` are sheets, but for hidden ones (a name that
    starts with a dot, or inside such a folder) and the build folder. A link
    to a folder is followed unless it leads to a folder searched already or
    to an ancestor of one. The configure step depends on the folders, so
    adding, removing or renaming a file in one configures again.

  ``PATTERN``
    The globs a sheet's file name matches, any of them (``*.png *.PNG``);
    ``*.png`` by default.

  ``FRAME_SIZE``
    The frame size of a sheet that has none of its own.

  ``FRAME_SIZES``
    A size for a sheet, or for every sheet under a folder (a path that ends
    in a slash), relative to the current source folder.

  ``FRAME_SIZES_FILE``
    A file of such sizes, a line each (``<path> <width> <height>``, ``#``
    comments), its paths relative to its own folder. ``FRAME_SIZES`` wins
    over it for the same path; otherwise the two are one table. Editing it
    configures again.

  ``BASE_DIRECTORY``
    The folder under which every sheet must be, and from which its sprite is
    named.

  ``OUTPUT_DIRECTORY``
    Where the sprites go: ``${CMAKE_CURRENT_BINARY_DIR}/sprites`` by default.

  ``ALL``
    Makes the target part of the default build.

  A sprite is ``<OUTPUT_DIRECTORY>/<the sheet's path under the base
  folder>.spr``. Without ``BASE_DIRECTORY`` the base folder is the current
  source folder, and a sheet outside it gives ``<OUTPUT_DIRECTORY>/<its file
  name>.spr``, or, when a ``DIRECTORY`` outside it found the sheet,
  ``<OUTPUT_DIRECTORY>/<its path under that folder>.spr``.

  A sheet's frame size is, first to last: its source file property
  ``TILEWRIGHT_FRAME_SIZE`` (``"<width>;<height>"``), set in this folder
  before or after the call; its own entry; the entry of the deepest folder
  it is under; ``FRAME_SIZE``. An entry that names no sheet of the call, or
  a folder that holds none, stops the configure step.

  The target's property ``TILEWRIGHT_SPRITES`` lists the sprites' full paths
  as soon as the call returns. A run writes exactly the sprites whose sheet
  is newer, whose frame size changed, or that are missing
  (``tilewright-batch -u``); every sprite of its folder when
  ``tilewright-batch`` is newer than the folder's last whole run, or there is
  no record of one. The sprites of sheets that are gone are removed by the
  next configure step, which the build starts by itself, with the folders
  that leaves empty.

.. command:: tilewright_install_sprites

  ::

    tilewright_install_sprites(<target> DESTINATION <dir> [COMPONENT <name>])

  Installs every sprite of ``<target>`` under ``<dir>``, at its path relative
  to the target's output folder: ``sprites/art/ui/icons.png.spr`` goes to
  ``<dir>/art/ui/icons.png.spr``.

Cache variables
^^^^^^^^^^^^^^^

``TILEWRIGHT_BATCH_FLAGS``
  Options given to every ``tilewright-batch`` run, split as a shell would:
  ``-v`` prints each sprite written.
#]=======================================================================]
include_guard(GLOBAL)
cmake_policy(PUSH)
cmake_policy(VERSION 3.20...3.25)

include("${CMAKE_CURRENT_LIST_DIR}/tilewrightSheets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/tilewrightRules.cmake")

set(TILEWRIGHT_BATCH_FLAGS "" CACHE STRING "Options given to every tilewright-batch run of tilewright_add_sprites(), such as -v")

function(tilewright_add_sprites target)
	cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT_DIRECTORY;BASE_DIRECTORY;FRAME_SIZES_FILE"
		"SHEETS;DIRECTORY;PATTERN;FRAME_SIZE;FRAME_SIZES")
	set(call "tilewright_add_sprites(${target})")
	if(arg_UNPARSED_ARGUMENTS)
		list(JOIN arg_UNPARSED_ARGUMENTS " " unknown)
		message(FATAL_ERROR "${call}: unknown arguments: ${unknown}")
	endif()
	if(NOT arg_SHEETS AND NOT arg_DIRECTORY)
		message(FATAL_ERROR "${call}: no SHEETS or DIRECTORY given")
	endif()
	if((DEFINED arg_PATTERN OR "PATTERN" IN_LIST arg_KEYWORDS_MISSING_VALUES) AND NOT DEFINED arg_DIRECTORY)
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
	# or its file name outside it. The lists are made whole, and only the
	# paths that need it (with a . or .. part, a // or a / at the end) are
	# normalized one by one.
	set(sheets ${arg_SHEETS})
	list(TRANSFORM sheets PREPEND "${source}/" REGEX "^[^/]")
	set(odd ${sheets})
	list(FILTER odd INCLUDE REGEX "(^|/)\\.\\.?(/|$)|//|/$")
	foreach(path IN LISTS odd)
		cmake_path(NORMAL_PATH path OUTPUT_VARIABLE normal)
		_tilewright_escape(match "${path}")
		list(TRANSFORM sheets REPLACE "^${match}$" "${normal}")
	endforeach()
	foreach(sheet path IN ZIP_LISTS arg_SHEETS sheets)
		if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
			message(FATAL_ERROR "${call}: the sheet ${sheet} does not exist (looked for ${path})")
		endif()
	endforeach()
	set(outside ${sheets})
	list(FILTER outside EXCLUDE REGEX "^${underbase}")
	if(outside AND DEFINED arg_BASE_DIRECTORY)
		list(GET outside 0 path)
		list(FIND sheets "${path}" at)
		list(GET arg_SHEETS ${at} sheet)
		message(FATAL_ERROR "${call}: the sheet ${sheet} is not under the base folder ${arg_BASE_DIRECTORY}")
	endif()
	list(TRANSFORM sheets REPLACE "^${underbase}" "" OUTPUT_VARIABLE names)
	list(TRANSFORM names REPLACE "^/(.*/)?" "")

	if(DEFINED arg_DIRECTORY OR "DIRECTORY" IN_LIST arg_KEYWORDS_MISSING_VALUES)
		if(NOT DEFINED arg_PATTERN AND NOT "PATTERN" IN_LIST arg_KEYWORDS_MISSING_VALUES)
			set(arg_PATTERN "*.png")
		endif()
		if("PATTERN" IN_LIST arg_KEYWORDS_MISSING_VALUES)
			message(FATAL_ERROR "${call}: PATTERN \"\" is not a file name pattern")
		endif()
		foreach(pattern IN LISTS arg_PATTERN)
			if(pattern STREQUAL "" OR pattern MATCHES "/")
				message(FATAL_ERROR "${call}: PATTERN \"${pattern}\" is not a file name pattern")
			endif()
		endforeach()
		list(JOIN arg_PATTERN " " patterns)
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
				message(FATAL_ERROR "${call}: no sheet in ${dir} matches ${patterns}")
			endif()
			_tilewright_check_folders("${call}" "${searched}")
			_tilewright_configure_depends("${searched}")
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
	_tilewright_register("${call}" "${sheets}" "${sprites}")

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
	# The sprites of each destination in files_<key of the destination>.
	foreach(sprite destination IN ZIP_LISTS sprites destinations)
		string(MD5 key "${destination}")
		list(APPEND files_${key} "${sprite}")
	endforeach()
	# install(FILES) writes each name into cmake_install.cmake between plain
	# quotes, as it is: a '"' in a sprite's name ends the string there, and a
	# ${...} in it is read as a variable, so the install fails or copies
	# another file. The same file(INSTALL) is written here with each name and
	# folder in a bracket argument, whose closing bracket no name holds,
	# which cmake_install.cmake reads as it is.
	list(REMOVE_DUPLICATES destinations)
	set(equals "")
	while("${sprites};${destinations}" MATCHES "]${equals}]")
		string(APPEND equals "=")
	endwhile()
	set(open "[${equals}[")
	set(close "]${equals}]")
	foreach(destination IN LISTS destinations)
		string(MD5 key "${destination}")
		set(where "\${CMAKE_INSTALL_PREFIX}/\${_tilewright_destination}")
		if(IS_ABSOLUTE "${destination}")
			set(where "\${_tilewright_destination}")
		endif()
		list(JOIN files_${key} "${close} ${open}" files)
		install(CODE "set(_tilewright_destination ${open}${destination}${close})
  file(INSTALL DESTINATION \"${where}\" TYPE FILE FILES ${open}${files}${close})" ${component})
	endforeach()
endfunction()

cmake_policy(POP)
