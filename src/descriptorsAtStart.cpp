// tilewright-batch's note of the descriptors open at its start
// (ownDescriptors.h): apart, so that tilewright, which notes only the paths
// on its command line, binds nothing of it.
#include "ownDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

// Without /proc, the descriptors asked of.
constexpr int polled = 1024;

void notedescriptorsatstart()
{
	// The listing's own descriptor is the run's: left out.
	int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0) {
		// poll(2) takes no more descriptors than the limit on open files
		// (EINVAL past it), under which every descriptor is but one that
		// a caller opened before it lowered the limit.
		struct rlimit limit;
		int n = polled;
		if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < polled)
			n = static_cast<int>(limit.rlim_cur);
		struct pollfd fds[polled];
		for (int fd = 0; fd < n; ++fd)
			fds[fd] = {fd, 0, 0};
		if (poll(fds, static_cast<nfds_t>(n), 0) >= 0)
			for (int fd = STDERR_FILENO + 1; fd < n; ++fd)
				if ((fds[fd].revents & POLLNVAL) == 0)
					noteopenatstart(fd);
		return;
	}
	alignas(8) char buf[4096];
	for (ssize_t n; (n = getdents64(dir, buf, sizeof buf)) > 0;) {
		for (ssize_t at = 0; at < n;) {
			auto *d = reinterpret_cast<struct dirent64 *>(buf + at);
			at += d->d_reclen;
			long fd = descriptornumber(d->d_name);
			if (fd > STDERR_FILENO && fd != dir)
				noteopenatstart(static_cast<int>(fd));
		}
	}
	close(dir);
}

