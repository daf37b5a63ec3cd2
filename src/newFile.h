// The first way to write a sprite: a new file beside the output that takes
// everything of the old sprite and is put at the output's name once it is
// whole and closed. Whatever stops the run, the output's path holds the old
// sprite or the new one.
//
// Where the file system makes unnamed files (O_TMPFILE: tmpfs, ext4, XFS,
// btrfs), the new file has no name while it is written: a kill at any
// instant, or a crash, leaves nothing of it, and no one can open it. A new
// sprite is then linked straight to its name, which never replaces a file;
// a file that another program put there meanwhile is then looked at as an
// old sprite would have been, and replaced only where that one would (see
// outputFile.h), taking everything of it. A
// replacement is linked to a hidden name, ".NAME.tilewright-XXXXXXXX", only
// to be renamed over the old sprite at once. Elsewhere (NFS, some FUSE and
// overlay mounts, and without /proc, through which an unnamed file is linked)
// the new file is made at that hidden name from the start,
// and a kill while it is written leaves it there.
//
// A replacement at a hidden name is created with owner-only permission bits,
// so that no one else can open it while the run writes, and an unnamed one,
// which no one else can open, with the old sprite's; it takes the old sprite's owner,
// group, extended attributes (ACL included), chattr flags and project id
// before a byte is written, and the old sprite's permission bits and file
// capabilities (security.capability) only after the last write, so that the
// kernel, which clears the set-user-ID and set-group-ID bits and the
// capabilities on a write, keeps them. At no instant does it grant anything
// the old sprite did not. A new sprite, with no old one to take after, is
// created as any file in its folder is: 0666 less the umask, or what the
// folder's default ACL gives.
#pragma once

#include "keepAttributes.h"
#include "outputPath.h"
#include "pendingFiles.h"

#include <climits>
#include <sys/stat.h>

class newfile {
public:
	// How the new file may be made: unnamed only, unnamed where the file
	// system makes unnamed files and named elsewhere, or named. tofreename:
	// unnamed only, for a new sprite whose name was never looked up, which
	// commit() links to that name only where it is free, and otherwise fails
	// with runerror::nameinuse, replacing nothing.
	enum class naming { unnamed, unnamedornamed, named, tofreename };

	newfile() = default;
	~newfile() { discard(); }
	newfile(const newfile &) = delete;
	newfile &operator=(const newfile &) = delete;

	// Creates the new file for name in the folder dir, which must stay open
	// (AT_FDCWD for the working folder). old and oldfd: the sprite it is to
	// replace, which fstat says is old; nullptr and -1 for a new sprite.
	// how: naming::unnamed fails with EOPNOTSUPP where the file system makes
	// no unnamed files. Returns 0, or the reason; cannotkeep is then set
	// where the new file could not be given everything of the old sprite,
	// and is gone again: the old one is to be rewritten in place.
	// fs: what is known of the folder's file system (outputPath.h's
	// folderinfo: whether its close reports nothing that a write did not,
	// whether it keeps project ids), or nullptr for nothing.
	int create(int dir, const char *name, const struct stat *old, int oldfd, naming how, const folderinfo *fs,
		   bool &cannotkeep);

	int fd() const noexcept { return file_.fd(); }
	// The new file's name in its folder; empty while it has none.
	const char *name() const noexcept { return name_; }

	// Gives the new file its final permission bits and capabilities, closes
	// it, checking the close, and puts it at the output's name. Returns 0,
	// and the sprite then stays whatever comes next, or the reason, and the
	// new file is still there for discard(); EEXIST for a new sprite:
	// another program put a file at the name since the caller looked, and
	// the new file is still there for replace() and another commit().
	int commit();

	// Makes a new sprite, whose commit() met a file at its name,
	// the replacement of that file, which fstat says is old and which is
	// open on oldfd, as create() would have: owner-only, then everything of
	// old's. Returns 0, or the reason; cannotkeep is then set where the new
	// file could not be given everything of old.
	int replace(const struct stat &old, int oldfd, bool &cannotkeep);
	bool replacing() const noexcept { return replacing_; }

	// Removes the new file, or empties it where it cannot be removed.
	// Returns 0, or the reason it is still there.
	int discard();

private:
	int createnamed(int dir, const char *name, mode_t mode, struct stat &st);
	int takeafter(const struct stat &old, int oldfd, const struct stat &st);

	int dir_ = -1;
	const char *target_ = nullptr;
	char name_[NAME_MAX + 1] = {};
	bool unnamed_ = false;
	bool freeonly_ = false; // naming::tofreename
	bool replacing_ = false; // an old sprite is there, whose permission bits mode_ holds
	bool setmode_ = true;    // and they are to be given after the last write
	bool quietclose_ = false;
	bool noprojects_ = false; // the file system keeps none
	pendingfiles::pendingfile file_;
	mode_t mode_ = 0;
	struct stat st_ {}; // a replacement's, once made
	keptcapability capability_;
};
