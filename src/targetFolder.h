// tilewright-batch --target-directory=DIR: the sprite of IMAGE goes to
// DIR/IMAGE.spr, and the folders on the way are made as mkdir -p makes them.
//
// Everything is found beneath the descriptor of DIR that the batch opened at
// its start, never by a path looked up again: each sprite's folder is opened
// from there for each sprite, never through a symbolic link (openBeneath.h),
// and each folder made with mkdirat relative to the one above it. The
// sprite is then looked up, created and renamed in that folder, by its name
// alone (outputfile's fileat::beneath). So a folder below DIR, or DIR
// itself, that another user renames away or swaps for a link while the run
// goes on sends nothing elsewhere: a sprite whose folder is a link when it
// comes to be written fails, saying so, and the rest still go under the
// folder the run opened first.
#pragma once

#include "uniqueFd.h"

#include <climits>
#include <cstddef>

// Why image cannot be placed under DIR: an absolute path, or one with a
// ".." component, either of which would lead out of it; nullptr when it can.
const char *targetproblem(const char *image);

// DIR/IMAGE.spr in buf, any leading "./" of image dropped; nullptr when it
// is longer than a path can be.
const char *targetpath(const char *dir, const char *image, char (&buf)[PATH_MAX]);

// The folders of sprites under DIR, for one thread's entries.
class targetfolders {
public:
	targetfolders() = default;
	targetfolders(const targetfolders &) = delete;
	targetfolders &operator=(const targetfolders &) = delete;

	// Opens the folder of the sprite at path, whose part below DIR starts at
	// path + below, beneath dir, DIR's descriptor, never through a link;
	// where it is missing, make says whether to make it, and the folders on
	// the way, each relative to the one above (otherwise, for -n, folder is
	// then -1: the sprite would be new there). folder: its descriptor, which
	// this object holds until its next call (dir itself for a sprite right
	// in DIR); name: the sprite's own name, within path. Returns 0, or the
	// reason, with failed the length of path up to the end of the folder
	// that could not be opened or made: ELOOP where it is a symbolic link.
	int open(int dir, const char *path, std::size_t below, bool make, int &folder, const char *&name,
		 std::size_t &failed);

private:
	uniquefd held_{-1}; // the last sprite's folder
};
