// The image a sprite is made of: opened before the output is touched, read
// from, and never written. Also the checks that an output is not that image.
#pragma once

#include "uniqueFd.h"

#include <sys/stat.h>

// The run's own descriptor that path names, as the shell's redirections
// understand it: /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N and /proc/PID/fd/N with the run's own PID. -1 for any other
// path, which is opened as a path.
int owndescriptor(const char *path);

// The image, open for reading, and what fstat said of it when it was opened.
struct imagefile {
	uniquefd fd{-1};
	struct stat st {};
};

// Opens path as the image: a path naming one of the run's own descriptors
// is read through a copy of it, from where it stands; anything else is
// opened read-only. The descriptor is never 0, 1 or 2, so that a run started
// with one of them closed prints nothing into the image or the sprite.
// Returns 0, or the reason; a folder is EISDIR.
int openimage(const char *path, imagefile &image);

// True when st, a file about to be written, is the image: the same regular
// file, which writing would destroy; the same FIFO or pipe, which the run
// would read back from for ever; or the same block device, whatever node
// names it. A character device such as /dev/null may be both.
bool isimage(const struct stat &st, const struct stat &image);
