// Where a batch's threads take their entries from, under the batch's lock
// (entryRun.h): the command line's images or a list (batchEntries.h), or a
// tree's plan (treeEntries.h). The threads and the progress line ask only
// this of either.
#pragma once

#include "batchEntry.h"

#include <atomic>

// What the batch has seen, from every thread.
struct tally {
	std::atomic<bool> rejected{false}, failed{false}, stdoutfailed{false};

	int status() const { return failed ? 2 : rejected ? 1 : 0; }
};

// Threads that wait for their entries, and may help with a look ahead
// meanwhile: post() has each of them call fn(arg, place) once, as soon as
// it can, while the caller goes on; place is the thread's own, for an
// earlycheck. fn and what arg points to outlive them all.
class helpers {
public:
	virtual void post(void (*fn)(void *arg, void *place), void *arg) = 0;

protected:
	~helpers() = default;
};

// What a look ahead may ask of an entry before it is known whether the
// entry is written at all: whether it needs no writing (-u: its sprite is
// up to date), asked without a word, and changing nothing, on any thread
// at once, with that thread's place (helpers). An entry it says so of is
// done.
class earlycheck {
public:
	virtual bool done(const batchentry &e, void *place) = 0;

protected:
	~earlycheck() = default;
};

class entrysource {
public:
	// The entries to write, for the progress line; -1 where unknown.
	virtual long long total() = 0;
	// How many entries a thread of jobs may take at once (entryRun.h).
	virtual int runlength(int jobs) const = 0;
	// Gives back the entry that next() gave last, to be given again first.
	virtual void giveback(const batchentry &e) = 0;
	// Fills e with the next entry; false at the end. Each entry refused or
	// failed on the way is reported, and counted in seen.
	virtual bool next(batchentry &e, tally &seen) = 0;

protected:
	~entrysource() = default;
};
