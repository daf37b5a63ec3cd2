// Moving bytes between file descriptors, with each failure kept for the
// caller to report: which end failed, and the system's reason.
#pragma once

#include "fullWrite.h"
#include "spriteHeader.h"

#include <cstddef>
#include <sys/stat.h>

// What failed in a copy, and the system's reason.
struct iofault {
	enum fault {
		none,
		reading, // the image could not be read: err
		writing, // the sprite could not be written: err
		changed, // the image changed while it was read; err is 0
	};
	fault where = none;
	int err = 0;

	explicit operator bool() const noexcept { return where != none; }
};

// Copies n bytes from src to dst, which may be aligned differently from each
// other; the copies must not overlap.
void shiftcopy(unsigned char *dst, const unsigned char *src, std::size_t n);

// The two buffers of one copy at a time. The payload sits 24 bytes after a
// block boundary of the sprite, so copying it as it was read would start
// every write mid-page, and make the kernel copy between buffers misaligned
// to each other; both cost a third or more of the run on disk file systems.
// Instead each read lands at the start of an aligned buffer, the bytes move
// by 24 in user space into a second aligned buffer, and every write but the
// last is a whole block at a block boundary: the first one ends on the
// boundary, behind the header.
struct copybuffers {
	static constexpr std::size_t blocksize = 256 * 1024;
	alignas(4096) unsigned char in[blocksize];
	alignas(4096) unsigned char out[blocksize];
};

// Writes the sprite to out, at its offset: header, then everything that
// reading in gives, from its current offset to its end. from is what fstat
// said of in; buf is the caller's, one per copy under way. guarded: each
// write is inside a pendingfiles::writing, as a sprite rewritten in place
// needs.
iofault copysprite(int in, int out, const struct stat &from, const unsigned char (&header)[headersize],
		   copybuffers &buf, bool guarded);

// Whether in, a regular file that fstat said was from before the copy, is
// still that: another program that rewrote, grew or shrank it meanwhile
// changed its size, modification time or change time, and the sprite may
// hold parts of two versions of it. Other kinds of file always pass.
iofault checkunchanged(int in, const struct stat &from);
