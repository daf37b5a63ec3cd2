#include "outputPath.h"

#include "stickyFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U // Linux 5.8; older headers lack the name
#endif

namespace {

// As many links as the kernel itself follows before it gives up.
constexpr int maxlinks = 40;

// Splits path, of length n, at its last slash: the folder goes to folder
// ("." when there is none) and the last component to name. Fails with
// ENAMETOOLONG, or EISDIR for a path that ends in a slash.
int split(const char *path, std::size_t n, char (&folder)[PATH_MAX], char (&name)[NAME_MAX + 1])
{
	const char *slash = nullptr;
	for (std::size_t i = 0; i < n; ++i)
		if (path[i] == '/')
			slash = path + i;
	const char *last = slash != nullptr ? slash + 1 : path;
	std::size_t lastlen = n - static_cast<std::size_t>(last - path);
	if (lastlen == 0)
		return n == 0 ? ENOENT : EISDIR;
	if (lastlen > NAME_MAX)
		return ENAMETOOLONG;
	*copyname(name, last, lastlen) = '\0';
	if (slash == nullptr) {
		copyname(folder, ".", 2);
		return 0;
	}
	std::size_t folderlen = slash == path ? 1 : static_cast<std::size_t>(slash - path);
	if (folderlen >= sizeof folder)
		return ENAMETOOLONG;
	*copyname(folder, path, folderlen) = '\0';
	return 0;
}

// Whether the kernel would refuse to follow link, which lstat says is st,
// in the folder dir: with fs.protected_symlinks set, a link in a sticky
// world-writable folder, such as /tmp, is followed only when its owner is
// the follower or the folder's owner. The setting is read only for such a
// link, the one case it decides.
bool protectedlink(int dir, const struct stat &link)
{
	struct stat folder;
	if (link.st_uid == runuid() || fstatat(dir, "", &folder, AT_EMPTY_PATH) != 0)
		return false;
	if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link.st_uid == folder.st_uid)
		return false;
	return protectedsymlinks() != 0;
}

