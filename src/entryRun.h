// A run of consecutive entries that one thread of tilewright-batch takes
// from the list at once, all with their sprites in one folder: the threads
// then each write in a folder of their own, as far as the list allows, and
// do not queue on one folder's lock for every file they create and rename,
// and they take the list's lock once a run, not once an entry.
//
// The entries are packed, their names one after another, so that a run of
// hundreds of small entries takes a fixed 64 KiB, not PATH_MAX twice each.
#pragma once

#include "batchEntry.h"

#include <cstddef>

class entryrun {
public:
	void clear() { used_ = n_ = 0, read_ = 0; }
	int size() const { return n_; }
	// Whether e may join: the run is empty, or e's sprite is in the run's
	// folder and there is room for it.
	bool fits(const batchentry &e) const;
	void add(const batchentry &e);
	// The entries in the order they were added, one per call, into e;
	// false after the last.
	bool next(batchentry &e);

private:
	struct head {
		std::int32_t width, height;
		unsigned long long number, turn, treefolder;
		bool named;
		std::size_t imagelen, outputlen;
	};

	alignas(head) char arena_[65536];
	std::size_t used_ = 0, read_ = 0, folderlen_ = 0;
	const char *folder_ = nullptr; // the first entry's output, up to its last slash
	unsigned long long treefolder_ = 0; // and its folder in a tree's walk, for a path past PATH_MAX
	int n_ = 0;
};
