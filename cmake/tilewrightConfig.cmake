# find_package(tilewright): the imported executable tilewright::tilewright
# and the function tilewright_add_sprites().
include("${CMAKE_CURRENT_LIST_DIR}/tilewrightTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/tilewrightAddSprites.cmake")
