// The dry run's listing (tilewright-batch -n) on standard output, gathered
// into writes of whole lines, a buffer's worth at a time. A write of its own
// for each piece of a line took 32,008 write(2) calls for 16,000 sprites,
// and as long as the rest of the dry run; a build lists its sprites so in
// every make that reads them.
//
// The lines held go out when the buffer is full, at the end (flush()), and
// before anything the run waits on: the list's next read (beforewait()), so
// that a reader of the listing has every line of the entries read so far.
// Where standard output is the file standard error is, as under 2>&1 or on
// one terminal, each line goes out as it is put, so that it keeps its place
// among the messages. Lines put from several threads never mix: each goes
// into the buffer, or out, whole, under the buffer's lock.
#pragma once

#include <cstddef>
#include <pthread.h>

class listingbuffer {
public:
	struct piece {
		const char *bytes;
		std::size_t n;
	};

	// One whole line, its pieces in order, its end among them. Returns 0,
	// or the reason a write failed since the last time one was returned;
	// the lines that write held are gone, as a failed write's would be.
	int put(const piece *pieces, int count);
	// Writes the lines held. Returns as put() does.
	int flush();
	// flush() for a list's reader (batchList.h) about to wait on its
	// writer; a failure is kept for the next put() or flush() to return.
	static void beforewait(void *self);

private:
	void flushlocked(); // failed_ set where the write fails

	pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
	bool opened_ = false, eachline_ = false;
	int failed_ = 0; // the reason a write failed, not yet returned
	std::size_t n_ = 0;
	char buf_[65536];
};
