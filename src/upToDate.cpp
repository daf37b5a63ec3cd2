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

// The cheap checks, on what stat says: no file is opened for a sprite that
// fails them, so that a device or FIFO at the output is never opened here.
bool looksuptodate(const struct stat &st, const struct stat &image)
{
	return S_ISREG(st.st_mode) && st.st_size == image.st_size + static_cast<off_t>(headersize) &&
	       notolder(st.st_mtim, image.st_mtim);
}

} // namespace

bool uptodate(const char *output, const struct stat &image, const unsigned char (&header)[headersize])
{
	struct stat st;
	if (!S_ISREG(image.st_mode) || stat(output, &st) != 0 || !looksuptodate(st, image))
		return false;
	// Opened without waiting, in case something else has come to the path
	// since; it must be the file looked at, and still pass.
	uniquefd fd(open(output, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	struct stat now;
	if (!fd.ok() || fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
	    !looksuptodate(now, image))
		return false;
	unsigned char have[headersize];
	return pread(fd.get(), have, sizeof have, 0) == static_cast<ssize_t>(sizeof have) &&
	       std::memcmp(have, header, sizeof have) == 0;
}
