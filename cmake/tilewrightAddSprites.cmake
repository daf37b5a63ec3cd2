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
  one run of ``tilewright-batch -r`` (its tree mode, tilewright-batch(1)).

  ``SHEETS``
    Sheets named one by one, relative to the current source folder.

  ``DIRECTORY``
    Folders, relative to the current source folder, whose files at any depth
    that match a ``PATTERN`` are sheets, as the tree mode finds them. The
    configure step depends on the folders searched, so adding, removing or
    renaming a file in one configures again.

  ``PATTERN``
    The globs a sheet's file name matches, any of them (``*.png *.PNG``);
    ``*.png`` by default.

  ``FRAME_SIZE``
    The frame size of a sheet that has none of its own.

  ``FRAME_SIZES``
    A size for a sheet, or for every sheet under a folder (a path that ends
    in a slash), relative to the current source folder.

  ``FRAME_SIZES_FILE``
    A frame-size file, tilewright-batch(1)'s ``--sizes``. ``FRAME_SIZES``
    wins over it for the same path. Editing it configures again.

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
  it is under; ``FRAME_SIZE``.

  The target's property ``TILEWRIGHT_SPRITES`` lists the sprites' full paths
  as soon as the call returns. The build runs ``tilewright-batch -r -u
  --delete``, which writes the sprites that are out of date and removes
  those whose sheet is gone.

.. command:: tilewright_install_sprites

  ::

    tilewright_install_sprites(<target> DESTINATION <dir> [COMPONENT <name>])

  Installs every sprite of ``<target>`` under ``<dir>``, at its path relative
  to the target's output folder: ``sprites/art/ui/icons.png.spr`` goes to
  ``<dir>/art/ui/icons.png.spr``.

Cache variables
^^^^^^^^^^^^^^^

``TILEWRIGHT_BATCH_FLAGS``
  Options given to every ``tilewright-batch`` run of a build, split as a
  shell would: ``-v`` prints each sprite written.
#]=======================================================================]
include_guard(GLOBAL)
cmake_policy(PUSH)
cmake_policy(VERSION 3.20...3.25)

set(TILEWRIGHT_BATCH_FLAGS "" CACHE STRING "Options given to every tilewright-batch run of tilewright_add_sprites(), such as -v")

# Every rule of a sprite tree (which files are sheets, their sizes, their
# sprites' paths, what is out of date, what to remove) is tilewright-batch's
# tree mode's. This file only names the inputs and wires two runs of it: at
# configure time a listing (-n), which gives the sprites' paths and the
# folders it searched, and whose refusals stop the configure step; at build
# time one run per target, whose stamp and depfile tell Ninja and make when
# to run it again.

