// tilewright-batch --target-directory=DIR: the sprite of IMAGE goes to
// DIR/IMAGE.spr, and the folders on the way are made as mkdir -p makes them.
//
// Each folder is made with mkdirat relative to the descriptor of the one
// above it, from DIR's own descriptor down, and opened without following a
// link: a symbolic link in place of a folder below DIR, planted there before
// or after the batch made it, is refused, not followed. The sprite itself is
// then opened by its path, as tilewright opens any (outputPath.h); a folder
// made here can be swapped after that check only by a user who may write in
// the folder above it, who could write the sprite's folder anyway, and in a
// sticky folder only by its owner.
#pragma once

#include <climits>
#include <cstddef>

// Why image cannot be placed under DIR: an absolute path, or one with a
// ".." component, either of which would lead out of it; nullptr when it can.
const char *targetproblem(const char *image);

// DIR/IMAGE.spr in buf, any leading "./" of image dropped; nullptr when it
// is longer than a path can be.
const char *targetpath(const char *dir, const char *image, char (&buf)[PATH_MAX]);

// The folders of sprites under DIR, made for one thread's entries.
class targetfolders {
public:
	// Makes the folders of the sprite at path, whose part below DIR starts
	// at path + below, each relative to the one above from dir, DIR's
	// descriptor. Returns 0, or the reason, with failed the length of path
	// up to the end of the folder that could not be made.
	int make(int dir, const char *path, std::size_t below, std::size_t &failed);

private:
	char last_[PATH_MAX] = {}; // the folders made last, which the next sprite most often shares
	std::size_t lastlen_ = 0;
	bool made_ = false;
};
