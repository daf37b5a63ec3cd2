// The frame-size file: the one reader of its lines, for tilewright-batch -r
// (--sizes=FILE), which the make include and the CMake functions hand their
// files to, so that every build and every shell reads one file one way.
//
//   # art/frame-sizes: the frame width and height of the sheets under art.
//   ./              32 32    # every sheet here without a size of its own
//   units/          96 96    # every sheet under art/units, at any depth
//   ui/icons.png    16 8
//
// One entry a line: the path, then the frame width, then the frame height,
// separated by blanks, spaces and tabs only. The last two fields are the
// sizes; everything before them, less the blanks at its ends, is the path,
// which may hold blanks. '#' starts a comment that runs to the end of its
// line, whatever the comment ends with: a backslash continues nothing.
// Lines end in LF or CRLF; a UTF-8 byte-order mark at the start, as
// Notepad writes one, is skipped; a NUL byte anywhere in a line rejects the
// line, since no path can hold one and a reader that stopped at it would
// take a shorter path or another size without a word.
//
// The reader goes through the bytes once, from start to end: its time is
// linear in the file's length, whatever the lines hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unistd.h>

// One entry: the path's bytes as the line has them (not NUL-terminated),
// the sizes, and the line's number, counted from 1.
struct sizeentry {
	const char *path;
	std::size_t pathlen;
	std::int32_t width, height;
	unsigned long long line;
};

// Reads the n bytes of a frame-size file, which the messages name as shown,
// calling take(ctx, entry) for each entry, in the order of the lines. Each
// line that is neither an entry, nor blank, nor a comment is one message,
// "tilewright-batch: SHOWN:LINE: what is wrong", on fd, and no entry:
//
//   frame width 'x' is not a number
//   frame height '99999999999' is out of range (largest is 2147483647)
//   give a path, a frame width and a frame height
//   give a path, a frame width and a frame height ('32x32' is written '32 32' here)
//   a NUL byte, which no path or frame size holds
//
// Returns how many lines were rejected.
unsigned long long readsizefile(const char *bytes, std::size_t n, const char *shown,
				void (*take)(void *ctx, const sizeentry &entry), void *ctx, int fd = STDERR_FILENO);
