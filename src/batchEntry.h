// One sprite of a batch, as tilewright-batch reads it: the frame size and
// both names, held in the entry itself.
#pragma once

#include "writeSprite.h"

#include <climits>
#include <cstdint>

struct batchentry {
	std::int32_t width = 0, height = 0;
	char image[PATH_MAX] = {};
	char output[PATH_MAX] = {}; // empty: the default, the image's path with ".spr"

	spritejob job() const { return {width, height, image, output[0] != '\0' ? output : nullptr}; }
};
