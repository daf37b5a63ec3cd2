// Where a sprite goes: the folder that holds it, opened once, and its name in
// that folder. Every later look-up, creation, rename and removal is made
// relative to the folder's descriptor, so renaming or swapping a folder above
// it cannot redirect any of them, and a path longer than PATH_MAX works.
//
// The working folder is the process's own, held by the kernel as a
// descriptor would be: it is used as AT_FDCWD, and never opened. The last
// other folder a thread's path named stays open for the thread's next path,
// as a batch writes many sprites to one folder; it is used again only while
// the path still leads to it, so a folder renamed or swapped between two
// sprites takes no write meant for the other.
#pragma once

#include "fileAt.h"
#include "uniqueFd.h"

#include <climits>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// The descriptor of a sprite's folder: AT_FDCWD, one of the thread's
// folder cache, or one of its own, closed with it. -1: none.
class folderfd {
public:
	folderfd() = default;
	folderfd(const folderfd &) = delete;
	folderfd &operator=(const folderfd &) = delete;

	int get() const noexcept { return fd_; }
	// A descriptor that stays open elsewhere, or AT_FDCWD.
	void borrow(int fd) noexcept
	{
		own_.reset(-1);
		fd_ = fd;
	}
	// A descriptor of its own; -1 for none.
	void reset(int fd) noexcept
	{
		own_.reset(fd);
		fd_ = fd;
	}

private:
	int fd_ = -1;
	uniquefd own_{-1};
};

// What the run knows of a sprite's folder, asked with the look-up that finds
// or checks the folder, so that a sprite costs no call of its own for it.
struct folderinfo {
	bool known = false; // the rest is set
	dev_t dev = 0;
	ino_t ino = 0;
	unsigned long long mount = 0; // its mount's id; 0 where the kernel does not say (before 5.8, some emulators)
	bool sealed = false;          // append-only or immutable: no rename can replace a file in it
	// Its file system reports nothing at a close that a write did not: it
	// has no flush of its own (tmpfs, ext2 to ext4, XFS, btrfs), so a new
	// file's close need not be made, and checked, before it is linked.
	bool quietclose = false;
	// Its file system keeps no project id, and refuses to set one (tmpfs):
	// an old sprite there has none to be asked for.
	bool noprojects = false;
};

// Fills info from one statx of name in dir (flags as statx's: AT_EMPTY_PATH
// with "" for dir itself). Returns 0, or the reason; ENOTDIR for a file that
// is not a folder. What filesystem() says is left as it is.
int lookatfolder(int dir, const char *name, int flags, folderinfo &info);

// What info keeps of the file system of the folder open on dir, from one
// statfs: quietclose and noprojects. Once per folder.
void filesystem(int dir, folderinfo &info);

// Keeps in to what filesystem() put in from, which the same folder's later
// look leaves out.
inline void keepfilesystem(folderinfo &to, const folderinfo &from)
{
	to.quietclose = from.quietclose;
	to.noprojects = from.noprojects;
}

struct outputpath {
	folderfd dir;
	folderinfo folder; // what is known of dir; known false where nothing is
	char name[NAME_MAX + 1] = {};
	// What the name holds: st and mount are valid when exists is true.
	bool exists = false;
	struct stat st {};
	unsigned long long mount = 0; // the mount the file is on, as folderinfo's
	// False when a symbolic link on the way lives under /proc, as
	// /dev/stdout's does: such a link names an open file, not a path, and
	// only the kernel can follow it. dir and name are then unset.
	bool pinned = true;
	// True when a symbolic link was followed: dir is then not the folder
	// that the path names.
	bool followed = false;
};

// Copies the n bytes of a name or path to dst and returns the end of the
// copy. Names are short: a plain loop here spares each run the loader's work
// of binding another string routine of libc's.
inline char *copyname(char *dst, const char *src, std::size_t n)
{
	for (std::size_t i = 0; i < n; ++i)
		dst[i] = src[i];
	return dst + n;
}

// Whether the file system of the folder open on dir refused this thread an
// unnamed file (O_TMPFILE) before: remembered, by remembernounnamed(), for
// the working folder and for the thread's cached folder while it stays
// cached, so that a batch on NFS asks once per folder, not once per sprite.
// Any other folder is never remembered.
bool nounnamed(int dir);
void remembernounnamed(int dir);

// Finds where path leads, following symbolic links at the last component one
// step at a time, each against the folder that holds it. A symbolic link
// output stays a link: out ends at the file it leads to, or at the name that
// file would have. Returns 0, or the reason; EAGAIN: another program
// replaced a link on the way while it was followed, and the caller looks
// again. guessmissing: the last component is not looked up at all, and out
// says it is missing, for a caller that only ever links a new file there
// where the name is free (outputfile::open's guess).
int resolve(const char *path, outputpath &out, bool guessmissing = false);

// Looks at name in dir without following a link there, as fstatat with
// AT_SYMLINK_NOFOLLOW does, and says its mount as well: one statx. Returns 0,
// or -1 with errno set.
int lookat(int dir, const char *name, struct stat &st, unsigned long long &mount);

// The sprite as name in the folder open on dir, a folder that the caller
// opened beneath --target-directory's without following a link: looked at as
// it is, never followed, so that a link there is ELOOP, and nothing but that
// folder is ever touched. guessmissing as for resolve().
// folder: what the caller knows of dir, or nullptr.
int lookbeneath(int dir, const char *name, const folderinfo *folder, outputpath &out, bool guessmissing = false);

// resolve() for a path, lookbeneath() for a name in a folder.
inline int locate(const fileat &where, outputpath &out, bool guessmissing = false)
{
	return where.follow ? resolve(where.name, out, guessmissing)
			    : lookbeneath(where.dir, where.name, where.folder, out, guessmissing);
}