function(tilewright_add_sprites target)
	cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT_DIRECTORY;BASE_DIRECTORY;FRAME_SIZES_FILE"
		"SHEETS;DIRECTORY;PATTERN;FRAME_SIZE;FRAME_SIZES")
	set(call "tilewright_add_sprites(${target})")
	_tilewright_unknown("${call}" ${arg_UNPARSED_ARGUMENTS})
	if(NOT arg_SHEETS AND NOT arg_DIRECTORY)
		message(FATAL_ERROR "${call}: no SHEETS or DIRECTORY given")
	endif()
	if((DEFINED arg_PATTERN OR "PATTERN" IN_LIST arg_KEYWORDS_MISSING_VALUES) AND NOT DEFINED arg_DIRECTORY)
		message(FATAL_ERROR "${call}: PATTERN is for DIRECTORY, which is not given")
	endif()
	# The base folder: the current source folder, or BASE_DIRECTORY.
	set(base "${arg_BASE_DIRECTORY}")
	cmake_path(ABSOLUTE_PATH base BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
	string(REGEX REPLACE "(.)/$" "\\1" base "${base}")
	if(NOT arg_OUTPUT_DIRECTORY)
		set(arg_OUTPUT_DIRECTORY sprites)
	endif()
	cmake_path(ABSOLUTE_PATH arg_OUTPUT_DIRECTORY BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE outdir)
	string(REGEX REPLACE "(.)/$" "\\1" outdir "${outdir}")

	# The operands, each marked with /./ where its sprite's name begins: at
	# its path under the base folder, or outside it (without BASE_DIRECTORY)
	# at a sheet's file name and below a folder. They are gathered in a
	# property, which grows in place, where a list is copied at each append.
	set_property(DIRECTORY PROPERTY _TILEWRIGHT_OPERANDS --)
	foreach(kind IN ITEMS SHEETS DIRECTORY)
		foreach(given IN LISTS arg_${kind})
			cmake_path(ABSOLUTE_PATH given BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE path)
			cmake_path(IS_PREFIX base "${path}" NORMALIZE inside)
			cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${base}" OUTPUT_VARIABLE under)
			if(inside)
				string(REGEX REPLACE "^[.]$|/$" "" under "${under}")
				set_property(DIRECTORY APPEND PROPERTY _TILEWRIGHT_OPERANDS "${base}/./${under}")
			elseif(DEFINED arg_BASE_DIRECTORY)
				message(FATAL_ERROR "${call}: ${kind} ${given} is not under BASE_DIRECTORY ${arg_BASE_DIRECTORY}")
			elseif(kind STREQUAL "SHEETS")
				string(REGEX REPLACE "/([^/]*)$" "/./\\1" path "${path}")
				set_property(DIRECTORY APPEND PROPERTY _TILEWRIGHT_OPERANDS "${path}")
			else()
				set_property(DIRECTORY APPEND PROPERTY _TILEWRIGHT_OPERANDS "${path}/./")
			endif()
			# In a build in the source tree, a folder searched that holds
			# the build folder holds what the build writes.
			cmake_path(IS_PREFIX path "${CMAKE_BINARY_DIR}/" NORMALIZE holdsbuild)
			if(holdsbuild AND kind STREQUAL "DIRECTORY" AND CMAKE_BINARY_DIR STREQUAL CMAKE_SOURCE_DIR)
				message(FATAL_ERROR "${call}: the folder \"${given}\" holds the files of this build, which is in "
					"the source tree: build in a folder of its own, as with cmake -B build")
			endif()
		endforeach()
	endforeach()
	get_property(operands DIRECTORY PROPERTY _TILEWRIGHT_OPERANDS)

	# The options of both runs. The listing runs in the current source
	# folder, where the paths of FRAME_SIZES and FRAME_SIZES_FILE are as the
	# game wrote them, so that its messages name them so; the build runs in
	# the top build folder, as Ninja does, so that the log names the folders
	# of sprites from there, and takes those paths whole.
	set(state "${CMAKE_CURRENT_BINARY_DIR}/tilewright-state/${target}")
	file(MAKE_DIRECTORY "${state}.folders")
	string(REGEX REPLACE "^Ninja.*" "ninja" names "${CMAKE_GENERATOR}")
	string(REPLACE "Unix Makefiles" "unix-makefiles" names "${names}")
	list(TRANSFORM arg_PATTERN PREPEND "--pattern=" OUTPUT_VARIABLE listed)
	list(APPEND listed "--state=${state}.records" "--stamp=${state}.stamp" "--names=${names}" "--exclude=${CMAKE_BINARY_DIR}")
	if("PATTERN" IN_LIST arg_KEYWORDS_MISSING_VALUES)
		list(APPEND listed "--pattern=")
	endif()
	if(DEFINED arg_FRAME_SIZE OR "FRAME_SIZE" IN_LIST arg_KEYWORDS_MISSING_VALUES)
		_tilewright_size(size "${call}: the frame size" "${arg_FRAME_SIZE}")
		list(APPEND listed "--size=${size}")
	endif()
	set(built ${listed})
	if(DEFINED arg_FRAME_SIZES_FILE)
		cmake_path(ABSOLUTE_PATH arg_FRAME_SIZES_FILE BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE file)
		list(APPEND listed "--sizes=${arg_FRAME_SIZES_FILE}")
		list(APPEND built "--sizes=${file}")
	endif()
	while(arg_FRAME_SIZES)
		list(POP_FRONT arg_FRAME_SIZES path width height)
		if(NOT DEFINED height)
			message(FATAL_ERROR "${call}: FRAME_SIZES takes a sheet or folder, a width and a height each time")
		endif()
		cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE full)
		list(APPEND listed "--size-of=${path}=${width}x${height}")
		list(APPEND built "--size-of=${full}=${width}x${height}")
	endwhile()

	# The listing: the sprites with their sheets, and the folders searched,
	# on which the configure step then depends. A sheet may yet get its size
	# from a property set later in this folder, so the sizes are checked at
	# the end of the folder, and here any size does (a later --size wins).
	_tilewright_list("${call}" listing --size=1x1 ${listed} "--depfile=${state}.folders/listing.d" -t "${outdir}" ${operands})
	string(REGEX REPLACE "\n$" "" listing "${listing}")
	string(REPLACE "\n" ";" listing "${listing}")
	list(TRANSFORM listing REPLACE "\t.*" "" OUTPUT_VARIABLE sheets)
	list(TRANSFORM listing REPLACE "^[^\t]*\t" "" OUTPUT_VARIABLE sprites)
	# The depfile's escapes read back: a blank as '\ ', '#' as '\#', '$' as
	# '$$'; a name with a tab, a newline, a ';' or a '\' is refused before.
	file(READ "${state}.folders/listing.d" searched)
	string(REGEX REPLACE "^([^:]|:[^ \n])*:(.*)$" "\\2" searched "${searched}")
	string(REPLACE "$$" "$" searched "${searched}")
	string(REPLACE "\\#" "#" searched "${searched}")
	string(REPLACE "\\ " "\t" searched "${searched}")
	string(REGEX REPLACE "[ \n\\]+" ";" searched "${searched}")
	string(REPLACE "\t" " " searched "${searched}")
	_tilewright_links(searched "${state}.folders" ${searched})
	set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${searched})

	# Two calls may not write one sprite: each run removes what its own
	# records name, and Ninja takes one rule for a file.
	get_property(others GLOBAL PROPERTY _TILEWRIGHT_ALL_SPRITES)
	set(both ${others} ${sprites})
	list(LENGTH both count)
	list(REMOVE_DUPLICATES both)
	list(LENGTH both unique)
	if(NOT count EQUAL unique)
		foreach(sprite IN LISTS sprites)
			if(sprite IN_LIST others)
				message(FATAL_ERROR "${call}: another call of tilewright_add_sprites() writes its sprite ${sprite} too")
			endif()
		endforeach()
	endif()
	set_property(GLOBAL APPEND PROPERTY _TILEWRIGHT_ALL_SPRITES ${sprites})

	cmake_path(RELATIVE_PATH outdir BASE_DIRECTORY "${CMAKE_BINARY_DIR}" OUTPUT_VARIABLE shown)
	# Without ALL, add_custom_target() leaves the target out of the default
	# build by the same property.
	add_custom_target(${target})
	set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL "$<NOT:$<BOOL:${arg_ALL}>>"
		TILEWRIGHT_SPRITES "${sprites}" _TILEWRIGHT_SHEETS "${sheets}"
		_TILEWRIGHT_OUTPUT_DIRECTORY "${outdir}" _TILEWRIGHT_STATE "${state}"
		_TILEWRIGHT_SEARCHED "${searched}" _TILEWRIGHT_OPTIONS "${listed}" _TILEWRIGHT_OPERANDS "${operands}"
		_TILEWRIGHT_BUILT "${built};-t;${shown}")
	# The run is made at the end of this folder, so that a frame size set
	# on a sheet after this call counts too.
	cmake_language(EVAL CODE "cmake_language(DEFER CALL _tilewright_add_run [[${target}]])")
