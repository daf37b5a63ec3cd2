// The run's messages on standard error: one line each, naming the file and
// the reason, sent in a single write where it fits.
#pragma once

#include "copy.h"

#include <cstddef>
#include <unistd.h>

// The name that starts every message: the program's own.
extern const char *progname;

// One line for standard error, sent in a single write where it fits, so that
// the lines of parallel runs sharing a terminal or a log do not mix.
class line {
public:
	// A line for another descriptor, such as standard output's for a
	// verbose listing.
	explicit line(int fd = STDERR_FILENO) : fd_(fd) {}
	line &text(const char *s);
	// s in single quotes. Control bytes appear as escapes, so that the line
	// stays one line; every other byte, UTF-8 included, goes out as it is.
	line &quoted(const char *s);
	// Ends the line and sends it. Returns how the write failed, if it did.
	iofault send();

private:
	void put(char c);
	void flush();

	int fd_;
	iofault fault_;
	char buf_[4096];
	std::size_t n_ = 0;
};

// "tilewright: cannot open 'hero.png': No such file or directory". Returns
// 2, the status of a file that could not be read or written.
int fail(const char *what, const char *path, const char *reason);
int fail(const char *what, const char *path, int err);
