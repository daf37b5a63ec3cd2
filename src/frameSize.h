// The frame sizes of the header, as the command line and batch lists spell
// them: ASCII digits only (digits.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Converts a digit string, ASCII digits 0 to 9 only, that tilewright's
// isdigitstr or framesizeproblem() below accepted. Leading zeros are
// allowed and the empty string is 0. Returns false, storing nothing, when
// the value does not fit a signed 32-bit header field.
bool framesize(const char *str, std::int32_t &value);

// What is wrong with str, or its first n bytes, as a frame size: nullptr
// when it is one, stored in value, else "is not a number" or "is out of
// range (largest is 2147483647)", to follow the name of the field and str
// in quotes.
const char *framesizeproblem(const char *str, std::int32_t &value);
const char *framesizeproblem(const char *str, std::size_t n, std::int32_t &value);
