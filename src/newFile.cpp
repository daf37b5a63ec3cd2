#include "newFile.h"

#include "digits.h"
#include "errors.h"
#include "hiddenName.h"
#include "outputPath.h"
#include "renameNoReplace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Whether openat's O_TMPFILE failed because the file system, or the kernel,
// makes no unnamed files: then a named one is made instead. Other errors,
// such as a folder the run may not write, are the folder's own.
bool nounnamedfiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS; }

// "/proc/self/fd/N", through which the kernel links an unnamed file.
void procpath(char (&buf)[32], int fd)
{
	char digits[24];
	static constexpr char prefix[] = "/proc/self/fd/";
	char *p = buf;
	for (const char *c = prefix; *c != '\0'; ++c)
		*p++ = *c;
	for (const char *d = decimal(static_cast<unsigned long long>(fd), digits); *d != '\0'; ++d)
		*p++ = *d;
	*p = '\0';
}

// Whether the kernel can give the run's unnamed files a name. Through
// /proc any user can; without /proc (a chroot, a minimal container) only
// through AT_EMPTY_PATH, which kernels before Linux 6.10 grant only with
// CAP_DAC_READ_SEARCH: a sprite written whole could then never be linked,
// and would go with the run. So /proc is looked for once per process, at
// its first unnamed file, fd, and where it is missing every new file is
// named from the start, as on a file system that makes no unnamed files.
// Threads that ask at once may both look, and agree.
std::atomic<int> procfound{-1}; // -1: not looked for yet

bool linkable(int fd)
{
	int found = procfound.load(std::memory_order_relaxed);
	if (found < 0) {
		char proc[32];
		procpath(proc, fd);
		struct stat st;
		found = fstatat(AT_FDCWD, proc, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
		procfound.store(found, std::memory_order_relaxed);
	}
	return found == 1;
}

// Set once the kernel has refused AT_EMPTY_PATH to this process: every
// later link goes through /proc at once.
std::atomic<bool> emptypathrefused{false};

// Links fd, an unnamed file, to name in the folder dir; never replaces a
// file there (EEXIST). Through AT_EMPTY_PATH, which Linux 6.10 and later
// grant for a file that the caller opened itself, and older kernels only
// with CAP_DAC_READ_SEARCH (ENOENT otherwise); where it is refused, through
// /proc, which any user may. AT_EMPTY_PATH first: the walk of
// "/proc/self/fd/N" cost half as much again as the link itself, a tenth of
// a small sprite on tmpfs. Returns 0, or -1 with errno set.
int linkfd(int fd, int dir, const char *name)
{
	if (!emptypathrefused.load(std::memory_order_relaxed)) {
		if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
			return 0;
		if (errno != ENOENT)
			return -1;
		emptypathrefused.store(true, std::memory_order_relaxed);
	}
	char proc[32];
	procpath(proc, fd);
	return linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
}

} // namespace

int newfile::create(int dir, const char *name, const struct stat *old, int oldfd, naming how, const folderinfo *fs,
		    bool &cannotkeep)
{
	// From scratch: an open that looks again may make a second one.
	cannotkeep = false;
	discard();
	dir_ = dir;
	target_ = name;
	name_[0] = '\0';
	unnamed_ = false;
	freeonly_ = how == naming::tofreename;
	replacing_ = false;
	setmode_ = true;
	quietclose_ = fs != nullptr && fs->quietclose;
	noprojects_ = fs != nullptr && fs->noprojects;
	capability_ = {};
	// Unnamed where the file system can: until commit() nothing of it is on
	// disk for anything to remove, whatever ends the run, and no one but this
	// run can open it, so a replacement may have the old sprite's
	// permission bits from the start (less the set-id ones, which a write
	// would clear), and then needs no fchmod where the umask and the
	// folder's default ACL leave them as they are. Not O_EXCL, which would
	// keep it from ever being linked: only this run holds it.
	int fd = -1;
	if (how != naming::named && procfound.load(std::memory_order_relaxed) != 0 && !nounnamed(dir)) {
		fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, old != nullptr ? old->st_mode & 0777 : 0666);
		if (fd < 0 && !nounnamedfiles(errno))
			return errno;
		if (fd < 0)
			remembernounnamed(dir); // asked once per folder (outputPath.h)
		if (fd >= 0 && !linkable(fd)) {
			close(fd); // nothing written: nothing a failed close could lose
			fd = -1;
		}
	}
	if (fd < 0 && (how == naming::unnamed || how == naming::tofreename))
		return EOPNOTSUPP;
	struct stat st;
	if (fd >= 0) {
		file_.adopt(fd);
		unnamed_ = true;
		if (old == nullptr)
			return 0;
		if (fstat(fd, &st) != 0)
			return errno;
	} else if (int err = createnamed(dir, name, old != nullptr ? 0600 : 0666, st)) {
		return err;
	}
	if (old == nullptr)
		return 0;
	if (int err = takeafter(*old, oldfd, st)) {
		discard();
		cannotkeep = true;
		return err;
	}
	setmode_ = !unnamed_ || (st.st_mode & 07777) != (old->st_mode & 07777) || capability_.attributes;
	return 0;
}

