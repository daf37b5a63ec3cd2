// The reader of a batch list, read as a stream: memory stays the same
// however long the list is.
//
// By default each line is an entry, "FRAMEWIDTH FRAMEHEIGHT IMAGEFILE
// [OUTPUTFILE]", its fields separated by one or more spaces or tabs; lines
// holding no field are skipped. With nul, every field ends with a NUL byte
// and every entry has four, an empty fourth one meaning the default output.
#pragma once

#include "batchEntry.h"

class line;

class batchlist {
public:
	// name is the list as the user named it, for the messages; fd is open
	// on it, and stays the caller's.
	batchlist(int fd, const char *name, bool nul) : fd_(fd), name_(name), nul_(nul) {}

	enum result { entry, rejected, end, failed };
	// Reads the next entry into e: entry; rejected, for one that is not an
	// entry, reported with its line or entry number; end; or failed, when
	// the list could not be read, reported too.
	result next(batchentry &e);

	// Counts the entries still to come without taking them, for a list that
	// is a regular file, and goes back to where it was. Returns -1 where
	// that cannot be done.
	long long count();

private:
	bool fill();
	void startentry();
	result endline(batchentry &e);
	result endentry(batchentry &e);
	void addbyte(char c);
	void endfield();
	// The start of a message about the entry being read.
	line &where(line &l) const;
	result reject(const char *what);
	result reject(const char *what, const char *field, const char *reason);
	result rejectpartial();

	int fd_;
	const char *name_;
	bool nul_;

	char buf_[65536];
	std::size_t pos_ = 0, len_ = 0;
	bool eof_ = false;

	// The entry being read: its fields so far, and whether one is open.
	char field_[4][PATH_MAX];
	std::size_t nfields_ = 0, flen_ = 0;
	bool infield_ = false, toomany_ = false, toolong_ = false;
	unsigned long long number_ = 0; // of the entry being read, or of its line
};
