#include "openBeneath.h"

#include "uniqueFd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Set once the kernel has said it has no openat2: every later open walks.
std::atomic<bool> noopenat2{false};

// The kernel's own walk, in one call; -1 with errno ENOSYS where it lacks it.
int viaopenat2(int dir, const char *path, int flags, mode_t mode)
{
	struct open_how how = {};
	how.flags = static_cast<unsigned long long>(flags);
	how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
	return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// ELOOP where name in the folder at is a symbolic link, which an open with
// O_DIRECTORY or O_PATH reports otherwise (ENOTDIR) or opens.
bool islink(int at, const char *name)
{
	struct stat st;
	return fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The same walk, one component at a time.
int walk(int dir, const char *path, int flags, mode_t mode)
{
	if (path[0] == '/') {
		errno = EXDEV;
		return -1;
	}
	uniquefd held(-1); // the folder reached so far, once below dir
	int at = dir;
	for (const char *p = path;;) {
		const char *start = p;
		while (*p != '\0' && *p != '/')
			++p;
		std::size_t len = static_cast<std::size_t>(p - start);
		while (*p == '/')
			++p;
		bool last = *p == '\0';
		if (len > NAME_MAX) {
			errno = ENAMETOOLONG;
			return -1;
		}
		char name[NAME_MAX + 1];
		for (std::size_t i = 0; i < len; ++i)
			name[i] = start[i];
		name[len] = '\0';
		if (len == 2 && name[0] == '.' && name[1] == '.') {
			errno = EXDEV;
			return -1;
		}
		if (len == 0 || (len == 1 && name[0] == '.')) {
			if (!last)
				continue;
			name[0] = '.', name[1] = '\0'; // the folder reached itself
		}
		int f = last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
		int fd = openat(at, name, f, mode);
		if (fd < 0) {
			int err = errno;
			errno = err == ENOTDIR && islink(at, name) ? ELOOP : err;
			return -1;
		}
		if (last && (flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0 && islink(at, name)) {
			close(fd);
			errno = ELOOP;
			return -1;
		}
		if (last)
			return fd;
		held.reset(fd);
		at = fd;
	}
}

} // namespace

int openbeneath(int dir, const char *path, int flags, mode_t mode)
{
	flags |= O_CLOEXEC;
	if (!noopenat2.load(std::memory_order_relaxed)) {
		int fd = viaopenat2(dir, path, flags, mode);
		if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
			return fd;
		// EPERM: a seccomp filter that refuses calls it does not know, as
		// some container runtimes' do; the walk then says what is true.
		if (errno == ENOSYS)
			noopenat2.store(true, std::memory_order_relaxed);
	}
	return walk(dir, path, flags, mode);
}

int openbeneathbywalk(int dir, const char *path, int flags, mode_t mode) { return walk(dir, path, flags | O_CLOEXEC, mode); }
