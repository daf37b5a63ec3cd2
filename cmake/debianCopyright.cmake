# Writes the machine-readable Debian copyright file from LICENSE, the MIT
# license text with its copyright line.
#
#   cmake -DIN=LICENSE -DOUT=copyright -DPACKAGE=name -P debianCopyright.cmake
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${IN}" lines)
set(holder "")
set(body "")
foreach(line IN LISTS lines)
	if(line MATCHES "^Copyright (\\([cC]\\) )?(.+)$" AND NOT holder)
		set(holder "${CMAKE_MATCH_2}")
	elseif(holder)
		if(line STREQUAL "")
			string(APPEND body " .\n")
		else()
			string(APPEND body " ${line}\n")
		endif()
	endif()
endforeach()
if(NOT holder)
	message(FATAL_ERROR "${IN} holds no Copyright line")
endif()
string(REGEX REPLACE "^ \\.\n" "" body "${body}") # the blank line after the copyright line

# Expat is this format's name for the MIT license text in LICENSE.
file(WRITE "${OUT}" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PACKAGE}

Files: *
Copyright: ${holder}
License: Expat
Comment: The MIT License, as in the file LICENSE of the source.

License: Expat
${body}")
