// Copying the image into the sprite: the bytes, behind the header, and the
// check that the image stayed as it was. A failure is returned as errors.h
// says, with the end that failed for the caller to name.
#pragma once

#include "errors.h"
#include "fullWrite.h"
#include "spriteHeader.h"

#include <cstddef>
#include <sys/stat.h>

// Which end of a copy failed.
enum class copyend { image, sprite };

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
// needs. Returns 0, or the reason, and failed says which end it was.
int copysprite(int in, int out, const struct stat &from, const unsigned char (&header)[headersize],
	       copybuffers &buf, bool guarded, copyend &failed);

// Whether in, a regular file that fstat said was from before the copy, is
// still that: another program that rewrote, grew or shrank it meanwhile
// changed its size, modification time or change time, and the sprite may
// hold parts of two versions of it. Other kinds of file always pass.
// Returns 0, the reason fstat failed, or runerror::imagechanged.
int checkunchanged(int in, const struct stat &from);
