#pragma once

// An array of trivially copyable elements allocated with malloc, grown by
// doubling.

#include <cstddef>
#include <cstdlib>

// Makes p, of cap elements, hold at least n + 1: first of them where it
// holds none yet, twice as many where it is full. False, p and cap left as
// they were, where realloc fails.
template <class T> bool growarray(T *&p, std::size_t n, std::size_t &cap, std::size_t first)
{
	if (n < cap)
		return true;
	std::size_t more = cap == 0 ? first : cap * 2;
	auto *grown = static_cast<T *>(std::realloc(p, more * sizeof(T)));
	if (grown == nullptr)
		return false;
	p = grown;
	cap = more;
	return true;
}
