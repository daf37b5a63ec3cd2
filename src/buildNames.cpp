#include "buildNames.h"

#include "messages.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char makeblanks[] = " \t\n\r\v\f";
constexpr char makechars[] = ":;|%*?[\\$";

// The first byte of chars (in their order) that s holds, or nullptr.
const char *firstof(const char *s, std::size_t n, const char *chars)
{
	for (const char *c = chars; *c != '\0'; ++c)
		if (std::memchr(s, *c, n) != nullptr)
			return c;
	return nullptr;
}

// Whether the name's '[' and ']' do not pair up, as CMake's lists read them.
bool unpaired(const char *s, std::size_t n)
{
	std::size_t opens = 0, closes = 0;
	for (std::size_t i = 0; i < n; ++i) {
		opens += s[i] == '[';
		closes += s[i] == ']';
	}
	return opens != closes;
}

// Whether name ends in ')' after a '(': an archive's member to make.
bool member(const char *name, std::size_t n)
{
	return n > 0 && name[n - 1] == ')' && std::memchr(name, '(', n - 1) != nullptr;
}

char *copy(const char *s, std::size_t n)
{
	auto *p = static_cast<char *>(std::malloc(n + 1));
	if (p != nullptr) {
		std::memcpy(p, s, n);
		p[n] = '\0';
	}
	return p;
}

// "tilewright-batch: " and the rest, with path quoted at its place.
void say(const char *before, const char *path, std::size_t n, const char *after)
{
	line().text(progname).text(": ").text(before).quoted(path, n).text(after).send();
}

} // namespace

bool namecheck::check(const char *path, std::size_t n, std::size_t from, bool sheet)
{
	const char *name = path + from;
	std::size_t len = n - from;
	const char *kind = sheet ? "sheet" : "folder";
	switch (set_) {
	case nameset::any:
		return true;
	case nameset::make: {
		if (firstof(name, len, makeblanks) != nullptr) {
			line().text(progname).text(": make cannot handle a blank in a ").text(kind).text("'s name: ")
				.quoted(path, n).send();
			return false;
		}
		if (const char *c = firstof(name, len, makechars)) {
			char what[] = {'\'', *c, '\'', '\0'};
			line().text(progname).text(": make cannot handle the ").text(what).text(" in the ").text(kind)
				.text(" ").quoted(path, n).send();
			return false;
		}
		if (!sheet)
			return true;
		if (member(name, len)) {
			say("make cannot handle a sheet's name that ends in ')' after a '(': ", path, n, "");
			return false;
		}
		if (opened_ == nullptr && std::memchr(name, '(', len) != nullptr)
			opened_ = copy(path, n);
		if (closing_ == nullptr && len > 0 && name[len - 1] == ')')
			closing_ = copy(path, n);
		return true;
	}
	case nameset::ninja:
	case nameset::unixmakefiles: {
		// A path the build tools stat by its whole path, and CMake links to:
		// one of PATH_MAX bytes or more reaches neither.
		if (n >= PATH_MAX) {
			line().text(progname).text(": ").quoted(path, n).text(" is longer than 4095 bytes, which ")
				.text(set_ == nameset::ninja ? "Ninja" : "Unix Makefiles").text(" cannot handle").send();
			return false;
		}
		// CMake itself, for every sheet and folder searched: its lists,
		// and the configure step's depfile, which it reads back.
		if (std::memchr(name, ';', len) != nullptr) {
			line().text(progname).text(": the ").text(kind).text(" ").quoted(path, n)
				.text(" has a ';' in its name, which CMake cannot handle").send();
			return false;
		}
		if (unpaired(name, len)) {
			say("", path, n, " has a '[' or ']' without its pair in its name, which CMake cannot handle");
			return false;
		}
		// Then the generator's, for a sheet's path: the sprites are outputs
		// of its rules.
		const char *tool = set_ == nameset::ninja ? "Ninja" : "Unix Makefiles";
		const char *c = firstof(name, len, "\t\n\r\\");
		if (c == nullptr && sheet)
			c = firstof(path, n, set_ == nameset::ninja ? "#<>|" : "|:");
		// "$(" in a sheet's path, which a command line of CMake's passes to
		// make as a variable, and Ninja refuses.
		if (c == nullptr && sheet && memmem(path, n, "$(", 2) != nullptr) {
			line().text(progname).text(": ").quoted(path, n).text(" has '$(' in its name, which ").text(tool)
				.text(" cannot handle").send();
			return false;
		}
		if (c != nullptr) {
			const char *what = *c == '\t' ? "a tab" : *c == '\n' ? "a newline" : *c == '\r' ? "a carriage return" : nullptr;
			char one[] = {*c, '\0'};
			line().text(progname).text(": ").quoted(path, n).text(" has '").text(what != nullptr ? what : one)
				.text("' in its name, which ").text(std::strchr("\t\n\r\\", *c) != nullptr ? "CMake" : tool)
				.text(" cannot handle").send();
			return false;
		}
		if (sheet && set_ == nameset::unixmakefiles && member(name, len)) {
			say("", path, n, " ends in ')' after a '(', which Unix Makefiles reads as a member of an archive");
			return false;
		}
		return true;
	}
	}
	return true;
}

bool namecheck::checksprite(const char *path, std::size_t n, const char *sheet, std::size_t sheetn)
{
	if (set_ == nameset::any || n < PATH_MAX)
		return true;
	if (set_ == nameset::make)
		say("make cannot handle a sprite's path of 4096 bytes or more: ", sheet, sheetn, "");
	else
		line().text(progname).text(": ").quoted(path, n).text(" is longer than 4095 bytes, which ")
			.text(set_ == nameset::ninja ? "Ninja" : "Unix Makefiles").text(" cannot handle").send();
	return false;
}

bool namecheck::finish()
{
	bool ok = true;
	if (opened_ != nullptr && closing_ != nullptr) {
		line().text(progname).text(": make cannot handle a sheet's name that ends in ')' while another sheet's holds a '(': ")
			.quoted(closing_).text(", ").quoted(opened_).send();
		ok = false;
	}
	std::free(opened_);
	std::free(closing_);
	opened_ = closing_ = nullptr;
	return ok;
}
