// The image a sprite is made of: opened before the output is touched, read
// from, and never written.
#pragma once

#include "uniqueFd.h"

#include <sys/stat.h>

// The image, open for reading, and what fstat said of it when it was opened.
struct imagefile {
	uniquefd fd{-1};
	struct stat st {};
	bool caller = false; // read through one of the caller's descriptors, from where it stood
};

// Opens path as the image: a path naming one of the run's own descriptors
// (ownDescriptors.h) is read through a copy of it, from where it stands; one
// that was closed when the run started is EBADF, as the shell's <&N says;
// anything else is opened read-only. Returns 0, or the reason; a folder is
// EISDIR.
int openimage(const char *path, imagefile &image);
