#include "messages.h"

#include "copy.h"

#include <cstring>
#include <unistd.h>

const char *progname = "tilewright";

line &line::text(const char *s)
{
	while (*s != '\0')
		put(*s++);
	return *this;
}

line &line::quoted(const char *s)
{
	static constexpr char hex[] = "0123456789abcdef";
	put('\'');
	for (; *s != '\0'; ++s) {
		auto c = static_cast<unsigned char>(*s);
		if (c == '\n') {
			text("\\n");
		} else if (c == '\t') {
			text("\\t");
		} else if (c < 0x20 || c == 0x7f) {
			text("\\x");
			put(hex[c >> 4]);
			put(hex[c & 0xf]);
		} else {
			put(*s);
		}
	}
	put('\'');
	return *this;
}

iofault line::send()
{
	put('\n');
	flush();
	return fault_;
}

void line::put(char c)
{
	if (n_ == sizeof buf_)
		flush();
	buf_[n_++] = c;
}

void line::flush()
{
	if (int err = writeall(fd_, buf_, n_); err != 0 && !fault_)
		fault_ = {iofault::writing, err};
	n_ = 0;
}

int fail(const char *what, const char *path, const char *reason)
{
	line().text(progname).text(": ").text(what).text(" ").quoted(path).text(": ").text(reason).send();
	return 2;
}

int fail(const char *what, const char *path, int err) { return fail(what, path, std::strerror(err)); }
