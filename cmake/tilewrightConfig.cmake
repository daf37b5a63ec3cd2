#[=======================================================================[.rst:
tilewrightConfig
----------------

``find_package(tilewright)``: the imported executables
``tilewright::tilewright`` and ``tilewright::tilewright-batch``, and the
functions ``tilewright_add_sprites()`` and ``tilewright_install_sprites()``
(tilewrightAddSprites.cmake). It needs CMake 3.20 or newer, for
``cmake_path()`` and ``cmake_language(DEFER)``.
#]=======================================================================]
if(CMAKE_VERSION VERSION_LESS 3.20)
	message(FATAL_ERROR "tilewright's CMake package needs CMake 3.20 or newer; this is CMake ${CMAKE_VERSION}")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/tilewrightTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/tilewrightAddSprites.cmake")
