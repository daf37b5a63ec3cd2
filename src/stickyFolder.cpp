#include "stickyFolder.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A setting of /proc/sys/fs, read once per process and only when a sprite's
// file in a sticky folder is someone else's, the one case it decides: most
// runs never read it. Threads that ask at once may both read it, and agree.
class setting {
public:
	explicit constexpr setting(const char *path) : path_(path) {}

	int value()
	{
		int v = value_.load(std::memory_order_relaxed);
		if (v < 0) {
			v = readvalue();
			value_.store(v, std::memory_order_relaxed);
		}
		return v;
	}

private:
	// 0 where it cannot be read, as without /proc: the run then writes as
	// it always did.
	int readvalue() const
	{
		int fd = open(path_, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return 0;
		char c = '0';
		bool got = read(fd, &c, 1) == 1;
		close(fd); // read only: nothing a failed close could lose
		return got && c >= '0' && c <= '9' ? c - '0' : 0;
	}

	const char *path_;
	std::atomic<int> value_{-1};
};

setting protectedregular("/proc/sys/fs/protected_regular");
setting protectedfifos("/proc/sys/fs/protected_fifos");
setting protectedsymlinkssetting("/proc/sys/fs/protected_symlinks");

} // namespace

int stickyrefusal(int dir, const struct stat &st)
{
	if (st.st_uid == runuid()) // the run's own file, the common case: nothing more to ask
		return 0;
	if (S_ISDIR(st.st_mode)) // the open fails first, with EISDIR, as the shell's > does
		return 0;
	struct stat folder;
	if (fstatat(dir, "", &folder, AT_EMPTY_PATH) != 0) // dir may be AT_FDCWD
		return errno;
	if (!(folder.st_mode & S_ISVTX) || st.st_uid == folder.st_uid)
		return 0;
	// Any other type is refused as regular files and FIFOs are at 1.
	int level = S_ISREG(st.st_mode) ? protectedregular.value() : S_ISFIFO(st.st_mode) ? protectedfifos.value() : 1;
	if (level >= 1 && (folder.st_mode & S_IWOTH))
		return EACCES;
	if (level >= 2 && (folder.st_mode & S_IWGRP))
		return EACCES;
	return 0;
}

int protectedsymlinks() { return protectedsymlinkssetting.value(); }

uid_t runuid()
{
	// Threads that ask at once both ask the kernel, and agree.
	static std::atomic<long long> uid{-1};
	long long known = uid.load(std::memory_order_relaxed);
	if (known < 0) {
		known = geteuid();
		uid.store(known, std::memory_order_relaxed);
	}
	return static_cast<uid_t>(known);
}
