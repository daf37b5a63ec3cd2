/*
 * Makes temporary files and passes NUL-ended names through them by way of fixed buffers. The
 * writer writes its buffer out only when it is full or flush() is called, so flush() must come
 * last: the destructor writes nothing. The reader keeps its own offset, leaving the descriptor's
 * position alone.
 */
#include "scratchFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int scratchfile(uniquefd &fd)
{
	const char *t = std::getenv("TMPDIR");
	const char *dir = t != nullptr && t[0] == '/' ? t : "/tmp";
	int f = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
	// These errors can mean O_TMPFILE is unsupported here; for others, such as ENOSPC, no named
	// file is tried.
	if (f < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
		bytestring path;
		path.append(dir).append("/.tilewright-XXXXXX");
		if (path.failed())
			return ENOMEM;
		char *p = path.release();
		f = mkostemp(p, O_CLOEXEC);
		int err = errno;
		if (f >= 0)
			unlink(p);
		std::free(p);
		errno = err;
	}
	if (f < 0)
		return errno;
	fd.reset(f);
	return 0;
}

void namewriter::bytes(const char *s, std::size_t n)
{
	while (n > 0) {
		if (used_ == sizeof buf_)
			flush();
		std::size_t k = sizeof buf_ - used_ < n ? sizeof buf_ - used_ : n;
		std::memcpy(buf_ + used_, s, k);
		used_ += k;
		s += k;
		n -= k;
	}
}

void namewriter::put(const char *s, std::size_t n)
{
	bytes(s, n);
	bytes("", 1);
}

int namewriter::flush()
{
	// After a failed write err_ stays set and skips this loop; later bytes are dropped, but
	// bytes() still gets room.
	for (std::size_t done = 0; done < used_ && err_ == 0;) {
		ssize_t n = write(fd_, buf_ + done, used_ - done);
		if (n < 0 && errno != EINTR)
			err_ = errno;
		else if (n > 0)
			done += static_cast<std::size_t>(n);
	}
	used_ = 0;
	return err_;
}

bool namereader::next(bytestring &out)
{
	out.clear();
	for (;;) {
		if (read_ == used_) {
			if (eof_)
				break;
			ssize_t n = pread(fd_, buf_, sizeof buf_, at_);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0) {
				err_ = errno;
				return false;
			}
			at_ += n;
			used_ = static_cast<std::size_t>(n);
			read_ = 0;
			eof_ = n == 0;
			continue;
		}
		const char *start = buf_ + read_;
		const char *nul = static_cast<const char *>(std::memchr(start, '\0', used_ - read_));
		// A name may span reads: "ab" ending one buffer and "c" plus NUL starting the next give
		// "abc".
		std::size_t k = nul != nullptr ? static_cast<std::size_t>(nul - start) : used_ - read_;
		out.append(start, k);
		read_ += k + (nul != nullptr);
		if (nul != nullptr) {
			if (out.failed())
				err_ = ENOMEM;
			return err_ == 0;
		}
	}
	if (!out.empty())
		err_ = EIO; // a name the file ends inside of
	return false;
}
