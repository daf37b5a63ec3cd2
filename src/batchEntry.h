// One sprite of a batch, as tilewright-batch hands it from the list's reader
// to a worker: the frame size and both names, held in the entry itself.
#pragma once

#include "writeSprite.h"

#include <climits>
#include <cstdint>
#include <cstring>

struct batchentry {
	std::int32_t width = 0, height = 0;
	char image[PATH_MAX] = {};
	char output[PATH_MAX] = {}; // empty: the default, the image's path with ".spr"

	spritejob job() const { return {width, height, image, output[0] != '\0' ? output : nullptr}; }

	// Copies what e holds, without the unused ends of its buffers.
	void assign(const batchentry &e)
	{
		width = e.width;
		height = e.height;
		std::memcpy(image, e.image, std::strlen(e.image) + 1);
		std::memcpy(output, e.output, std::strlen(e.output) + 1);
	}
};
