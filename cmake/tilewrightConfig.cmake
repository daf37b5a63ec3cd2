# find_package(tilewright): the imported executables tilewright::tilewright
# and tilewright::tilewright-batch, and the functions tilewright_add_sprites()
# and tilewright_install_sprites().
include("${CMAKE_CURRENT_LIST_DIR}/tilewrightTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/tilewrightAddSprites.cmake")
