// One sprite from start to end: the image opened and checked, the output
// opened, the header and the image's bytes written, the image checked
// unchanged, and the sprite put in place or removed again, with one line on
// standard error for a failure. tilewright writes one; tilewright-batch
// writes many, one of these at a time on each of its threads.
#pragma once

#include "copy.h"
#include "spriteHeader.h"

#include <climits>
#include <cstdint>
#include <sys/stat.h>

struct spritejob {
	std::int32_t width = 0, height = 0;
	const char *image = nullptr;
	const char *output = nullptr; // nullptr: the default, sprpath(image)
};

struct spriteoptions {
	// When set, a sprite for which it says true is left as it is: given the
	// output's path, what fstat said of the image, and the header asked for.
	// A pointer, so that tilewright, which has no use for it, neither links
	// it nor binds what it calls.
	bool (*uptodate)(const char *output, const struct stat &image, const unsigned char (&header)[headersize]) = nullptr;
	// "Writing header : MORVANE_SPRITE" on standard error once both files
	// are open, as tilewright says.
	bool announce = false;
};

enum class spriteresult { written, skipped, failed };

spriteresult writesprite(const spritejob &job, copybuffers &buf, const spriteoptions &opts);

// The default output path: the whole image path with ".spr" appended, in
// buf; nullptr when that would not fit, which no image that opens reaches.
const char *sprpath(const char *image, char (&buf)[PATH_MAX + sizeof ".spr"]);
