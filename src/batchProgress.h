// tilewright-batch's progress on a terminal: "tilewright-batch: DONE/TOTAL",
// or DONE alone where the total is not known, rewritten in place.
//
// The line appears once the batch has run for half a second, so that short
// batches stay silent, is rewritten at most ten times a second when the
// count has moved, and is erased at the end. A thread of its own draws it,
// on a timer, so that it shows on time and keeps up while every thread that
// writes waits on an image, a FIFO's writer say; the threads that write
// only count. It ends in a carriage return, not a newline: the cursor stays
// at its start, and a failure's line, which is always longer, writes over
// it, the next progress line then coming below.
#pragma once

#include <atomic>
#include <pthread.h>

class batchprogress {
public:
	// Shown only when on is true; total -1 where it is not known (yet).
	// Starts the thread that draws, when on.
	batchprogress(bool on, long long total);
	~batchprogress();
	batchprogress(const batchprogress &) = delete;
	batchprogress &operator=(const batchprogress &) = delete;

	// The total, once known: after a look ahead that counted the entries.
	void settotal(long long total) { total_.store(total, std::memory_order_relaxed); }
	// One sprite more is done, whichever thread did it. Nothing where the
	// line is not shown: a count that every thread changed would move its
	// cache line between their processors for each sprite.
	void tick();
	// Stops the drawing and erases the line, if it was shown.
	void finish();

private:
	static void *drawing(void *self);
	void draw();

	bool on_;
	std::atomic<long long> total_;
	std::atomic<unsigned long long> done_{0};
	// The thread, and what it waits on: a time, or stop_.
	pthread_t thread_ = {};
	bool started_ = false, stop_ = false;
	pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t wake_;
	// Where no thread could be started, tick() draws, when due_ has come.
	std::atomic<long long> due_;
	pthread_mutex_t drawing_ = PTHREAD_MUTEX_INITIALIZER;
	unsigned long long drawn_ = ~0ull; // the count last drawn
	unsigned width_ = 0;               // of the line last drawn
};
