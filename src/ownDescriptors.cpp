#include "ownDescriptors.h"

#include "digits.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> closed{0}; // bit n: descriptor n was closed at the start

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

bool closedatstart(int fd) { return fd >= 0 && fd <= STDERR_FILENO && (closed.load() & (1u << fd)) != 0; }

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
