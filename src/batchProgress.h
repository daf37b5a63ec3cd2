// tilewright-batch's progress on a terminal: "tilewright-batch: DONE/TOTAL",
// or DONE alone where the total is not known, rewritten in place.
//
// The line appears only once the batch has run for half a second, so that
// short batches stay silent, is rewritten at most ten times a second, and is
// erased at the end. It ends in a carriage return, not a newline: the cursor
// stays at its start, and a failure's line, which is always longer, writes
// over it, the next progress line then coming below.
#pragma once

#include <atomic>
#include <pthread.h>

class batchprogress {
public:
	// Shown only when on is true; total -1 where it is not known.
	batchprogress(bool on, long long total);
	~batchprogress();
	batchprogress(const batchprogress &) = delete;
	batchprogress &operator=(const batchprogress &) = delete;

	// One sprite more is done, whichever thread did it.
	void tick();
	// Erases the line, if it was shown.
	void finish();

private:
	void draw();

	bool on_;
	long long total_;
	std::atomic<unsigned long long> done_{0};
	std::atomic<long long> due_; // when the line may be drawn next, in ns
	pthread_mutex_t drawing_ = PTHREAD_MUTEX_INITIALIZER;
	unsigned width_ = 0; // of the line last drawn
};
