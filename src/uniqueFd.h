// A file descriptor that closes itself when it goes out of scope.
#pragma once

#include <unistd.h>

class uniquefd {
public:
	constexpr explicit uniquefd(int fd) noexcept : fd_(fd) {}
	uniquefd(const uniquefd &) = delete;
	uniquefd &operator=(const uniquefd &) = delete;
	~uniquefd()
	{
		if (fd_ >= 0)
			::close(fd_);
	}

	// Takes fd in place of the one held, which is closed.
	void reset(int fd) noexcept
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = fd;
	}

	// Gives up the descriptor, which the caller then owns.
	int release() noexcept
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}

	bool ok() const noexcept { return fd_ >= 0; }
	int get() const noexcept { return fd_; }

	// Closes now, for callers that must know whether the close failed:
	// a write can fail at close. Returns 0, or -1 with errno set.
	int close() noexcept
	{
		int fd = fd_;
		fd_ = -1;
		return ::close(fd);
	}

private:
	int fd_;
};
