# Read by cpack as it runs. The Debian package's maintainer is the cache
# setting TILEWRIGHT_MAINTAINER when one was given; otherwise DEBFULLNAME and
# DEBEMAIL as they are now, as Debian's own tools take them (DEBEMAIL may also
# be "Name <mail>" by itself); otherwise the project's own address.
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
	if("$ENV{DEBEMAIL}" MATCHES "^(.*[^ ]) *<(.+)>$")
		set(name "${CMAKE_MATCH_1}")
		set(mail "${CMAKE_MATCH_2}")
	else()
		set(name "")
		set(mail "$ENV{DEBEMAIL}")
	endif()
	if(NOT "$ENV{DEBFULLNAME}" STREQUAL "")
		set(name "$ENV{DEBFULLNAME}")
	endif()
	if(name AND mail)
		set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${name} <${mail}>")
	else()
		set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
	endif()
endif()
