/*
 * Repeats write on the remaining bytes until none are left or it fails.
 */
#include "fullWrite.h"

#include <cerrno>
#include <unistd.h>

int writeall(int fd, const void *buf, std::size_t n)
{
	auto p = static_cast<const unsigned char *>(buf);
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		// A write of zero sets no errno, so EIO stands in.
		if (w <= 0)
			return w < 0 ? errno : EIO;
		p += w;
		n -= static_cast<std::size_t>(w);
	}
	return 0;
}
