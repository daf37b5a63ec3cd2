#include "listingBuffer.h"

#include "fullWrite.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether standard output and standard error are one file, whose lines and
// messages a reader sees in the order they were written.
bool outputiserrors()
{
	struct stat out, err;
	return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
	       out.st_ino == err.st_ino;
}

} // namespace

int listingbuffer::put(const piece *pieces, int count)
{
	std::size_t total = 0;
	for (int i = 0; i < count; ++i)
		total += pieces[i].n;
	pthread_mutex_lock(&lock_);
	if (!opened_) {
		opened_ = true;
		eachline_ = outputiserrors();
	}
	if (n_ + total > sizeof buf_)
		flushlocked();
	if (total > sizeof buf_) {
		// A line longer than the buffer, a path past PATH_MAX say, goes
		// out in its pieces, still whole among the other lines.
		for (int i = 0; i < count; ++i)
			if (int err = writeall(STDOUT_FILENO, pieces[i].bytes, pieces[i].n); err != 0 && failed_ == 0)
				failed_ = err;
	} else {
		for (int i = 0; i < count; ++i) {
			std::memcpy(buf_ + n_, pieces[i].bytes, pieces[i].n);
			n_ += pieces[i].n;
		}
		if (eachline_)
			flushlocked();
	}
	int err = failed_;
	failed_ = 0;
	pthread_mutex_unlock(&lock_);
	return err;
}

int listingbuffer::flush()
{
	pthread_mutex_lock(&lock_);
	flushlocked();
	int err = failed_;
	failed_ = 0;
	pthread_mutex_unlock(&lock_);
	return err;
}

void listingbuffer::beforewait(void *self)
{
	auto &l = *static_cast<listingbuffer *>(self);
	pthread_mutex_lock(&l.lock_);
	l.flushlocked();
	pthread_mutex_unlock(&l.lock_);
}

void listingbuffer::flushlocked()
{
	int err = n_ != 0 ? writeall(STDOUT_FILENO, buf_, n_) : 0;
	n_ = 0;
	if (err != 0 && failed_ == 0)
		failed_ = err;
}
