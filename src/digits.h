// Decimal digits, read and written: the one place the tools turn digit
// strings into numbers and numbers into digits (frameSize.h and the
// descriptors' numbers of ownDescriptors.cpp and newFile.cpp call it).
//
// The parsers here and in frameSize.h say what is wrong with their input:
// nullptr when it is well formed, the value then stored; otherwise a reason,
// worded to follow the input's name and the input in quotes in a one-line
// message ("frame width 'x2' is not a number"), the value left alone.
#pragma once

#include <cstddef>

inline constexpr char notanumber[] = "is not a number";
inline constexpr char outofrange[] = "is out of range";

// The n bytes at s as a decimal number no larger than max: ASCII digits 0
// to 9 only, leading zeros allowed, and no digit at all meaning 0. Returns
// nullptr, notanumber or outofrange.
const char *decimalproblem(const char *s, std::size_t n, unsigned long long max, unsigned long long &value);

// 1 when every byte of str is an ASCII digit 0 to 9, else 0. The empty
// string gives 1. The command line's check, as tilewright has always made it.
int isdigitstr(const char *str);

// n in decimal, at the end of buf; returns where the digits start.
const char *decimal(unsigned long long n, char (&buf)[24]);
