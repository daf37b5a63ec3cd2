// Whether a sprite already is what writing it again would give, as far as
// can be told without reading the image: cp -u, made exact about the size
// and the frame size.
#pragma once

#include "fileAt.h"
#include "spriteHeader.h"

#include <sys/stat.h>

// True when the sprite, found as sprite says, is a regular file whose
// modification time is not older than the image's, to the nanosecond, whose
// length is the image's plus the header's, and whose first bytes are
// header. image is what stat said of the image; one that is not a regular
// file has no size or time to compare, and its sprite is never up to date.
// Any doubt, a file that cannot be looked at included, says false: the
// sprite is then written, and the writing reports what is wrong.
bool uptodate(const fileat &sprite, const struct stat &image, const unsigned char (&header)[headersize]);
