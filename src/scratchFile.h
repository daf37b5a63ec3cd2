// Files of a tree run's own that hold lists too long to keep in memory: the
// plan, the sprites a --delete removes; and the lists of NUL-ended names
// that the records are made of, written and read through a buffer.
#pragma once

#include "byteString.h"
#include "uniqueFd.h"

#include <cstddef>
#include <sys/types.h>

// An unnamed file (O_TMPFILE, O_EXCL) in $TMPDIR or /tmp, which no other
// process can open by a name, nor this one give it one; where the file
// system makes none, a new name removed at once. Returns 0 or the reason.
int scratchfile(uniquefd &fd);

// Names, each ended by a NUL byte, written one after the other.
class namewriter {
public:
	explicit namewriter(int fd) : fd_(fd) {}
	~namewriter() = default;
	namewriter(const namewriter &) = delete;
	namewriter &operator=(const namewriter &) = delete;

	void put(const char *s, std::size_t n);
	void bytes(const char *s, std::size_t n); // as they are, no NUL added
	// Writes what is buffered. Returns 0, or the reason the first write
	// that failed gave.
	int flush();

private:
	int fd_;
	char buf_[65536];
	std::size_t used_ = 0;
	int err_ = 0;
};

// The NUL-ended names of a file, from offset at on, read with pread.
class namereader {
public:
	explicit namereader(int fd, off_t at = 0) : fd_(fd), at_(at) {}
	namereader(const namereader &) = delete;
	namereader &operator=(const namereader &) = delete;

	// The next name into out; false at the end, or with err() set when the
	// file could not be read or ends inside a name.
	bool next(bytestring &out);
	int err() const { return err_; }

private:
	int fd_;
	off_t at_;
	char buf_[65536];
	std::size_t used_ = 0, read_ = 0;
	int err_ = 0;
	bool eof_ = false;
};