endfunction()

# The build's run of target, with the sizes of its sheets' properties, and
# the check of every sheet's size with them, a listing again. Its one
# output is its stamp: Ninja deletes the outputs of an interrupted command
# that changed, so no sprite may be one. Under Ninja the sprites are the
# outputs of phony edges on the stamp, which run nothing and so are never
# interrupted, for a rule of the game's that depends on them, in a target of
# their own, <target>.sprites, outside the default build: Ninja takes time
# in the square of the inputs of a target's phony edge, which lists them
# all, when they come in one by one.
#
# The run depends on what the listing read, its sheets and the folders
# searched, and on the folders of its sprites, whose times change when a
# sprite in them is removed. It has no depfile: Ninja's parser of one ends
# a name at a quote, a '*', a '?' or a '$', and CMake writes its own
# dependencies with the escapes each generator reads. Each five hundred
# sheets are the inputs of a rule of their own, on which the run depends,
# and each five hundred sprites the outputs of one phony edge, as make
# takes time in the square of one rule's inputs and CMake in the square of
# one command's outputs: under make a rule that touches its file, as one
# without a recipe would not tell the run that it was made again; under
# Ninja a phony edge, which passes its inputs' time on and runs nothing.
# A folder is named through a link to it in tilewright-state/<target>.folders/,
# as its own path can be a target's name to Ninja (sprites) or an archive's
# member to make (sprites/fx (old)). Each link's rule runs nothing: under
# Ninja a phony edge without inputs, out of date when its folder is
# missing; under make a rule without a recipe, which then counts as made
# (one rule for them all would make, under make, each output after the
# first depend on the first). The run makes the folders.
function(_tilewright_add_run target)
	get_target_property(sprites ${target} TILEWRIGHT_SPRITES)
	foreach(name IN ITEMS SHEETS SEARCHED OPTIONS BUILT OPERANDS OUTPUT_DIRECTORY STATE)
		get_target_property(${name} ${target} _TILEWRIGHT_${name})
	endforeach()
	set(own "")
	foreach(sheet IN LISTS SHEETS)
		get_source_file_property(size "${sheet}" TILEWRIGHT_FRAME_SIZE)
		if(NOT size STREQUAL "NOTFOUND")
			_tilewright_size(size "tilewright_add_sprites(${target}): TILEWRIGHT_FRAME_SIZE of ${sheet}: the frame size" "${size}")
			list(APPEND own "--size-of=${sheet}=${size}")
		endif()
	endforeach()
	_tilewright_list("tilewright_add_sprites(${target})" listing ${OPTIONS} ${own} "--depfile=${STATE}.folders/listing.d"
		-t "${OUTPUT_DIRECTORY}" ${OPERANDS})
	list(TRANSFORM sprites REPLACE "/[^/]*$" "" OUTPUT_VARIABLE folders)
	list(REMOVE_DUPLICATES folders)
	_tilewright_links(links "${STATE}.folders" ${folders})
	foreach(link IN LISTS links)
		add_custom_command(OUTPUT "${link}" COMMENT "")
	endforeach()
	# The run's options are also written into a file, which is written again
	# only when they change, and on which the run depends: make's own record
	# of a command is kept in CMakeFiles/, and a changed size must run again
	# after that is gone too (the file is never read, so what @ONLY expands
	# in it does not matter).
	set(chunks "")
	add_custom_target(${target}.sprites)
	list(LENGTH sprites count)
	math(EXPR last "${count} - 1")
	foreach(at RANGE 0 ${last} 500)
		list(SUBLIST SHEETS ${at} 500 some)
		set(touch COMMAND touch "${STATE}.sheets${at}")
		if(CMAKE_GENERATOR MATCHES "Ninja")
			set(touch "")
			list(SUBLIST sprites ${at} 500 made)
			add_custom_command(OUTPUT ${made} DEPENDS "${STATE}.stamp")
			list(GET made 0 first)
			target_sources(${target}.sprites PRIVATE "${first}")
		endif()
		add_custom_command(OUTPUT "${STATE}.sheets${at}" ${touch} DEPENDS ${some} COMMENT "" VERBATIM)
		list(APPEND chunks "${STATE}.sheets${at}")
	endforeach()
	separate_arguments(flags UNIX_COMMAND "${TILEWRIGHT_BATCH_FLAGS}")
	file(CONFIGURE OUTPUT "${STATE}.options" CONTENT "${flags};${BUILT};${own};${OPERANDS}" @ONLY)
	add_custom_command(OUTPUT "${STATE}.stamp"
		COMMAND tilewright::tilewright-batch -r -u --delete --log-folders=SPRITE ${flags} ${BUILT} ${own} ${OPERANDS}
		DEPENDS tilewright::tilewright-batch "${STATE}.options" ${chunks} ${SEARCHED} ${links}
		WORKING_DIRECTORY "${CMAKE_BINARY_DIR}" COMMENT "Updating the sprites of ${target}" VERBATIM)
	target_sources(${target} PRIVATE "${STATE}.stamp")
	set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${sprites})
