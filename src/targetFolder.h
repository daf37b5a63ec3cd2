// tilewright-batch --target-directory=DIR: the sprite of IMAGE goes to
// DIR/IMAGE.spr, and the folders on the way are made as mkdir -p makes them.
//
// Everything is found beneath the descriptor of DIR that the batch opened at
// its start, never by a path looked up again: each sprite's folder is opened
// from there, never through a symbolic link (openBeneath.h), and each folder
// made with mkdirat relative to the one above it. A thread keeps the last
// folder open for its next sprite there, and uses it again only while the
// folder's path below DIR, looked at from DIR's descriptor with one statx,
// still leads to that very folder, not through a link at its end: so the
// run only ever writes into a folder that it opened beneath DIR itself,
// and only while its path leads there. (A link on the way that leads to
// that same folder, moved, passes: writing there goes nowhere the user
// who moved it could not have moved the sprites to.) The
// sprite is then looked up, created and renamed in that folder, by its name
// alone (outputfile's fileat::beneath). So a folder below DIR, or DIR
// itself, that another user renames away or swaps for a link while the run
// goes on sends nothing elsewhere: a sprite whose folder is a link when it
// comes to be written fails, saying so, and the rest still go under the
// folder the run opened first. Only a look that writes nothing, -u's look
// ahead at whether a sprite is up to date, takes the last folder as it is,
// without the statx: the one call more of each sprite's check, a sixth of
// it, where whatever it finds only ever spares a write.
#pragma once

#include "outputPath.h"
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
	// info: what is known of folder (outputPath.h), valid with it.
	// lookonly: nothing is made, and the last folder is taken as it is.
	int open(int dir, const char *path, std::size_t below, bool make, int &folder, const char *&name,
		 const folderinfo *&info, std::size_t &failed, bool lookonly = false);

private:
	int keep(int fd, const char *rel, std::size_t n, int &folder, const folderinfo *&info);

	// The last sprite's folder, open, which the next sprite most often
	// shares, with its path below DIR and what is known of it.
	uniquefd held_{-1};
	char last_[PATH_MAX] = {};
	std::size_t lastlen_ = 0;
	folderinfo info_;
};
