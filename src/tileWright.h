// The frame-size checks of the command line.
#pragma once

#include <cstdint>

// 1 when every byte of str is an ASCII digit 0 to 9, else 0. The empty
// string gives 1.
int isdigitstr(const char *str);

// Converts a digit string that isdigitstr accepted. Leading zeros are
// allowed and the empty string is 0. Returns false, storing nothing, when
// the value does not fit a signed 32-bit header field.
bool framesize(const char *str, std::int32_t &value);