endfunction()

# Runs a listing of tilewright-batch with the options that follow, in the
# current source folder, its output in var; its messages, each after call
# in place of the program's name, stop the configure step when it fails.
function(_tilewright_list call var)
	_tilewright_lister(tool)
	execute_process(COMMAND "${tool}" -r -n -v ${ARGN} WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
		OUTPUT_VARIABLE out ERROR_VARIABLE problems RESULT_VARIABLE failed)
	if(failed)
		string(STRIP "${problems}" problems)
		string(REGEX REPLACE "(^|\n)tilewright-batch: " "\\1${call}: " problems "${problems}")
		message(FATAL_ERROR "${problems}")
	endif()
	set(${var} "${out}" PARENT_SCOPE)
endfunction()

# The program that lists the sprites at configure time, in var: the
# package's, or, with tilewright added by add_subdirectory() or
# FetchContent, whose tools the game's build has not built yet, the batch
# built for this machine from the same sources in tilewright-state/host/:
# the first configure step builds it, and each later one looks whether its
# sources changed. The game's build runs its own tilewright::tilewright-batch.
function(_tilewright_lister var)
	get_property(tool GLOBAL PROPERTY _TILEWRIGHT_LISTER)
	get_target_property(imported tilewright::tilewright-batch IMPORTED)
	if(NOT tool AND imported)
		get_target_property(tool tilewright::tilewright-batch LOCATION)
	elseif(NOT tool)
		set(dir "${CMAKE_BINARY_DIR}/tilewright-state/host")
		string(REPLACE " Multi-Config" "" generator "${CMAKE_GENERATOR}")
		if(NOT EXISTS "${dir}/CMakeCache.txt")
			_tilewright_host("${CMAKE_COMMAND}" -E env --unset=CMAKE_TOOLCHAIN_FILE "${CMAKE_COMMAND}"
				-S "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." -B "${dir}" -G "${generator}" -DCMAKE_BUILD_TYPE=Release
				"-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}" -DBUILD_TESTING=OFF -DTILEWRIGHT_INSTALL=OFF)
		endif()
		_tilewright_host("${CMAKE_COMMAND}" --build "${dir}" --target tilewright-batch --parallel 4)
		set(tool "${dir}/tilewright-batch")
	endif()
	set_property(GLOBAL PROPERTY _TILEWRIGHT_LISTER "${tool}")
	set(${var} "${tool}" PARENT_SCOPE)
