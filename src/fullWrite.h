// Writing the whole of a buffer to a descriptor, through short writes and
// interruptions, as gnulib's full-write does: for the sprite, and for every
// message and listing the programs print.
#pragma once

#include <cstddef>

// Writes all n bytes of buf to fd. Returns 0, or the reason: the system's,
// or EIO for a write that took nothing.
int writeall(int fd, const void *buf, std::size_t n);
