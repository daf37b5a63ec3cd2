// The sprite being written, from opening its path to the moment it is whole
// at that path; on a failure, and on a signal that ends the run, it goes
// again. This is the whole of the output's lifecycle that a program writing
// sprites calls, one outputfile per sprite, on any thread:
//
//   sanitizestdfds();                  first thing in main (ownDescriptors.h)
//   pendingfiles::install();           in the main thread before any other
//                                      starts (pendingFiles.h); open() calls
//                                      it too, which then costs nothing
//   pendingfiles::blockinthisthread(); first thing in each other thread
//   imagefile image;                   imageFile.h
//   openimage(imagepath, image);
//   outputfile out;
//   int err = out.open(fileat::path(outputpath), outputpath, image.st);
//                                      nothing at the path changes yet
//   if (err) reportopen(err, imagepath, outputpath);  the usual one-line message
//   out.begin();                       from here the sprite is incomplete
//   ... write the sprite through out.fd(), each write inside a
//   pendingfiles::writing where out.how() is inplace (copy.h does) ...
//   out.commit();                      and, on any failure before or in it
//                                      (but runerror::nameinuse after a
//                                      guess, see open()),
//   discardafter(out, outputpath);     which calls out.discard() and names
//                                      out.pendingpath() if that fails
// An outputfile holds at most one of pendingFiles.h's pending files at a
// time; slotcount sprites can be under way at once.
//
// Each sprite is written one of four ways (outputfile::mode):
// - replacing: a new file in the output's folder, unnamed where the file
//   system allows it, put at the output's name once whole (newFile.h).
//   Wherever that loses nothing: the output is missing, or is a regular
//   file with one link whose every attribute the new file can take, not a
//   mount point, in a folder where the run may create a file and that is
//   neither append-only nor immutable (a new sprite in an append-only
//   folder is linked to its name, where the file system makes unnamed
//   files). A file that another program puts at a new sprite's name while
//   it is written is taken, when the sprite is put at its name, as open()
//   would have taken it, had it been there: refused where the kernel
//   refuses the shell's >, replaced where an old sprite would be, and
//   otherwise left as it is, the new sprite discarded ("File exists").
// - inplace: the existing regular file rewritten in place under its lock
//   (inPlace.h), for every other regular file; and a new sprite in an
//   append-only folder on a file system that makes no unnamed files, where
//   a named new file could never be renamed or removed.
// - device: FIFOs and devices, written as they are, unlocked, never removed.
// - inherited: one of the run's own descriptors (/dev/stdout, /dev/fd/N and
//   the like, ownDescriptors.h), written through a copy of it, at its
//   offset and with its flags, never reopened, truncated, locked or
//   removed. On a failure a regular file behind it is cut back to the
//   length it had.
#pragma once

#include "errors.h"
#include "inPlace.h"
#include "newFile.h"
#include "outputPath.h"
#include "uniqueFd.h"

#include <sys/stat.h>

class outputfile {
public:
	enum class mode { closed, replacing, inplace, device, inherited };

	outputfile() = default;
	~outputfile();
	outputfile(const outputfile &) = delete;
	outputfile &operator=(const outputfile &) = delete;

	// Opens the sprite for writing, found as where says: a path, as the user
	// gave it, or a name in a folder that the caller opened beneath
	// --target-directory's (fileAt.h), which is never followed. shown: its
	// path as messages name it, which stays valid while this outputfile
	// lives. image is what fstat said of the image, which is never opened for
	// writing. Nothing at the sprite's name changes yet. Returns 0, or the
	// reason (errors.h): runerror::sameasimage for an output that is the
	// image, runerror::keptchanging where another program kept replacing it.
	//
	// guessnew: the caller expects no file at path, as after a run of new
	// sprites in a batch, and the name is not looked up: the look-up of a
	// missing name is the one call of a new sprite that waits for the
	// folder's lock where other threads create files in it (tmpfs keeps no
	// record of a missing name, and each look-up takes the lock, shared,
	// and sleeps behind every link). The sprite is then an unnamed file,
	// linked only where the name is still free: commit() fails with
	// runerror::nameinuse where it is not, and the caller discards the
	// sprite and opens again without guessing, which does all that an open
	// does. Where no such file can be made the open looks, as without.
	int open(const fileat &where, const char *shown, const struct stat &image, bool guessnew = false);

	// What open() would say, without opening, creating or waiting for
	// anything, for -n: the same look-ups and refusals, and whether the run
	// may write the file, or create one in its folder. Returns 0, or the
	// reason open() would give. A file that another program changes
	// meanwhile may of course open otherwise.
	static int check(const fileat &where, const struct stat &image);

	int fd() const noexcept;
	mode how() const noexcept { return mode_; }
	// Whether the last open() found no file at the output's name, or guessed
	// so: the sprite is, or was to be, a new file there.
	bool madenew() const noexcept { return madenew_; }

	// Empties a file rewritten in place: from here until commit() the
	// sprite is incomplete. Returns 0 or the reason.
	int begin();

	// Closes the sprite, checking the close, and puts it in place. Returns 0,
	// and the sprite then stays whatever comes next, or the reason.
	int commit();

	// Removes the sprite now, if this run made or emptied it and has not
	// committed it; where it cannot be removed, it is left empty; a
	// descriptor of the caller's is cut back to its old length. Returns 0,
	// or the reason that failed.
	int discard();

	// The file that discard() removes, as the user would name it, given the
	// output's path as the user gave it: that path itself, or the new file's
	// hidden name beside it (an unnamed one never fails to go). buf holds
	// the result where needed.
	const char *pendingpath(const char *output, char (&buf)[PATH_MAX]) const;

private:
	enum class step { done, failed, retry, same };

	step openguessed(const fileat &where);
	step openexisting(const struct stat &image, int &err);
	step openunpinned(const char *path, const struct stat &image, int &err);
	step openinherited(int own, const struct stat &image, int &err);
	step createnew(int &err);
	step rewrite(uniquefd &file, const struct stat &st, int dir, const char *name, int &err);
	int takeover();

	mode mode_ = mode::closed;
	bool madenew_ = false;
	outputpath where_;
	newfile new_;
	inplacefile inplace_;
	uniquefd plain_{-1}; // a device, or the caller's own descriptor
	struct stat plainst_ {};
	off_t keeplength_ = -1; // the caller's regular file's length before the run
	struct stat image_ {};  // what open() was told of the image
	const char *shown_ = nullptr;
};

// "tilewright: cannot open 'X': reason", or "'I' and 'X' are the same file",
// for an output that did not open for reason.
void reportopen(int reason, const char *image, const char *output);

// True when st, a file about to be written, is the image: the same regular
// file, which writing would destroy; the same FIFO or pipe, which the run
// would read back from for ever; or the same block device, whatever node
// names it. A character device such as /dev/null may be both.
bool isimage(const struct stat &st, const struct stat &image);

// Discards out after a failure and says so where that fails:
// "tilewright: cannot remove 'X': reason".
void discardafter(outputfile &out, const char *output);
