#include "jobServer.h"

#include "digits.h"
#include "pendingFiles.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jobserver {
namespace {

int readfd = -1, writefd = -1; // the run's own reading end, and where slots go back
int wakefd = -1;               // an eventfd that stop() makes readable
std::atomic<bool> stopped{false};

// The bytes of the slots held, one place each, for the handler: -1 free.
constexpr int places = pendingfiles::slotcount;
std::atomic<int> held[places];

// One slot's byte back to make: a single write, which never waits on a
// pipe that holds no more bytes than make has slots.
void putback(char c)
{
	while (write(writefd, &c, 1) < 0 && errno == EINTR) {
	}
}

// The signal handler's: every slot held goes back.
void givebackall()
{
	for (auto &h : held)
		if (int b = h.exchange(-1); b >= 0)
			putback(static_cast<char>(b));
}

// Whether fd is open on a pipe or a FIFO.
bool ispipe(int fd)
{
	struct stat st;
	return fd >= 0 && fcntl(fd, F_GETFD) >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The descriptor's number at s, up to a ',' or the end of the word.
int number(const char *s, const char **end)
{
	const char *p = s;
	while (*p >= '0' && *p <= '9')
		++p;
	unsigned long long v = 0;
	*end = p;
	if (p == s || decimalproblem(s, static_cast<std::size_t>(p - s), 1u << 20, v) != nullptr)
		return -1;
	return static_cast<int>(v);
}

// The value of the last --jobserver-auth= (or --jobserver-fds=) word, up to
// the next blank, in buf; false for none.
bool lastauth(const char *flags, char (&buf)[4096])
{
	const char *found = nullptr;
	for (const char *p = flags; *p != '\0';) {
		while (*p == ' ')
			++p;
		if (p[0] == '-' && p[1] == '-' && p[2] == '\0')
			break; // the variables make passes on follow
		const char *word = p;
		while (*p != '\0' && *p != ' ')
			++p;
		for (const char *key : {"--jobserver-auth=", "--jobserver-fds="}) {
			std::size_t k = std::strlen(key);
			if (static_cast<std::size_t>(p - word) > k && std::strncmp(word, key, k) == 0)
				found = word + k;
		}
	}
	if (found == nullptr)
		return false;
	std::size_t n = 0;
	while (found[n] != '\0' && found[n] != ' ' && n + 1 < sizeof buf) {
		buf[n] = found[n];
		++n;
	}
	buf[n] = '\0';
	return true;
}

} // namespace

bool open(const char *makeflags)
{
	char auth[4096];
	if (makeflags == nullptr || !lastauth(makeflags, auth))
		return false;
	int r = -1, w = -1;
	if (std::strncmp(auth, "fifo:", 5) == 0) {
		// One descriptor of the run's own for both ends; make keeps the
		// FIFO open, so the open never waits.
		r = w = ::open(auth + 5, O_RDWR | O_NONBLOCK | O_CLOEXEC);
		if (!ispipe(r)) {
			if (r >= 0)
				close(r);
			return false;
		}
	} else {
		const char *end = nullptr;
		int fr = number(auth, &end);
		int fw = *end == ',' ? number(end + 1, &end) : -1;
		if (*end != '\0' || !ispipe(fr) || !ispipe(fw))
			return false;
		// A reading end of the run's own, opened again through /proc, so
		// that reading it without blocking changes nothing of make's.
		char path[64] = "/proc/self/fd/";
		char digits[24];
		std::strcat(path, decimal(static_cast<unsigned>(fr), digits));
		r = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (r < 0)
			return false;
		w = fw;
	}
	wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (wakefd < 0) {
		if (r != w)
			close(r);
		return false;
	}
	readfd = r;
	writefd = w;
	for (auto &h : held)
		h.store(-1);
	pendingfiles::atend(givebackall);
	return true;
}

bool take()
{
	for (;;) {
		if (stopped.load())
			return false;
		char c;
		ssize_t n;
		{
			// The byte read and kept in one section: the handler, which
			// gives every slot held back, waits for it, and a thread that
			// waited here for a slot never takes one the handler gave back
			// (a section entered after the handler began never ends).
			pendingfiles::hold section;
			n = read(readfd, &c, 1);
			if (n == 1) {
				for (auto &h : held) {
					int expected = -1;
					if (h.compare_exchange_strong(expected, static_cast<unsigned char>(c)))
						return true;
				}
				putback(c); // more slots than places: take no more
				return false;
			}
		}
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
			return false; // make's end of it is gone
		struct pollfd fds[2] = {{readfd, POLLIN, 0}, {wakefd, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0 && errno != EINTR)
			return false;
	}
}

void giveback()
{
	for (auto &h : held) {
		if (int b = h.exchange(-1); b >= 0) {
			putback(static_cast<char>(b));
			return;
		}
	}
}

void stop()
{
	stopped.store(true);
	if (wakefd >= 0) {
		unsigned long long one = 1;
		ssize_t ignored = write(wakefd, &one, sizeof one);
		(void)ignored;
	}
}

} // namespace jobserver
