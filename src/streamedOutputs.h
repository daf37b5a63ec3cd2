// The outputs of a list that can be read only once, from a pipe: each entry
// is checked as it comes against every earlier one, so that a later entry
// whose sprite an earlier one wrote is refused (sameOutput.h says how paths
// are compared).
//
// A match is always confirmed with the earlier path itself, so that two
// paths whose hashes collide are never taken for one. The paths are kept,
// with their entries' numbers, in a buffer of up to a megabyte, and past
// that in an unnamed file (O_TMPFILE, mode 0600) in $TMPDIR or /tmp, which
// no other process can open by a name; where no such file can be made or
// written, the buffer grows instead. In memory stays a table of 8 bytes a
// slot, each 32 bits of the path's keyed hash and where the path is kept,
// from a half to four fifths full: 10 to 15 bytes an entry.
#pragma once

#include "sameOutput.h"
#include "uniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

class streamedoutputs {
public:
	// inmemory: the bytes of paths kept in memory before they go to the
	// file; small in a test, to reach the file.
	explicit streamedoutputs(pathhashfn hash = pathhash, std::size_t inmemory = std::size_t{1} << 20);
	~streamedoutputs();
	streamedoutputs(const streamedoutputs &) = delete;
	streamedoutputs &operator=(const streamedoutputs &) = delete;

	// In first, the number of an earlier entry whose output is this one's,
	// or 0 after recording this one. Returns 0, or the reason the set
	// cannot go on, memory having run out or the file having failed to be
	// read, which it then gives for every later call.
	int seen(const char *output, unsigned long long number, unsigned long long &first);

	// Whether the paths went to the file, for a test.
	bool spilled() const { return flushed_ > 0; }

private:
	// 256 tables, by the hash's top byte, each grown on its own, so that a
	// growth never holds two copies of all of them at once.
	struct table {
		std::uint64_t *slots = nullptr; // 0: free; else (bits << 40) | (where + 1)
		std::uint32_t size = 0, used = 0;
	};

	int grow(table &t);
	int keep(const char *path, std::size_t len, unsigned long long number, std::uint64_t &where);
	bool flush();
	int match(std::uint64_t where, const char *path, std::size_t len, unsigned long long &number);

	hashkey key_;
	pathhashfn hash_;
	table tables_[256];
	// The kept paths: bytes [flushed_, flushed_ + len_) are in buf_, the ones
	// before in file_. Each record: the entry's number (8 bytes), the path's
	// length (2 bytes), the path.
	char *buf_ = nullptr;
	std::size_t len_ = 0, cap_ = 0, inmemory_;
	std::uint64_t flushed_ = 0;
	uniquefd file_{-1};
	bool nofile_ = false; // none could be made or written: the buffer grows
	int failure_ = 0;     // once set, every call gives it
};
