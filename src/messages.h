// The run's messages on standard error: one line each, naming the file and
// the reason, sent in a single write where it fits.
#pragma once

#include "errors.h"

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
	// The n bytes at s in single quotes, escaped likewise.
	line &quoted(const char *s, std::size_t n);
	// s escaped as quoted() escapes it, without the quotes: a file's name in
	// front of a line number, "art/frame-sizes:3: ...".
	line &escaped(const char *s);
	// n in decimal.
	line &number(unsigned long long n);
	// Ends the line and sends it. Returns 0, or the reason the write failed.
	int send();

private:
	void put(char c);
	void escape(const char *s, std::size_t n);
	void flush();

	int fd_;
	int err_ = 0;
	char buf_[4096];
	std::size_t n_ = 0;
};

// The words for a reason (errors.h): strerror's, or the run's own.
const char *reasontext(int reason);

// "tilewright: cannot open 'hero.png': No such file or directory".
void fail(const char *what, const char *path, const char *reason);
void fail(const char *what, const char *path, int reason);
