// One sprite of a batch, as tilewright-batch reads it: the frame size and
// both names, held in the entry itself, and where the entry came from.
#pragma once

#include "writeSprite.h"

#include <climits>
#include <cstdint>

struct batchentry {
	std::int32_t width = 0, height = 0;
	char image[PATH_MAX] = {};
	char output[PATH_MAX] = {}; // empty: the default, the image's path with ".spr"
	// The entry's line in the list, or its number with -0, or its place
	// among the command line's images; counted from 1.
	unsigned long long number = 0;
	// For an output that is one of the caller's own descriptors: its turn
	// among all such entries, in the list's order; 0 for any other output.
	unsigned long long turn = 0;
	// A tree's sheet (treeEntries.h): its folder in the walk, counted from
	// 1, through whose descriptor the image is opened; 0 for any other
	// entry. named: the sheet's path, or its sprite's, is longer than a path
	// can be, and image and output are the names in that folder and in its
	// sprites'.
	unsigned long long treefolder = 0;
	bool named = false;

	spritejob job() const { return {width, height, image, output[0] != '\0' ? output : nullptr}; }
};
