// The command line's own check of a frame-size argument.
#pragma once

// 1 when every byte of str is an ASCII digit 0 to 9, else 0. The empty
// string gives 1.
int isdigitstr(const char *str);
