#include "imageFile.h"

#include <cerrno>
#include <cstring>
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

// What follows prefix at the start of s, or nullptr.
const char *after(const char *s, const char *prefix)
{
	std::size_t n = std::strlen(prefix);
	return std::strncmp(s, prefix, n) == 0 ? s + n : nullptr;
}

// A run started with standard input, output or error closed would give that
// number to the image, and the next one to the sprite, where the progress
// line would then land. The free numbers below 3 are filled with copies of
// the image's read-only descriptor, on which every write fails, and the image
// moves above them.
int abovestd(int fd)
{
	while (fd >= 0 && fd <= STDERR_FILENO)
		fd = dup(fd);
	return fd;
}

// The same for a copy of one of the caller's descriptors, which is above 2
// already: a closed one below it is filled all the same.
int fillstd(int fd)
{
	int filler = fd;
	while (filler >= 0 && (filler == fd || filler <= STDERR_FILENO))
		filler = dup(fd);
	if (filler > STDERR_FILENO)
		close(filler);
	return fd;
}

} // namespace

int owndescriptor(const char *path)
{
	if (std::strncmp(path, "/dev/", 5) != 0 && std::strncmp(path, "/proc/", 6) != 0)
		return -1; // the common case, at the cost of two compares
	if (std::strcmp(path, "/dev/stdin") == 0)
		return STDIN_FILENO;
	if (std::strcmp(path, "/dev/stdout") == 0)
		return STDOUT_FILENO;
	if (std::strcmp(path, "/dev/stderr") == 0)
		return STDERR_FILENO;
	const char *fd = after(path, "/dev/fd/");
	if (fd == nullptr)
		fd = after(path, "/proc/self/fd/");
	if (const char *pid = after(path, "/proc/"); fd == nullptr && pid != nullptr) {
		const char *slash = std::strchr(pid, '/');
		char digits[24];
		std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - pid) : 0;
		if (n > 0 && n < sizeof digits) {
			std::memcpy(digits, pid, n);
			digits[n] = '\0';
			if (number(digits) == static_cast<long>(getpid()))
				fd = after(slash, "/fd/");
		}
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

bool isimage(const struct stat &st, const struct stat &image)
{
	bool samefile = st.st_dev == image.st_dev && st.st_ino == image.st_ino;
	if (S_ISREG(image.st_mode) || S_ISFIFO(image.st_mode))
		return samefile;
	return S_ISBLK(image.st_mode) && S_ISBLK(st.st_mode) && st.st_rdev == image.st_rdev;
}
