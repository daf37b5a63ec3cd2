// A string of bytes of any length on the heap, for the tree mode's paths:
// a tree may hold paths longer than PATH_MAX, which the fixed buffers of a
// batch entry cannot, and the frame-size tables hold thousands of them.
// malloc and realloc, not operator new: the programs need nothing of the C++
// runtime's library. A failed allocation leaves the string as it was and
// sets failed(), which the caller asks once after a series of appends, so
// that the code that builds paths reads as its steps.
#pragma once

#include <cstddef>

class bytestring {
public:
	constexpr bytestring() = default;
	~bytestring();
	bytestring(const bytestring &) = delete;
	bytestring &operator=(const bytestring &) = delete;
	bytestring(bytestring &&other) noexcept;
	bytestring &operator=(bytestring &&other) noexcept;

	// Always NUL-terminated, "" when empty.
	const char *c_str() const { return data_ != nullptr ? data_ : ""; }
	std::size_t size() const { return size_; }
	bool empty() const { return size_ == 0; }
	char back() const { return size_ != 0 ? data_[size_ - 1] : '\0'; }
	bool failed() const { return failed_; }

	// s may point into the string itself.
	bytestring &append(const char *s, std::size_t n);
	bytestring &append(const char *s);
	bytestring &append(const bytestring &s) { return append(s.c_str(), s.size()); }
	bytestring &push(char c) { return append(&c, 1); }
	// Cuts the string back to its first n bytes.
	void truncate(std::size_t n);
	void clear() { truncate(0); }
	// Gives up the bytes, which the caller then frees with std::free.
	char *release();

private:
	bool reserve(std::size_t n);

	char *data_ = nullptr;
	std::size_t size_ = 0, cap_ = 0;
	bool failed_ = false;
};

// path made plain and absolute, as make's $(abspath) makes it, by its
// spelling alone: joined to base (an absolute folder) unless it starts
// with '/', "." components and repeated slashes dropped, each "NAME/.."
// removed, ".." at the top staying at the top; "/" for the top itself, no
// slash at the end otherwise. Appended to out.
void abspath(bytestring &out, const char *base, std::size_t baselen, const char *path, std::size_t n);

// DIR/ for --target-directory's dir, as the sprites' paths start: the
// slashes at its end made one ("/" stays "/"). Appended to out; returns
// the length of out after it.
std::size_t belowfolder(bytestring &out, const char *dir);

// The current folder, of any length; false, with errno set, where it
// cannot be had.
bool currentfolder(bytestring &out);
