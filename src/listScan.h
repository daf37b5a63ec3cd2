// Where the entries of a batch list that is a file start, found from its
// bytes alone, as fast as they can be read: the look ahead over a long list
// marks every blockentries-th entry first, and the batch's threads then
// each read blocks of it from their marks at once (batchEntries.h).
//
// An entry of a list of lines is a line that is not blank, blank meaning as
// batchList.h's reader takes it: a line of nothing but blanks (with -s, of
// nothing at all), which may end in a carriage return right before its
// newline; every other line is an entry, one the reader may refuse, and so
// is the last one, blank or not, that lacks its newline where it holds
// anything. With -0 every entry ends at its fourth NUL byte (with -s, at
// its first), and the bytes after the last whole one are one more. The
// scan is only a guess at what the reader finds: the batch, reading each
// block, checks that it ends at the next mark, and otherwise reads the list
// again the slow way.
#pragma once

#include "batchList.h"

#include <cstddef>
#include <sys/types.h>

// One block of a list: where it starts, the entries (with -0) or lines
// (without) before it, which batchlist::restart() takes, and what the
// caller counts of it.
struct listblock {
	off_t at;
	unsigned long long before;
	unsigned long long turns; // the caller's
	unsigned accepted;        // the caller's
	bool done;                // the caller's
};

class listblocks {
public:
	listblocks() = default;
	~listblocks();
	listblocks(const listblocks &) = delete;
	listblocks &operator=(const listblocks &) = delete;

	// The blocks, and one more after the last that marks where the list ends.
	std::size_t size() const { return n_ > 0 ? n_ - 1 : 0; }
	listblock &operator[](std::size_t i) { return blocks_[i]; }
	const listblock &operator[](std::size_t i) const { return blocks_[i]; }
	// The entries of every block, which each hold every entries (the last
	// one fewer).
	unsigned long long entries() const { return entries_; }
	std::size_t every() const { return every_; }

	// Starts again with blocks of every entries each; then add() for the
	// start of each block, and end() once for the list's end. False where
	// memory ran out.
	void clear(std::size_t every);
	bool add(off_t at, unsigned long long before);
	bool end(off_t at, unsigned long long entries);
	// The marks added so far, the last one's place, and taking it back: a
	// block that no entry followed.
	std::size_t marks() const { return n_; }
	off_t lastmark() const { return blocks_[n_ - 1].at; }
	void drop() { --n_; }

private:
	listblock *blocks_ = nullptr;
	std::size_t n_ = 0, cap_ = 0, every_ = 1;
	unsigned long long entries_ = 0;
};

// Marks the list open on fd from at on, read with pread, in format, into
// out, in blocks of every entries. Returns 0, ENOMEM, or the reason the list
// could not be read (out then holds the blocks up to there).
int scanlist(int fd, off_t at, const listformat &format, std::size_t every, listblocks &out);