bool underproc(int dir)
{
	struct statfs fs;
	return (dir == AT_FDCWD ? statfs(".", &fs) : fstatfs(dir, &fs)) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The last folder other than the working one that this thread's paths named,
// open, with what is known of it, and the same for the working folder.
struct cachedfolder {
	char path[PATH_MAX];
	int fd = -1;
	folderinfo info;
	bool nounnamed = false; // its file system refused an unnamed file
};
thread_local cachedfolder cached;
thread_local folderinfo working;
thread_local bool workingnounnamed = false;

bool samepath(const char *a, const char *b)
{
	for (; *a != '\0' && *a == *b; ++a, ++b) {
	}
	return *a == *b;
}

// Points dir at folder, a path: the working folder without opening it, the
// thread's cached folder where folder still leads to it, or a newly opened
// one, which is then cached in its place; info is what is known of it. The
// cached one is checked with one statx of its path, followed as the open
// followed it, which also says what the sprite needs to know of it now.
// Returns 0, or the reason.
int openfolder(const char *folder, folderfd &dir, folderinfo &info)
{
	if (samepath(folder, ".")) {
		dir.borrow(AT_FDCWD);
		if (!working.known && lookatfolder(AT_FDCWD, ".", 0, working) == 0)
			filesystem(AT_FDCWD, working);
		info = working;
		return 0;
	}
	if (cached.fd >= 0 && samepath(folder, cached.path)) {
		folderinfo now;
		if (cached.info.known && lookatfolder(AT_FDCWD, folder, 0, now) == 0 && now.dev == cached.info.dev &&
		    now.ino == cached.info.ino) {
			keepfilesystem(now, cached.info);
			cached.info = now;
			info = now;
			dir.borrow(cached.fd);
			return 0;
		}
	}
	int fd = openat(AT_FDCWD, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	// The folder before it is closed only where it stood for this thread's
	// last path, whose sprite is done.
	if (cached.fd >= 0)
		close(cached.fd);
	cached.fd = fd;
	cached.info = {};
	if (lookatfolder(fd, "", AT_EMPTY_PATH, cached.info) == 0)
		filesystem(fd, cached.info);
	cached.nounnamed = false;
	std::strcpy(cached.path, folder); // fortified: checked against the buffer's size at run time
	info = cached.info;
	dir.borrow(fd);
	return 0;
}

} // namespace

bool nounnamed(int dir)
{
	if (dir == AT_FDCWD)
		return workingnounnamed;
	return dir >= 0 && dir == cached.fd && cached.nounnamed;
}

void remembernounnamed(int dir)
{
	if (dir == AT_FDCWD)
		workingnounnamed = true;
	else if (dir >= 0 && dir == cached.fd)
		cached.nounnamed = true;
}

int resolve(const char *path, outputpath &out, bool guessmissing)
{
	char folder[PATH_MAX], target[PATH_MAX];
	out.exists = false;
	out.pinned = true;
	out.followed = false;
	std::size_t n = std::strlen(path);
	if (n > 0 && path[n - 1] == '/') { // names a folder, which cannot be a sprite
		struct stat st;
		return fstatat(AT_FDCWD, path, &st, 0) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
	}
	if (int err = split(path, n, folder, out.name))
		return err;
	if (int err = openfolder(folder, out.dir, out.folder))
		return err;
	if (guessmissing)
		return 0;
	for (int links = 0;; ++links) {
		out.exists = lookat(out.dir.get(), out.name, out.st, out.mount) == 0;
		if (!out.exists)
			return errno == ENOENT ? 0 : errno;
		if (!S_ISLNK(out.st.st_mode))
			return 0;
		if (links == maxlinks)
			return ELOOP;
		if (protectedlink(out.dir.get(), out.st))
			return EACCES; // as the shell's > and cp say
		if (underproc(out.dir.get())) {
			out.pinned = false;
			out.dir.reset(-1);
			return 0;
		}
		out.followed = true;
		ssize_t len = readlinkat(out.dir.get(), out.name, target, sizeof target);
		if (len < 0)
			return errno == EINVAL ? EAGAIN : errno; // EINVAL: no longer a link since it was looked at
		if (static_cast<std::size_t>(len) == sizeof target)
			return ENAMETOOLONG;
		// The link's target is relative to the folder that holds the link.
		if (int err = split(target, static_cast<std::size_t>(len), folder, out.name))
			return err;
		if (std::strcmp(folder, ".") != 0) {
			int dir = openat(out.dir.get(), folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
			if (dir < 0)
				return errno;
			out.dir.reset(dir);
			out.folder = {}; // a folder of the link's: asked of when needed
		}
	}
}

int lookbeneath(int dir, const char *name, const folderinfo *folder, outputpath &out, bool guessmissing)
{
	out.exists = false;
	out.pinned = true;
	out.followed = false;
	std::size_t n = std::strlen(name);
	if (n > NAME_MAX)
		return ENAMETOOLONG;
	*copyname(out.name, name, n) = '\0';
	out.dir.borrow(dir);
	out.folder = folder != nullptr ? *folder : folderinfo{};
	if (guessmissing)
		return 0;
	out.exists = lookat(dir, out.name, out.st, out.mount) == 0;
	if (!out.exists)
		return errno == ENOENT ? 0 : errno;
	return S_ISLNK(out.st.st_mode) ? ELOOP : 0;
}

namespace {

dev_t deviceof(const struct statx &sx) { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }

} // namespace

int lookat(int dir, const char *name, struct stat &st, unsigned long long &mount)
{
	struct statx sx;
	if (statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0)
		return -1;
	st = {};
	st.st_dev = deviceof(sx);
	st.st_ino = sx.stx_ino;
	st.st_mode = sx.stx_mode;
	st.st_nlink = sx.stx_nlink;
	st.st_uid = sx.stx_uid;
	st.st_gid = sx.stx_gid;
	st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
	st.st_size = static_cast<off_t>(sx.stx_size);
	st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
	st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
	st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
	st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
	st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
	mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
	return 0;
}

int lookatfolder(int dir, const char *name, int flags, folderinfo &info)
{
	struct statx sx;
	if (statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0)
		return errno;
	if (!S_ISDIR(sx.stx_mode))
		return ENOTDIR;
	info.known = true;
	info.dev = deviceof(sx);
	info.ino = sx.stx_ino;
	info.mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
	info.sealed = (sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
	return 0;
}

void filesystem(int dir, folderinfo &info)
{
	struct statfs fs;
	info.quietclose = info.noprojects = false;
	if ((dir == AT_FDCWD ? statfs(".", &fs) : fstatfs(dir, &fs)) != 0)
		return;
	switch (fs.f_type) {
	case TMPFS_MAGIC:
		// Linux's shmem_fileattr_set() refuses a project id, which tmpfs
		// has no place for: one ioctl less for every replaced sprite.
		info.noprojects = true;
		[[fallthrough]];
	case EXT4_SUPER_MAGIC: // ext2 and ext3 too
	case XFS_SUPER_MAGIC:
	case BTRFS_SUPER_MAGIC:
		info.quietclose = true;
		break;
	default:
		break;
	}
}
