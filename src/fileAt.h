// A file as the run finds it: by a path, as the user gave it and as open(2)
// follows it, or by one name in a folder that the caller holds open, as a
// walk through descriptors finds files (--target-directory's folders, and
// paths longer than PATH_MAX).
#pragma once

#include <fcntl.h>

struct fileat {
	int dir = AT_FDCWD; // AT_FDCWD with a path; otherwise a folder the caller holds, and name is one component
	const char *name = nullptr;
	// A symbolic link at the name, and on the way to it, is followed, as a
	// path's is; false: the name is looked at as it is, and a link there is
	// never followed (outputfile refuses it: ELOOP).
	bool follow = true;

	static fileat path(const char *p) { return {AT_FDCWD, p, true}; }
	static fileat beneath(int dir, const char *name) { return {dir, name, false}; }
};
