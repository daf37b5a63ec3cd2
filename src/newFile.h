// The first way to write a sprite: a new hidden file beside the output,
// ".NAME.tilewright-XXXXXXXX", that takes everything of the old sprite and is
// renamed over it once it is whole and closed. Whatever stops the run, the
// output's path holds the old sprite or the new one.
//
// The new file is created with owner-only permission bits, so that no one
// else can open it while the run writes; it takes the old sprite's owner,
// group, extended attributes (ACL included), chattr flags and project id
// before a byte is written, and the old sprite's permission bits only after
// the last write, so that the kernel, which clears the set-user-ID and
// set-group-ID bits on a write, keeps them. At no instant does it grant
// anything the old sprite did not. A new sprite, with no old one to take
// after, is created as any file in its folder is: 0666 less the umask, or
// what the folder's default ACL gives.
#pragma once

#include "uniqueFd.h"

#include <climits>
#include <sys/stat.h>

class newfile {
public:
	// What create() came to.
	enum made { created, cannotkeep, failed };

	newfile() = default;
	~newfile() { discard(); }
	newfile(const newfile &) = delete;
	newfile &operator=(const newfile &) = delete;

	// Creates the new file beside name in the folder dir, which must stay
	// open, and arms it in slot (pendingFiles.h). old and oldfd: the sprite
	// it is to replace, which fstat says is old; nullptr and -1 for a new
	// sprite. cannotkeep: the new file could not be given everything of the
	// old sprite, and is gone again; the old one is then to be rewritten in
	// place. failed: err says why.
	made create(int dir, const char *name, int slot, const struct stat *old, int oldfd, int &err);

	int fd() const noexcept { return file_.get(); }
	// The new file's name in its folder.
	const char *name() const noexcept { return name_; }

	// Gives the new file its final permission bits, closes it, checking the
	// close, and renames it over the output. Returns 0, and the sprite then
	// stays whatever comes next, or the reason, and the new file is still
	// there for discard().
	int commit();

	// Removes the new file, or empties it where it cannot be removed.
	// Returns 0, or the reason it is still there.
	int discard();

private:
	int dir_ = -1;
	const char *target_ = nullptr;
	int slot_ = -1;
	char name_[NAME_MAX + 1] = {};
	uniquefd file_{-1};
	mode_t mode_ = 0;
	bool setmode_ = false;
};
