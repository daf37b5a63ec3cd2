#include "copy.h"

#include "fullWrite.h"
#include "pendingFiles.h"
#include "spriteHeader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void shiftcopy(unsigned char *dst, const unsigned char *src, std::size_t n)
{
#if defined(__SSE2__)
	// Unaligned 16-byte loads and stores. For this shift they beat memcpy,
	// whose string moves slow down when source and destination are
	// misaligned to each other.
	std::size_t i = 0;
	for (; i + 64 <= n; i += 64) {
		auto s = reinterpret_cast<const __m128i *>(src + i);
		auto d = reinterpret_cast<__m128i *>(dst + i);
		__m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1), c = _mm_loadu_si128(s + 2),
			e = _mm_loadu_si128(s + 3);
		_mm_storeu_si128(d, a);
		_mm_storeu_si128(d + 1, b);
		_mm_storeu_si128(d + 2, c);
		_mm_storeu_si128(d + 3, e);
	}
	for (; i + 16 <= n; i += 16)
		_mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
				 _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
	std::memcpy(dst + i, src + i, n - i);
#else
	std::memcpy(dst, src, n);
#endif
}

namespace {

// Writes n bytes of p to the sprite; guarded: inside a pendingfiles::writing.
int put(int out, const unsigned char *p, std::size_t n, bool guarded)
{
	if (!guarded)
		return writeall(out, p, n);
	pendingfiles::writing w;
	return writeall(out, p, n);
}

} // namespace

int copysprite(int in, int out, const struct stat &from, const unsigned char (&header)[headersize],
	       copybuffers &buf, bool guarded, copyend &failed)
{
	failed = copyend::sprite;
	constexpr std::size_t blocksize = copybuffers::blocksize;
	if (S_ISREG(from.st_mode) && from.st_size > static_cast<off_t>(blocksize)) {
		// Doubles the read-ahead: a third less time on a large file.
		posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
	}
	// buf.out[start, fill) holds bytes of the sprite's current block that are
	// not written yet, the header first. A regular file's bytes follow at
	// once, and the header goes with them, in one write less; any other
	// image may keep the run waiting, and the header goes first, so that
	// the sprite shows it meanwhile.
	std::memcpy(buf.out, header, headersize);
	std::size_t start = 0, fill = headersize;
	if (!S_ISREG(from.st_mode)) {
		if (int err = put(out, buf.out, headersize, guarded))
			return err;
		start = headersize;
	}
	// A regular image ends where a read gave fewer bytes than asked for,
	// which POSIX allows a regular file only at its end, and they were as
	// many as fstat said it holds: the read that would give none costs a
	// system call, a tenth of a small new sprite's, and checkunchanged()
	// sees an image that changed since all the same. Not for one that fstat
	// calls empty, as /proc's files are, whose reads may be short anywhere.
	const off_t whole = S_ISREG(from.st_mode) ? from.st_size : 0;
	off_t got = 0;
	bool ended = false;
	for (;;) {
		ssize_t n = ended ? 0 : read(in, buf.in, blocksize);
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			failed = copyend::image;
			return errno;
		}
		got += n;
		ended = whole > 0 && got == whole && static_cast<std::size_t>(n) < blocksize;
		for (std::size_t used = 0, size = static_cast<std::size_t>(n); used < size;) {
			std::size_t k = std::min(size - used, blocksize - fill);
			shiftcopy(buf.out + fill, buf.in + used, k);
			fill += k;
			used += k;
			if (fill == blocksize) {
				if (int err = put(out, buf.out + start, fill - start, guarded))
					return err;
				start = fill = 0;
			}
		}
	}
	return put(out, buf.out + start, fill - start, guarded);
}

int checkunchanged(int in, const struct stat &from)
{
	if (!S_ISREG(from.st_mode))
		return 0;
	struct stat now;
	if (fstat(in, &now) != 0)
		return errno;
	bool same = now.st_size == from.st_size && now.st_mtim.tv_sec == from.st_mtim.tv_sec &&
		    now.st_mtim.tv_nsec == from.st_mtim.tv_nsec && now.st_ctim.tv_sec == from.st_ctim.tv_sec &&
		    now.st_ctim.tv_nsec == from.st_ctim.tv_nsec;
	return same ? 0 : runerror::imagechanged;
}