endfunction()

# Runs a step of the host's build, whose output is shown only when it fails.
function(_tilewright_host)
	execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
	if(failed)
		message(FATAL_ERROR "${out}\ntilewright: cannot build tilewright-batch for the configure step's listing")
	endif()
endfunction()

# Links in dir, named by the MD5 of what each leads to, to each path that
# follows, in var: a path that the build files cannot hold as it is
# ('"' or '${' in CMake's script for make, '|' in Ninja's file, ')' at its
# end to make) is depended on through its link, whose time is the path's.
# A relative path is the listing's, from the current source folder. A link
# made by an earlier configure step, to a path no longer used, is left
# alone.
function(_tilewright_links var dir)
	set(links "")
	foreach(path IN LISTS ARGN)
		cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
		string(MD5 key "${path}")
		file(CREATE_LINK "${path}" "${dir}/${key}" SYMBOLIC)
		list(APPEND links "${dir}/${key}")
	endforeach()
	set(${var} "${links}" PARENT_SCOPE)
endfunction()

# The frame size value, a list of a width and a height, as WIDTHxHEIGHT in
# var; what names it in a message. The tree mode checks the numbers.
function(_tilewright_size var what value)
	if(NOT value MATCHES "^[^;]*;[^;]*$")
		message(FATAL_ERROR "${what} \"${value}\" is not a width and a height")
	endif()
	string(REPLACE ";" "x" value "${value}")
	set(${var} "${value}" PARENT_SCOPE)