int newfile::replace(const struct stat &old, int oldfd, bool &cannotkeep)
{
	// Owner-only first, as a replacement is made: once it takes the place
	// of that file it shows only what that file showed.
	cannotkeep = false;
	struct stat st;
	if (fchmod(file_.fd(), 0600) != 0 || fstat(file_.fd(), &st) != 0)
		return errno;
	setmode_ = true;
	if (int err = takeafter(old, oldfd, st)) {
		cannotkeep = true;
		return err;
	}
	return 0;
}

// Makes the new file, which fstat says is st, a replacement of old.
int newfile::takeafter(const struct stat &old, int oldfd, const struct stat &st)
{
	replacing_ = true;
	mode_ = old.st_mode & 07777;
	st_ = st;
	return keepattributes(oldfd, old, file_.fd(), st, capability_, !noprojects_);
}

// The new file at a hidden name of its own, armed before a signal can come.
int newfile::createnamed(int dir, const char *name, mode_t mode, struct stat &st)
{
	pendingfiles::hold held;
	if (int err = file_.reserve())
		return err;
	for (unsigned attempt = 0; file_.fd() < 0; ++attempt) {
		hiddenname(name_, name, attempt);
		file_.adopt(openat(dir, name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
		if (file_.fd() < 0 && (errno != EEXIST || attempt == 99))
			return errno;
	}
	if (fstat(file_.fd(), &st) != 0) {
		int err = errno;
		unlinkat(dir, name_, 0);
		file_.adopt(-1);
		return err;
	}
	return file_.arm(held, dir, name_, st, false);
}

int newfile::commit()
{
	// After the last write, which would clear set-user-ID, set-group-ID and
	// the capabilities.
	if (replacing_ && setmode_ && fchmod(file_.fd(), mode_) != 0)
		return errno;
	if (int err = restorecapability(file_.fd(), capability_))
		return err;
	if (unnamed_ && !replacing_) {
		// A new sprite: whole once it has its name, and nothing to remove
		// before, so no signal need be held off. A file that another
		// program put at the name meanwhile is not replaced blindly: the
		// caller looks at it as at an old sprite (replace()), or, for a
		// sprite guessed new, opens the output again from the start.
		// Where a close may fail (NFS, FUSE and the like), it is made
		// first, on the file, with a copy of the descriptor kept to link
		// it; where the file system's close reports nothing (tmpfs, ext4,
		// XFS, btrfs), it comes after the link, its result still checked.
		if (!quietclose_)
			if (int err = file_.closekeepingcopy())
				return err;
		if (linkfd(file_.fd(), dir_, target_) != 0)
			return errno == EEXIST && freeonly_ ? runerror::nameinuse : errno;
		if (quietclose_ && file_.closefile() != 0) {
			int err = errno;
			unlinkat(dir_, target_, 0); // linked just now, and not whole after all
			return err;
		}
		file_.keep();
		return 0;
	}
	if (unnamed_) {
		// A name for the rename only, taken and given up at once; linked
		// and armed in one section, so that no signal comes between them.
		pendingfiles::hold held;
		if (int err = file_.reserve())
			return err;
		for (unsigned attempt = 0;; ++attempt) {
			hiddenname(name_, target_, attempt);
			if (linkfd(file_.fd(), dir_, name_) == 0)
				break;
			if (errno != EEXIST || attempt == 99) {
				name_[0] = '\0';
				return errno;
			}
		}
		file_.arm(held, dir_, name_, st_, false); // reserved: cannot fail
	}
	// Closed, and the close checked, before it takes the sprite's place. An
	// unnamed one, linked just now, is from here removed by its hidden name
	// alone; a named one keeps a copy of its descriptor, as on NFS its
	// hidden name may be neither renamed nor removed and is then emptied,
	// and as it may still become another file's replacement (replace()).
	if ((unnamed_ ? file_.closefile() : file_.closekeepingcopy()) != 0)
		return errno;
	// Held, so that a signal that comes now cannot remove a sprite that is
	// whole; it ends the run once the sprite is in place. A named new
	// sprite, as an unnamed one is linked, never replaces a file that
	// another program put at its name meanwhile: EEXIST, as above.
	pendingfiles::hold held;
	if (!replacing_) {
		if (int err = renamenoreplace(dir_, name_, target_))
			return err;
	} else if (renameat(dir_, name_, dir_, target_) != 0) {
		return errno;
	}
	file_.keep();
	return 0;
}

int newfile::discard() { return file_.discard(); }
