// The reader of a batch list, read as a stream: memory stays the same
// however long the list is.
//
// By default each line is an entry, "FRAMEWIDTH FRAMEHEIGHT IMAGEFILE
// [OUTPUTFILE]", its fields separated by one or more spaces or tabs; lines
// holding no field are skipped. A carriage return right before a newline,
// or right before the end of the list, is part of the line's end, so that a
// list written with CRLF line ends reads as it was meant; any other carriage
// return, and any NUL byte, rejects the line: no name ever ends in one that
// the list's writer did not see. With nul, every field ends with a NUL byte
// and every entry has four, an empty fourth one meaning the default output,
// and names may hold any other byte.
//
// With a size given (tilewright-batch -s), every entry is one image path
// alone: a whole line, blanks and all, or with nul one NUL-ended field.
#pragma once

#include "batchEntry.h"

#include <cstdint>
#include <sys/types.h>

class line;

struct listformat {
	bool nul = false;
	bool sized = false; // every entry an image path, of this frame size:
	std::int32_t width = 0, height = 0;
};

class batchlist {
public:
	// name is the list as the user named it, for the messages; fd is open
	// on it, and stays the caller's. With at of 0 or more, the list is read
	// with pread from there on, and fd's offset is left alone: a second look
	// at a regular file. quiet: nothing is reported, for such a look.
	batchlist(int fd, const char *name, const listformat &format, off_t at = -1, bool quiet = false)
		: fd_(fd), name_(name), format_(format), at_(at), quiet_(quiet)
	{
	}

	enum result { entry, rejected, end, failed };
	// Reads the next entry into e: entry; rejected, for one that is not an
	// entry, reported with its line or entry number; end; or failed, when
	// the list could not be read, reported too.
	result next(batchentry &e);

	// Counts the entries still to come without taking them, for a list that
	// is a regular file, and goes back to where it was. Returns -1 where
	// that cannot be done.
	long long count();

	// How many entries the bytes already read and not yet taken hold, to be
	// taken without waiting for the list: each whole line, a blank one too,
	// or each whole entry's NUL-ended fields. For a list that comes through
	// a pipe, where count() cannot tell.
	long long buffered() const;

	// Calls wait(ctx) before each read(2) of the list, which may wait for
	// its writer: the dry run's listing goes out there (listingBuffer.h).
	void beforewait(void (*wait)(void *), void *ctx)
	{
		wait_ = wait;
		waitctx_ = ctx;
	}

	// Where a regular file's list stands now, for a second look with pread
	// from there; -1 for any other list, or once reading has begun.
	off_t offset();

	// A list read with pread: where the next entry starts, and the number
	// of entries or lines (with nul, or without) before it; and, once next()
	// said failed, why the list could not be read.
	off_t position() const { return at_ - static_cast<off_t>(len_ - pos_); }
	unsigned long long before() const { return number_; }
	int error() const { return error_; }
	// Reads on from at, with pread, as if number entries or lines came
	// before, up to end (the list's end where end is -1): a part of the
	// list between two of position()'s places, for one thread.
	void restart(off_t at, off_t end, unsigned long long number);
	// Whether what is wrong with an entry is said from here on.
	void quiet(bool q) { quiet_ = q; }

	// The start of a message about entry number: "PROG: 'LIST' line N: ".
	line &where(line &l, unsigned long long number) const;
	const char *name() const { return name_; }
	bool nul() const { return format_.nul; }

private:
	bool fill();
	void startentry();
	result endline(batchentry &e);
	result endentry(batchentry &e);
	void addbytes(const char *p, std::size_t n);
	// Whether c ends a field's run of bytes in a list of lines: a line's
	// end, a carriage return, a NUL byte, and, where the fields are
	// separated, a blank.
	static bool special(char c, bool sized)
	{
		return c == '\n' || c == '\r' || c == '\0' || (!sized && (c == ' ' || c == '\t'));
	}
	void endfield();
	result reject(const char *what);
	result reject(const char *what, const char *field, const char *reason);
	result rejectpartial();

	int fd_;
	const char *name_;
	listformat format_;
	off_t at_;
	off_t end_ = -1; // with pread, where to stop; -1: the list's end
	bool quiet_;
	int error_ = 0;

	char buf_[65536];
	std::size_t pos_ = 0, len_ = 0;
	bool eof_ = false;

	// The entry being read: its fields so far, and whether one is open.
	char field_[4][PATH_MAX];
	std::size_t fieldlen_[4] = {};
	std::size_t nfields_ = 0, flen_ = 0;
	bool infield_ = false, toomany_ = false, toolong_ = false;
	bool cr_ = false;                     // the last byte was a carriage return, not yet placed
	bool strayreturn_ = false, nulbyte_ = false; // bytes that reject the line
	unsigned long long number_ = 0; // of the entry being read, or of its line
	void (*wait_)(void *) = nullptr;
	void *waitctx_ = nullptr;
};
