// The sprite being written, from opening its path to the moment it is whole
// at that path; on a failure, and on a signal that ends the run, it goes
// again.
//
// Wherever a rename loses nothing, the sprite is written to a new hidden file
// beside the output, ".NAME.tilewright-XXXXXXXX", and renamed over the output
// only after a checked close: whatever stops the run, the path holds the old
// sprite or the new one. A rename loses nothing when the output is missing,
// or is a regular file with one link, no extended attributes (ACLs
// included), and an owner and group the new file can be given, in a folder
// where the run may create a file.
//
// Otherwise an existing regular file is rewritten in place under an exclusive
// flock, so that runs sharing it take turns, and it keeps its links, owner and
// attributes. FIFOs and devices are written as they are, unlocked. A file
// rewritten in place that cannot be finished is emptied, then removed.
#pragma once

#include "outputPath.h"
#include "uniqueFd.h"

#include <sys/stat.h>

class outputfile {
public:
	// What open() returns for an output that is the image itself.
	static constexpr int sameasimage = -1;
	// What open() returns when something kept replacing the output while it
	// was being opened: worth another try later.
	static constexpr int keptchanging = -3;

	outputfile() = default;
	~outputfile() { discard(); }
	outputfile(const outputfile &) = delete;
	outputfile &operator=(const outputfile &) = delete;

	// Opens the sprite at path for writing; image is what fstat said of the
	// image, which is never opened for writing. Nothing at path changes yet.
	// Returns 0, sameasimage, keptchanging, or the reason it could not be
	// opened.
	int open(const char *path, const struct stat &image);

	int fd() const noexcept { return file_.get(); }

	// Empties a file rewritten in place: from here until commit() the
	// sprite is incomplete. Returns 0 or the reason.
	int begin();

	// Closes the sprite, checking the close, and puts it in place. Returns 0,
	// and the sprite then stays whatever comes next, or the reason.
	int commit();

	// Removes the sprite now, if this run made or emptied it and has not
	// committed it; where it cannot be removed, it is left empty. Returns 0,
	// or the reason the removal failed.
	int discard();

	// The file that discard() removes, as the user would name it, given the
	// output's path as the user gave it: that path itself, or the new
	// file beside it. buf holds the result where needed.
	const char *pendingpath(const char *output, char (&buf)[PATH_MAX]) const;

private:
	int openexisting(const char *path, const struct stat &image);
	int openunpinned(const char *path, const struct stat &image);
	int createtemp(const struct stat *old);
	int lockinplace(const char *path);

	outputpath where_;
	uniquefd file_{-1};
	struct stat st_ {};
	bool replacing_ = false;
};