endfunction()

# Stops the configure step, as call, when there is an argument after call.
function(_tilewright_unknown call)
	if(ARGN)
		list(JOIN ARGN " " unknown)
		message(FATAL_ERROR "${call}: unknown arguments: ${unknown}")
	endif()
endfunction()

# Installs each sprite of the target at its path under its output folder.
# The sprites' paths are read at install time from a file beside the
# records: written into cmake_install.cmake, a '"' in one would end a
# string there, and a ${...} would be read as a variable.
function(tilewright_install_sprites target)
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;COMPONENT" "")
	set(call "tilewright_install_sprites(${target})")
	_tilewright_unknown("${call}" ${arg_UNPARSED_ARGUMENTS})
	get_target_property(outdir ${target} _TILEWRIGHT_OUTPUT_DIRECTORY)
	if(NOT outdir)
		message(FATAL_ERROR "${call}: ${target} is not a target of tilewright_add_sprites()")
	elseif(NOT arg_DESTINATION)
		message(FATAL_ERROR "${call}: no DESTINATION given")
	elseif("COMPONENT" IN_LIST arg_KEYWORDS_MISSING_VALUES)
		message(FATAL_ERROR "${call}: COMPONENT needs a name")
	elseif(DEFINED arg_COMPONENT)
		set(arg_COMPONENT COMPONENT "${arg_COMPONENT}")
	endif()
	get_target_property(sprites ${target} TILEWRIGHT_SPRITES)
	list(PREPEND sprites "${outdir}/" "${arg_DESTINATION}")
	string(MD5 key "${sprites}")
	set(file "${CMAKE_CURRENT_BINARY_DIR}/tilewright-state/install-${key}")
	file(WRITE "${file}" "${sprites}")
	string(REGEX REPLACE "([\\\"$])" "\\\\\\1" file "${file}")
	install(CODE "file(READ \"${file}\" _tilewright_names)
  list(POP_FRONT _tilewright_names _tilewright_from _tilewright_to)
  cmake_path(ABSOLUTE_PATH _tilewright_to BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\")
  string(LENGTH \"\${_tilewright_from}\" _tilewright_length)
  foreach(_tilewright_sprite IN LISTS _tilewright_names)
    string(SUBSTRING \"\${_tilewright_sprite}\" \${_tilewright_length} -1 _tilewright_name)
    cmake_path(GET _tilewright_name PARENT_PATH _tilewright_folder)
    file(INSTALL DESTINATION \"\${_tilewright_to}/\${_tilewright_folder}\" TYPE FILE FILES \"\${_tilewright_sprite}\")
  endforeach()" ${arg_COMPONENT})
endfunction()

cmake_policy(POP)
