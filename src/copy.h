// Moving bytes between file descriptors, with each failure kept for the
// caller to report: which end failed, and the system's reason.
#pragma once

#include <cstddef>
#include <sys/stat.h>

struct iofault {
	enum side { none, reading, writing };
	side where = none;
	int err = 0;

	explicit operator bool() const noexcept { return where != none; }
};

// Writes all n bytes of buf to fd, through short writes and interruptions.
iofault writeall(int fd, const void *buf, std::size_t n);

// Copies everything that reading in gives, from its current offset to its
// end, to out; from and to are what fstat said of them. When both are regular
// files the kernel copies the bytes itself; whatever it cannot or will not
// copy goes through a fixed buffer.
iofault copypayload(int in, int out, const struct stat &from, const struct stat &to);
