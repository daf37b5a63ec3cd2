/*
 * Keeps a growing, NUL-terminated byte buffer and builds paths in it by spelling alone, without
 * asking the file system except for the current folder. Appending goes through reserve(), which
 * makes room before any byte is written. The path functions add to whatever the caller's string
 * already holds and leave that part untouched.
 */
#include "byteString.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

bytestring::~bytestring() { std::free(data_); }

bytestring::bytestring(bytestring &&other) noexcept
	: data_(other.data_), size_(other.size_), cap_(other.cap_), failed_(other.failed_)
{
	// Emptied, so that the two destructors do not free the same block.
	other.data_ = nullptr;
	other.size_ = other.cap_ = 0;
	other.failed_ = false;
}

bytestring &bytestring::operator=(bytestring &&other) noexcept
{
	// Moving a string onto itself would otherwise free the bytes it is to keep.
	if (this != &other) {
		std::free(data_);
		data_ = other.data_;
		size_ = other.size_;
		cap_ = other.cap_;
		failed_ = other.failed_;
		other.data_ = nullptr;
		other.size_ = other.cap_ = 0;
		other.failed_ = false;
	}
	return *this;
}

bool bytestring::reserve(std::size_t n)
{
	// cap_ counts the NUL too: n of 100 needs 101 bytes, and 64 doubles to 128.
	if (n + 1 <= cap_)
		return true;
	std::size_t cap = cap_ < 64 ? 64 : cap_;
	while (cap < n + 1)
		cap *= 2;
	auto *p = static_cast<char *>(std::realloc(data_, cap));
	if (p == nullptr) {
		// realloc left the old block alone, so the string stays valid; truncate() and clear() do
		// not reset the flag.
		failed_ = true;
		return false;
	}
	data_ = p;
	cap_ = cap;
	return true;
}

bytestring &bytestring::append(const char *s, std::size_t n)
{
	// s may lie in the string itself, which reserve() may move.
	bool inside = data_ != nullptr && s >= data_ && s < data_ + cap_;
	std::size_t at = inside ? static_cast<std::size_t>(s - data_) : 0;
	if (!reserve(size_ + n))
		return *this;
	if (inside)
		s = data_ + at;
	std::memmove(data_ + size_, s, n);
	size_ += n;
	data_[size_] = '\0';
	return *this;
}

bytestring &bytestring::append(const char *s) { return append(s, std::strlen(s)); }

void bytestring::truncate(std::size_t n)
{
	if (n < size_) {
		size_ = n;
		data_[n] = '\0';
	}
}

char *bytestring::release()
{
	if (data_ == nullptr)
		reserve(0);
	char *p = data_;
	data_ = nullptr;
	size_ = cap_ = 0;
	return p;
}

namespace {

// Appends the components of the n bytes at path to out, which holds an
// absolute path without a slash at its end ("" standing for the top).
void addcomponents(bytestring &out, std::size_t top, const char *path, std::size_t n)
{
	for (std::size_t i = 0; i < n;) {
		std::size_t start = i;
		while (i < n && path[i] != '/')
			++i;
		std::size_t len = i - start;
		const char *c = path + start;
		while (i < n && path[i] == '/')
			++i;
		if (len == 0 || (len == 1 && c[0] == '.'))
			continue;
		if (len == 2 && c[0] == '.' && c[1] == '.') {
			std::size_t at = out.size();
			while (at > top && out.c_str()[at - 1] != '/')
				--at;
			// Cuts the slash along with the name: "/a/b" becomes "/a". Bytes before top are never
			// cut.
			out.truncate(at > top ? at - 1 : top);
			continue;
		}
		out.push('/').append(c, len);
	}
}

} // namespace

void abspath(bytestring &out, const char *base, std::size_t baselen, const char *path, std::size_t n)
{
	std::size_t top = out.size();
	if (n == 0 || path[0] != '/')
		addcomponents(out, top, base, baselen);
	addcomponents(out, top, path, n);
	// Every component was dropped or cancelled, as in "/a/..".
	if (out.size() == top)
		out.push('/');
}

std::size_t belowfolder(bytestring &out, const char *dir)
{
	std::size_t start = out.size();
	out.append(dir);
	while (out.size() > start + 1 && out.back() == '/')
		out.truncate(out.size() - 1);
	// The size test keeps back() from taking a slash that stood before dir for dir's own.
	if (out.size() == start || out.back() != '/')
		out.push('/');
	return out.size();
}

bool currentfolder(bytestring &out)
{
	for (std::size_t n = PATH_MAX;; n *= 2) {
		auto *buf = static_cast<char *>(std::malloc(n));
		if (buf == nullptr)
			return false;
		if (getcwd(buf, n) != nullptr) {
			out.append(buf);
			std::free(buf);
			return !out.failed();
		}
		// Saved first, since free may change errno.
		int err = errno;
		std::free(buf);
		// ERANGE alone means that the buffer was too small; the doubling ends once one above 16
		// MiB has failed.
		if (err != ERANGE || n > (1u << 24)) {
			errno = err;
			return false;
		}
	}
}
