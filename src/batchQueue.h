// The bounded queue between tilewright-batch's list reader and its workers:
// the reader waits while it is full, so that memory stays the same however
// long the list is, and the workers wait while it is empty.
#pragma once

#include "batchEntry.h"

#include <cstddef>
#include <pthread.h>

class batchqueue {
public:
	// Room for capacity entries; ok() says whether it was found.
	explicit batchqueue(std::size_t capacity);
	~batchqueue();
	batchqueue(const batchqueue &) = delete;
	batchqueue &operator=(const batchqueue &) = delete;

	bool ok() const noexcept { return slots_ != nullptr; }

	// Adds a copy of e, waiting for room.
	void push(const batchentry &e);
	// Says that no entry comes any more.
	void close();
	// Takes the oldest entry into e, waiting for one; false once the queue
	// is closed and empty.
	bool pop(batchentry &e);

private:
	pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t notfull_ = PTHREAD_COND_INITIALIZER;
	pthread_cond_t notempty_ = PTHREAD_COND_INITIALIZER;
	batchentry *slots_;
	std::size_t capacity_, head_ = 0, count_ = 0;
	bool closed_ = false;
};
