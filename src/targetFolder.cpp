/*
 * Turns an image's name into its sprite's path under a target folder, and makes the folders that
 * path needs. An image has to pass targetproblem() first, since targetpath() joins the names as
 * they stand and would keep a "..". make() then walks the joined path and remembers the last chain
 * it made, without a lock.
 */
#include "targetFolder.h"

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

int targetfolders::make(int dir, const char *path, std::size_t below, std::size_t &failed)
{
	const char *rel = path + below;
	const char *slash = std::strrchr(rel, '/');
	if (slash == nullptr)
		return 0; // right in DIR
	std::size_t n = static_cast<std::size_t>(slash - rel);
	if (made_ && n == lastlen_ && std::memcmp(last_, rel, n) == 0)
		return 0;
	// Stays false until the whole chain stands, so a failure halfway is never taken for a finished
	// chain.
	made_ = false;
	uniquefd held(-1); // the folder reached so far, below DIR
	int at = dir;
	for (std::size_t i = 0; i < n;) {
		std::size_t start = i;
		while (i < n && rel[i] != '/')
			++i;
		char name[NAME_MAX + 1];
		std::size_t len = i - start;
		// For "out/a/b/x.spr" with below 4, a failure at b gives 7, the length of "out/a/b".
		failed = below + i;
		if (len > NAME_MAX)
			return ENAMETOOLONG;
		while (i < n && rel[i] == '/')
			++i;
		if (len == 0)
			continue;
		std::memcpy(name, rel + start, len);
		name[len] = '\0';
		// EEXIST may also mean a file or a link; the openat() below tells.
		if (mkdirat(at, name, 0777) != 0 && errno != EEXIST)
			return errno;
		int next = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (next < 0)
			return errno == ELOOP ? ENOTDIR : errno;
		held.reset(next);
		at = next;
	}
	std::memcpy(last_, rel, n);
	lastlen_ = n;
	made_ = true;
	return 0;
}
