// Moving bytes between file descriptors, with each failure kept for the
// caller to report: which end failed, and the system's reason.
#pragma once

#include <cstddef>
#include <sys/stat.h>

struct iofault {
	enum side { none, reading, writing, changed }; // changed: the image, with err 0
	side where = none;
	int err = 0;

	explicit operator bool() const noexcept { return where != none; }
};

// Writes all n bytes of buf to fd, through short writes and interruptions.
iofault writeall(int fd, const void *buf, std::size_t n);

// Copies n bytes from src to dst, which may be aligned differently from each
// other; the copies must not overlap.
void shiftcopy(unsigned char *dst, const unsigned char *src, std::size_t n);

// Copies everything that reading in gives, from its current offset to its
// end, to out, whose offset is headersize: the header is already there.
// from is what fstat said of in.
iofault copypayload(int in, int out, const struct stat &from);

// Whether in, a regular file that fstat said was from before the copy, is
// still that: another program that rewrote, grew or shrank it meanwhile
// changed its size, modification time or change time, and the sprite may
// hold parts of two versions of it. Other kinds of file always pass.
iofault checkunchanged(int in, const struct stat &from);
