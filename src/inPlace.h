// The second way to write a sprite: the existing file rewritten in place,
// under an exclusive flock, so that runs sharing it take turns, and it keeps
// its links, owner and attributes. For a sprite that a rename would lose
// (outputFile.h says which). The sprite is emptied only at begin(), and
// counts as this run's to remove only from then on; one that cannot be
// finished is emptied, for its other links, then removed, or left empty
// where it cannot be removed.
#pragma once

#include "pendingFiles.h"

#include <sys/stat.h>

class inplacefile {
public:
	inplacefile() = default;
	~inplacefile() { discard(); }
	inplacefile(const inplacefile &) = delete;
	inplacefile &operator=(const inplacefile &) = delete;

	// Takes the sprite and locks it, waiting for the lock, and saying once
	// "waiting for another program's lock on 'shown'" where another program
	// holds it:
	//   fd     the sprite, open for writing;
	//   st     what fstat says of it;
	//   dir    the folder that holds it, which must stay open (AT_FDCWD for
	//          the working folder); -1 where it has no name the run may
	//          remove, and is found again by shown;
	//   name   its name in dir;
	//   shown  the path as the user gave it.
	// Returns 0, or the reason; stale: the name no longer leads to the file
	// locked, and the caller looks again.
	int lock(int fd, const struct stat &st, int dir, const char *name, const char *shown, bool &stale);

	int fd() const noexcept { return file_.fd(); }

	// Empties the sprite: from here until commit() it is incomplete, and
	// each write to it must be inside a pendingfiles::writing. Returns 0, or
	// the reason.
	int begin();

	// Closes the sprite, checking the close, and lets the lock go. Returns 0,
	// and the sprite then stays whatever comes next, or the reason.
	int commit();

	// Removes the emptied sprite, or leaves it empty where it cannot.
	// Returns 0, or the reason it is still there.
	int discard();

private:
	pendingfiles::pendingfile file_;
	struct stat st_ {};
	int dir_ = -1;
	const char *name_ = nullptr;
};
