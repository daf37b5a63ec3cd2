#include "frameSizeFile.h"

#include "byteString.h"
#include "frameSize.h"
#include "messages.h"

#include <cstring>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// A field of a line: where it starts and how long it is.
struct field {
	const char *at = nullptr;
	std::size_t n = 0;
};

// Whether f is written as a frame size with an x, "32x32": digits, an x,
// digits.
bool widthbyheight(const field &f)
{
	const char *x = static_cast<const char *>(std::memchr(f.at, 'x', f.n));
	if (x == nullptr || x == f.at || x == f.at + f.n - 1)
		return false;
	for (const char *p = f.at; p < f.at + f.n; ++p)
		if (p != x && (*p < '0' || *p > '9'))
			return false;
	return true;
}

// The start of the line's message.
line &at(line &l, const char *shown, unsigned long long number)
{
	return l.text(progname).text(": ").escaped(shown).text(":").number(number).text(": ");
}

// One field of sizes into value, or a message on fd. Returns false for the
// latter.
bool size(const field &f, const char *what, std::int32_t &value, const sizeentry &e, const char *shown, int fd)
{
	const char *why = framesizeproblem(f.at, f.n, value);
	if (why != nullptr) {
		line l(fd);
		at(l, shown, e.line).text(what).text(" ").quoted(f.at, f.n).text(" ").text(why).send();
	}
	return why == nullptr;
}

// One line, its comment and line end dropped: an entry, or a message on fd.
// Returns false for a rejected line.
bool readline(const char *text, std::size_t n, sizeentry &e, const char *shown, int fd)
{
	// The last three fields, found from the end: the sizes, and the end of
	// the path.
	field last[3];
	int found = 0;
	for (std::size_t i = n; i > 0 && found < 3;) {
		while (i > 0 && blank(text[i - 1]))
			--i;
		std::size_t end = i;
		while (i > 0 && !blank(text[i - 1]))
			--i;
		if (end > i)
			last[found++] = {text + i, end - i};
	}
	if (found == 0)
		return true; // blank, or a comment alone: no entry, and nothing wrong
	// "hero.png 32x32", and "my hero.png 32x32", whose "hero.png" would
	// otherwise be taken for the width.
	std::int32_t ignored;
	bool byx = widthbyheight(last[0]) && (found < 3 || framesizeproblem(last[1].at, last[1].n, ignored) != nullptr);
	if (found < 3 || byx) {
		line l(fd);
		at(l, shown, e.line).text("give a path, a frame width and a frame height");
		if (byx) {
			const char *x = static_cast<const char *>(std::memchr(last[0].at, 'x', last[0].n));
			bytestring apart;
			apart.append(last[0].at, static_cast<std::size_t>(x - last[0].at)).push(' ');
			apart.append(x + 1, static_cast<std::size_t>(last[0].at + last[0].n - x - 1));
			l.text(" (").quoted(last[0].at, last[0].n).text(" is written ").quoted(apart.c_str()).text(" here)");
		}
		l.send();
		return false;
	}
	if (!size(last[1], "frame width", e.width, e, shown, fd) || !size(last[0], "frame height", e.height, e, shown, fd))
		return false;
	const char *first = text;
	while (blank(*first))
		++first;
	e.path = first;
	e.pathlen = static_cast<std::size_t>(last[2].at + last[2].n - first);
	return true;
}

} // namespace

unsigned long long readsizefile(const char *bytes, std::size_t n, const char *shown,
				void (*take)(void *ctx, const sizeentry &entry), void *ctx, int fd)
{
	static constexpr char bom[] = "\xef\xbb\xbf";
	std::size_t i = n >= 3 && std::memcmp(bytes, bom, 3) == 0 ? 3 : 0;
	unsigned long long rejected = 0;
	for (unsigned long long number = 1; i < n; ++number) {
		const char *start = bytes + i;
		const char *newline = static_cast<const char *>(std::memchr(start, '\n', n - i));
		std::size_t len = newline != nullptr ? static_cast<std::size_t>(newline - start) : n - i;
		i += len + (newline != nullptr);
		if (len > 0 && start[len - 1] == '\r')
			--len;
		sizeentry e{nullptr, 0, 0, 0, number};
		if (std::memchr(start, '\0', len) != nullptr) {
			line l(fd);
			at(l, shown, number).text("a NUL byte, which no path or frame size holds").send();
			++rejected;
			continue;
		}
		const char *hash = static_cast<const char *>(std::memchr(start, '#', len));
		if (hash != nullptr)
			len = static_cast<std::size_t>(hash - start);
		if (!readline(start, len, e, shown, fd))
			++rejected;
		else if (e.path != nullptr)
			take(ctx, e);
	}
	return rejected;
}
