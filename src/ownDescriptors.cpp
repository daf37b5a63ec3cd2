#include "ownDescriptors.h"

#include "digits.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> closed{0}; // bit n: descriptor n was closed at the start

// The descriptors above the standard three that were open at the start:
// those below lowcount in a bitmap, the rarer ones above in a list. Written
// before the run starts a thread, and only read after.
constexpr int lowcount = 1024;
unsigned long long low[lowcount / 64];
int *high = nullptr;
std::size_t highcount = 0, highroom = 0;

void noteopen(int fd)
{
	if (fd < lowcount) {
		low[fd / 64] |= 1ULL << (fd % 64);
		return;
	}
	if (highcount == highroom) {
		std::size_t room = highroom != 0 ? 2 * highroom : 16;
		auto *grown = static_cast<int *>(std::realloc(high, room * sizeof *high));
		if (grown == nullptr)
			return; // not noted: refused, which is the safe side
		high = grown;
		highroom = room;
	}
	high[highcount++] = fd;
}

// The number that s spells in decimal digits, all of it; -1 when it is not
// one, or is too large to be a descriptor.
long number(const char *s)
{
	std::size_t n = 0;
	while (s[n] != '\0')
		++n;
	unsigned long long v = 0;
	return n != 0 && decimalproblem(s, n, 1000000000, v) == nullptr ? static_cast<long>(v) : -1;
}

// What follows prefix at the start of s, or nullptr. Plain loops here and
// below: paths are short, and a string routine of libc's more would cost
// every run the loader's work of binding it.
const char *after(const char *s, const char *prefix)
{
	for (; *prefix != '\0'; ++s, ++prefix)
		if (*s != *prefix)
			return nullptr;
	return s;
}

bool is(const char *s, const char *word)
{
	const char *rest = after(s, word);
	return rest != nullptr && *rest == '\0';
}

} // namespace

void sanitizestdfds()
{
	// One call says which are closed, the common case none: poll marks
	// them POLLNVAL. Where poll itself fails, each is asked in turn.
	struct pollfd fds[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
	int marked = poll(fds, 3, 0);
	if (marked == 0)
		return;
	// In order: each open takes the lowest free number, the one to fill.
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
		bool isclosed = marked > 0 ? (fds[fd].revents & POLLNVAL) != 0 : fcntl(fd, F_GETFD) == -1 && errno == EBADF;
		if (!isclosed)
			continue;
		closed |= 1u << fd;
		int got = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
		if (got < 0)
			got = open("/", O_PATH | O_DIRECTORY);
		if (got != fd && got >= 0)
			close(got); // not reached: fd was the lowest free number
	}
}

void notedescriptorsatstart()
{
	// The listing's own descriptor is the run's, and the lowest free one:
	// every number below it was open before.
	int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0) {
		struct pollfd fds[lowcount];
		for (int fd = 0; fd < lowcount; ++fd)
			fds[fd] = {fd, 0, 0};
		if (poll(fds, lowcount, 0) >= 0)
			for (int fd = STDERR_FILENO + 1; fd < lowcount; ++fd)
				if ((fds[fd].revents & POLLNVAL) == 0)
					noteopen(fd);
		return;
	}
	alignas(8) char buf[4096];
	for (ssize_t n; (n = getdents64(dir, buf, sizeof buf)) > 0;) {
		for (ssize_t at = 0; at < n;) {
			auto *d = reinterpret_cast<struct dirent64 *>(buf + at);
			at += d->d_reclen;
			long fd = number(d->d_name);
			if (fd > STDERR_FILENO && fd != dir)
				noteopen(static_cast<int>(fd));
		}
	}
	close(dir);
}

void notedescriptoratstart(const char *path)
{
	int fd = owndescriptor(path);
	if (fd > STDERR_FILENO && fcntl(fd, F_GETFD) != -1)
		noteopen(fd);
}

bool handedover(int fd)
{
	if (fd < 0)
		return false;
	if (fd <= STDERR_FILENO)
		return (closed.load() & (1u << fd)) == 0;
	if (fd < lowcount)
		return (low[fd / 64] & (1ULL << (fd % 64))) != 0;
	for (std::size_t i = 0; i < highcount; ++i)
		if (high[i] == fd)
			return true;
	return false;
}

int owndescriptor(const char *path)
{
	const char *proc = after(path, "/proc/");
	if (proc == nullptr && after(path, "/dev/") == nullptr)
		return -1; // the common case, at the cost of a compare or two
	if (is(path, "/dev/stdin"))
		return STDIN_FILENO;
	if (is(path, "/dev/stdout"))
		return STDOUT_FILENO;
	if (is(path, "/dev/stderr"))
		return STDERR_FILENO;
	const char *fd = after(path, "/dev/fd/");
	if (fd == nullptr && proc != nullptr) {
		fd = after(proc, "self/fd/");
		// /proc/PID/fd/N with the run's own PID.
		char digits[24];
		std::size_t n = 0;
		while (fd == nullptr && n + 1 < sizeof digits && proc[n] >= '0' && proc[n] <= '9') {
			digits[n] = proc[n];
			++n;
		}
		digits[n] = '\0';
		if (fd == nullptr && n > 0 && number(digits) == static_cast<long>(getpid()))
			fd = after(proc + n, "/fd/");
	}
	return fd != nullptr ? static_cast<int>(number(fd)) : -1;
}
