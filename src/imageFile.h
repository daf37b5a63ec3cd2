// The image a sprite is made of: opened before the output is touched, read
// from, and never written.
#pragma once

#include "fileAt.h"
#include "uniqueFd.h"

#include <sys/stat.h>

// The image, open for reading, and what fstat said of it when it was opened.
struct imagefile {
	uniquefd fd{-1};
	struct stat st {};
	bool caller = false; // read through one of the caller's descriptors, from where it stood
};

// Opens the image: a path naming one of the run's own descriptors
// (ownDescriptors.h) is read through a copy of it, from where it stands; one
// that the caller did not hand over is EBADF, as the shell's <&N says;
// anything else is opened read-only, a name in a folder as openat(2) opens
// it. Returns 0, or the reason; a folder is EISDIR.
int openimage(const fileat &where, imagefile &image);

// What openimage() would find, without opening anything, so that nothing is
// read or waited for (a FIFO's writer): 0 and what stat says of it, or the
// reason it would not open. readable: also whether it could be read, for
// -n, which opens nothing; -u only needs st, and a refusal is then left to
// the open.
int lookatimage(const fileat &where, struct stat &st, bool readable);
