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
