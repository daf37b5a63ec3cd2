// The sprite being written. It is removed again unless the run commits it
// after a checked close: on a failed read or write, and on a signal that ends
// the run, alike. Only a regular file that this run created or emptied is
// ever removed; FIFOs and devices are left as they are.
#pragma once

#include "uniqueFd.h"

#include <sys/stat.h>

class outputfile {
public:
	outputfile() = default;
	~outputfile() { discard(); }
	outputfile(const outputfile &) = delete;
	outputfile &operator=(const outputfile &) = delete;

	// Opens path for writing. A missing file is created; an existing one is
	// left as it is until begin(), so that a run stopped before then keeps
	// the old sprite. Returns 0, or the reason it could not be opened.
	int open(const char *path);

	int fd() const noexcept { return fd_.get(); }

	// Empties an existing regular file, in place rather than replacing it,
	// so that it keeps its permissions and links: from here until commit()
	// the sprite is incomplete. Returns 0 or the reason.
	int begin();

	// Closes the file, checking the close. Returns 0, and the sprite then
	// stays whatever comes next, or the reason.
	int commit();

	// Removes the sprite now, if this run created or emptied it and has not
	// committed it. Returns 0, or the reason the removal failed.
	int discard();

private:
	int create(const char *path, int flag);

	uniquefd fd_{-1};
	struct stat st_ {};
};
