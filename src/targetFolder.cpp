#include "targetFolder.h"

#include "openBeneath.h"
#include "uniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// image less its leading "./" components.
const char *withoutdot(const char *image)
{
	while (image[0] == '.' && image[1] == '/') {
		image += 2;
		while (*image == '/')
			++image;
	}
	return image;
}

} // namespace

const char *targetproblem(const char *image)
{
	if (image[0] == '/')
		return "is an absolute path (--target-directory takes relative ones)";
	for (const char *p = image; *p != '\0';) {
		const char *start = p;
		while (*p != '\0' && *p != '/')
			++p;
		// The length test lets names such as "..a" or "..." through.
		if (p - start == 2 && start[0] == '.' && start[1] == '.')
			return "has a '..' component, which would lead out of --target-directory";
		while (*p == '/')
			++p;
	}
	return nullptr;
}

const char *targetpath(const char *dir, const char *image, char (&buf)[PATH_MAX])
{
	image = withoutdot(image);
	std::size_t dn = std::strlen(dir), in = std::strlen(image);
	while (dn > 1 && dir[dn - 1] == '/')
		--dn;
	bool slash = dir[dn - 1] != '/';
	// sizeof ".spr" is 5, its final zero included: "out" and "a" need 3 + 1 + 1 + 5 = 10 bytes.
	if (dn + slash + in + sizeof ".spr" > sizeof buf)
		return nullptr;
	char *p = buf;
	std::memcpy(p, dir, dn);
	p += dn;
	if (slash)
		*p++ = '/';
	std::memcpy(p, image, in);
	std::memcpy(p + in, ".spr", sizeof ".spr");
	return buf;
}

int targetfolders::open(int dir, const char *path, std::size_t below, bool make, int &folder, const char *&name,
		       const folderinfo *&info, std::size_t &failed, bool lookonly)
{
	make = make && !lookonly;
	const char *rel = path + below;
	const char *slash = std::strrchr(rel, '/');
	name = slash != nullptr ? slash + 1 : rel;
	folder = dir;
	info = nullptr;
	if (slash == nullptr)
		return 0; // right in DIR
	std::size_t n = static_cast<std::size_t>(slash - rel);
	char folders[PATH_MAX];
	std::memcpy(folders, rel, n);
	folders[n] = '\0';
	// The last sprite's folder, where its path still leads to it.
	if (held_.ok() && n == lastlen_ && std::memcmp(last_, rel, n) == 0) {
		if (lookonly) {
			folder = held_.get();
			info = &info_;
			return 0;
		}
		folderinfo now;
		if (lookatfolder(dir, folders, AT_SYMLINK_NOFOLLOW, now) == 0 && now.dev == info_.dev &&
		    now.ino == info_.ino) {
			keepfilesystem(now, info_);
			info_ = now;
			folder = held_.get();
			info = &info_;
			return 0;
		}
	}
	held_.reset(-1);
	lastlen_ = 0;
	// Most often the folder is there: one call finds it.
	int fd = openbeneath(dir, folders, O_PATH | O_DIRECTORY);
	if (fd >= 0)
		return keep(fd, rel, n, folder, info);
	// Otherwise one folder at a time, each made where it is missing, so that
	// the one that fails is named.
	uniquefd at(-1); // the folder reached so far, below DIR
	int here = dir;
	for (std::size_t i = 0; i < n;) {
		std::size_t start = i;
		while (i < n && rel[i] != '/')
			++i;
		std::size_t len = i - start;
		failed = below + i;
		while (i < n && rel[i] == '/')
			++i;
		if (len == 0 || (len == 1 && rel[start] == '.'))
			continue;
		if (len > NAME_MAX)
			return ENAMETOOLONG;
		char one[NAME_MAX + 1];
		std::memcpy(one, rel + start, len);
		one[len] = '\0';
		if (make && mkdirat(here, one, 0777) != 0 && errno != EEXIST)
			return errno;
		int next = openbeneath(here, one, O_PATH | O_DIRECTORY);
		if (next < 0 && errno == ENOENT && !make) {
			// -n: made by the real run, where this folder lets it.
			folder = -1;
			return faccessat(here, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
		}
		if (next < 0)
			return errno;
		at.reset(next);
		here = next;
	}
	if (!at.ok())
		return 0; // only "." on the way: DIR itself
	return keep(at.release(), rel, n, folder, info);
}

int targetfolders::keep(int fd, const char *rel, std::size_t n, int &folder, const folderinfo *&info)
{
	held_.reset(fd);
	folder = fd;
	info_ = {};
	if (lookatfolder(fd, "", AT_EMPTY_PATH, info_) != 0)
		return 0; // nothing known of it: it is used all the same, and checked no more
	filesystem(fd, info_);
	std::memcpy(last_, rel, n);
	lastlen_ = n;
	info = &info_;
	return 0;
}
