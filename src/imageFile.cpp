#include "imageFile.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The number that s spells in decimal digits, all of it; -1 when it is not
// one, or is too large to be a descriptor.
long number(const char *s)
{
	if (*s == '\0')
		return -1;
	long n = 0;
	for (; *s != '\0'; ++s) {
		if (*s < '0' || *s > '9' || n > 100000000)
			return -1;
		n = n * 10 + (*s - '0');
	}
	return n;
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

// A run started with standard input, output or error closed would give that
// number to the image, and the next one to the sprite, where the progress
// line would then land. The free numbers below 3 are filled with copies of
// the image's read-only descriptor, on which every write fails, and the image
// moves above them.
std::atomic<unsigned> filled{0}; // bit n: descriptor n was closed at the start, and is filled

int abovestd(int fd)
{
	while (fd >= 0 && fd <= STDERR_FILENO) {
		filled |= 1u << fd;
		fd = dup(fd);
	}
	return fd;
}

// The same for a copy of one of the caller's descriptors, which is above 2
// already: a closed one below it is filled all the same.
int fillstd(int fd)
{
	int filler = fd;
	while (filler >= 0 && (filler == fd || filler <= STDERR_FILENO)) {
		filler = dup(fd);
		if (filler >= 0 && filler <= STDERR_FILENO)
			filled |= 1u << filler;
	}
	if (filler > STDERR_FILENO)
		close(filler);
	return fd;
}

} // namespace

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

int openimage(const char *path, imagefile &image)
{
	// One of the caller's own descriptors is read where it stands, as a
	// shell's < would: through a copy, which shares its offset.
	int own = owndescriptor(path);
	image.fd.reset(own >= 0 ? fillstd(fcntl(own, F_DUPFD_CLOEXEC, STDERR_FILENO + 1))
				: abovestd(open(path, O_RDONLY | O_CLOEXEC)));
	if (!image.fd.ok() || fstat(image.fd.get(), &image.st) != 0)
		return errno;
	return S_ISDIR(image.st.st_mode) ? EISDIR : 0;
}

bool closedatstart(int fd) { return fd >= 0 && fd <= STDERR_FILENO && (filled.load() & (1u << fd)) != 0; }

bool isimage(const struct stat &st, const struct stat &image)
{
	bool samefile = st.st_dev == image.st_dev && st.st_ino == image.st_ino;
	if (S_ISREG(image.st_mode) || S_ISFIFO(image.st_mode))
		return samefile;
	return S_ISBLK(image.st_mode) && S_ISBLK(st.st_mode) && st.st_rdev == image.st_rdev;
}
