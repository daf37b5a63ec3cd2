#include "outputPath.h"

#include "stickyFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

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
	if (link.st_uid == geteuid() || fstatat(dir, "", &folder, AT_EMPTY_PATH) != 0)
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
// open, and its identity once a second path has named it.
struct cachedfolder {
	char path[PATH_MAX];
	int fd = -1;
	bool known = false; // dev and ino are set
	dev_t dev = 0;
	ino_t ino = 0;
	bool nounnamed = false; // its file system refused an unnamed file
};
thread_local cachedfolder cached;
thread_local bool workingnounnamed = false; // the same for the working folder

bool samepath(const char *a, const char *b)
{
	for (; *a != '\0' && *a == *b; ++a, ++b) {
	}
	return *a == *b;
}

// Points dir at folder, a path: the working folder without opening it, the
// thread's cached folder where folder still leads to it, or a newly opened
// one, which is then cached in its place. Returns 0, or the reason.
int openfolder(const char *folder, folderfd &dir)
{
	if (samepath(folder, ".")) {
		dir.borrow(AT_FDCWD);
		return 0;
	}
	if (cached.fd >= 0 && samepath(folder, cached.path)) {
		struct stat now;
		if (!cached.known && fstat(cached.fd, &now) == 0) {
			cached.dev = now.st_dev;
			cached.ino = now.st_ino;
			cached.known = true;
		}
		// Followed as the open followed it.
		if (cached.known && stat(folder, &now) == 0 && now.st_dev == cached.dev && now.st_ino == cached.ino) {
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
	cached.known = false;
	cached.nounnamed = false;
	std::strcpy(cached.path, folder); // fortified: checked against the buffer's size at run time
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
		return stat(path, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
	}
	if (int err = split(path, n, folder, out.name))
		return err;
	if (int err = openfolder(folder, out.dir))
		return err;
	if (guessmissing)
		return 0;
	for (int links = 0;; ++links) {
		out.exists = fstatat(out.dir.get(), out.name, &out.st, AT_SYMLINK_NOFOLLOW) == 0;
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
		}
	}
}

int lookbeneath(int dir, const char *name, outputpath &out, bool guessmissing)
{
	out.exists = false;
	out.pinned = true;
	out.followed = false;
	std::size_t n = std::strlen(name);
	if (n > NAME_MAX)
		return ENAMETOOLONG;
	*copyname(out.name, name, n) = '\0';
	out.dir.borrow(dir);
	if (guessmissing)
		return 0;
	out.exists = fstatat(dir, out.name, &out.st, AT_SYMLINK_NOFOLLOW) == 0;
	if (!out.exists)
		return errno == ENOENT ? 0 : errno;
	return S_ISLNK(out.st.st_mode) ? ELOOP : 0;
}
