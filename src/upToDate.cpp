#include "upToDate.h"

#include "uniqueFd.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool notolder(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

} // namespace

bool uptodate(const fileat &sprite, const struct stat &image, const unsigned char (&header)[headersize])
{
	// The cheap checks first, on what stat says: no file is opened for a
	// sprite that fails them, so that a device or FIFO at the output is
	// never opened here.
	struct stat st;
	int nofollow = sprite.follow ? 0 : AT_SYMLINK_NOFOLLOW;
	if (!S_ISREG(image.st_mode) || fstatat(sprite.dir, sprite.name, &st, nofollow) != 0 || !S_ISREG(st.st_mode) ||
	    st.st_size != image.st_size + static_cast<off_t>(headersize) || !notolder(st.st_mtim, image.st_mtim))
		return false;
	// Then the header, opened without waiting, in case something else came
	// to the name since. No fstat of what opened: it is read for its first
	// bytes only, and a file that another program put there between the
	// look and the open is at worst taken as up to date where its header is
	// the one asked for, which only a sprite has, and which that program
	// wrote just now; a FIFO or device has no first bytes to read (ESPIPE),
	// and is written.
	uniquefd fd(openat(sprite.dir, sprite.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (sprite.follow ? 0 : O_NOFOLLOW)));
	unsigned char have[headersize];
	return fd.ok() && pread(fd.get(), have, sizeof have, 0) == static_cast<ssize_t>(sizeof have) &&
	       std::memcmp(have, header, sizeof have) == 0;
}
