/*
 * Builds a message piece by piece in a fixed buffer and writes it out when send() ends the line.
 * Every byte passes through put(), so a line of up to 4096 bytes, newline included, leaves in one
 * writeall() call.
 */
#include "messages.h"

#include "digits.h"
#include "fullWrite.h"

#include <cstring>
#include <unistd.h>

const char *progname = "tilewright";

line &line::text(const char *s)
{
	while (*s != '\0')
		put(*s++);
	return *this;
}

line &line::quoted(const char *s) { return quoted(s, std::strlen(s)); }

line &line::quoted(const char *s, std::size_t n)
{
	put('\'');
	escape(s, n);
	put('\'');
	return *this;
}

line &line::escaped(const char *s)
{
	escape(s, std::strlen(s));
	return *this;
}

line &line::number(unsigned long long n)
{
	// Room for the 20 digits of the largest 64-bit value and the NUL.
	char buf[24];
	return text(decimal(n, buf));
}

void line::escape(const char *s, std::size_t n)
{
	static constexpr char hex[] = "0123456789abcdef";
	for (std::size_t i = 0; i < n; ++i) {
		// Unsigned, since a UTF-8 byte in a signed char would be negative and pass for a control
		// byte.
		auto c = static_cast<unsigned char>(s[i]);
		if (c == '\n') {
			text("\\n");
		} else if (c == '\t') {
			text("\\t");
		} else if (c == '\r') {
			text("\\r");
		} else if (c < 0x20 || c == 0x7f) {
			// Two hex digits, high half first: byte 0x1b gives \x1b.
			text("\\x");
			put(hex[c >> 4]);
			put(hex[c & 0xf]);
		} else {
			put(s[i]);
		}
	}
}

int line::send()
{
	put('\n');
	flush();
	return err_;
}

void line::put(char c)
{
	if (n_ == sizeof buf_)
		flush();
	buf_[n_++] = c;
}

void line::flush()
{
	// The first error is kept for send(); the buffer is emptied even then, so put() has room.
	if (int err = writeall(fd_, buf_, n_); err != 0 && err_ == 0)
		err_ = err;
	n_ = 0;
}

const char *reasontext(int reason)
{
	switch (reason) {
	case runerror::sameasimage:
		return "it is the image itself";
	case runerror::keptchanging:
		return "it kept changing while it was opened";
	case runerror::imagechanged:
		return "it changed while it was read";
	case runerror::nameinuse:
		return "another file took its name while it was written";
	default:
		return std::strerror(reason);
	}
}

void fail(const char *what, const char *path, const char *reason)
{
	line().text(progname).text(": ").text(what).text(" ").quoted(path).text(": ").text(reason).send();
}

void fail(const char *what, const char *path, int reason) { fail(what, path, reasontext(reason)); }
