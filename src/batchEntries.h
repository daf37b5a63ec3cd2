// Where tilewright-batch's entries come from, the command line's images or a
// list, and the checks of each entry that need more than its own fields: an
// image that is the list being read, --target-directory's rules, the default
// output, and two entries that would write one sprite (sameOutput.h).
//
// The command line's images and a list that is a file are looked at whole
// before the first entry is taken, and the look ahead marks where every
// blockentries-th entry starts. The threads then each take a stretch of the
// entries at once, with one atomic step, and read it through a cursor of
// their own from the mark before it, without any lock: parsing the list is
// the batch's own work, and on small sprites it was most of it (82% of the
// batch's own instructions in a check of 4,000 sprites), made one thread at
// a time. A list read once, from a pipe, is taken one run at a time under
// the batch's lock (entryRun.h), as it comes.
#pragma once

#include "batchEntry.h"
#include "batchList.h"
#include "entrySource.h"
#include "batchOptions.h"
#include "listScan.h"
#include "sameOutput.h"
#include "streamedOutputs.h"

#include <atomic>
#include <pthread.h>
#include <sys/stat.h>

constexpr int maxrun = 1024; // entries a thread takes at once, at most (entries::runlength())
// The entries between two of the look ahead's marks: a thread reads at most
// these before its stretch, which may start anywhere, quietly.
constexpr int blockentries = 16;

class entries final : public entrysource {
public:
	entries(const batchsettings &set, char **images, int n) : set_(set), images_(images), n_(n) {}
	entries(const batchsettings &set, batchlist *list, int fd);
	~entries();
	entries(const entries &) = delete;
	entries &operator=(const entries &) = delete;

	// The entries to write, for the progress line: those the look ahead
	// found, where it looked; otherwise counted from a list that is a file.
	long long total() override { return counted_ >= 0 ? counted_ : list_ != nullptr ? list_->count() : n_; }

	// Before the first entry is taken: every two entries that would write
	// one sprite are refused, both, and said so, so that neither is written.
	// A list that can be read only once, from a pipe, is checked as it
	// comes instead: only a later entry is refused, after the earlier one was
	// written. Returns false, after the message, when memory ran out. help:
	// threads that read blocks of the list meanwhile, or nullptr. early:
	// what the look ahead asks of each entry it reads, to pass over those
	// found done afterwards (a block of them at a time), or nullptr; place:
	// this thread's, for it.
	bool checkoutputs(tally &seen, helpers *help, earlycheck *early, void *place);

	// How many entries a thread of jobs may take at once (entryRun.h): as
	// many as give each thread a run of the entries to come, up to a folder's
	// worth; but one at a time where they are too few for that, so that no
	// thread holds entries that another could be writing while it waits on
	// an image. From a pipe, the entries to come are those read already, so
	// that no run waits for the list either.
	int runlength(int jobs) const override;

	// Gives back the entry that next() gave last, to be given again first.
	void giveback(const batchentry &e) override;

	// Fills e with the next entry; false at the end. Each entry refused or
	// failed on the way is reported, and counted in seen. A list read once
	// ends, after a message, where its outputs can no longer be checked.
	bool next(batchentry &e, tally &seen) override;

	// A thread's own place in the entries, once checkoutputs() looked at
	// them all: the blocks it took, and its own reader of the list.
	class cursor {
	public:
		cursor() = default;
		~cursor();
		cursor(const cursor &) = delete;
		cursor &operator=(const cursor &) = delete;

	private:
		friend class entries;
		batchlist *reader_ = nullptr;
		// The entries taken, by their place in the list, counting those
		// refused: the next one, and the end of the stretch.
		std::size_t at_ = 0, end_ = 0;
		bool placed_ = false; // the reader is at at_
		unsigned long long turn_ = 0; // the turn given last
	};
	// Whether the threads take their entries through cursors, with
	// next(cursor, ...): after checkoutputs(), but for a list from a pipe.
	bool bycursor() const { return marked_; }
	// As next(), for a thread of jobs taking its entries through c, on any
	// thread at once; entries in the list's order on each.
	bool next(cursor &c, int jobs, batchentry &e, tally &seen);
	// Once every entry is taken: a list read with pread is left where it
	// would have been read to, its end, for whatever reads it next.
	void finish();

private:
	enum class taken { entry, rejected, failed, end, listfailed };

	taken take(batchentry &e, bool quiet, batchlist *from, int &image);
	bool claim(cursor &c, int jobs);
	bool place(cursor &c, tally &seen);
	bool accept(batchentry &e, tally &seen, unsigned long long turn);
	const char *problem(const batchentry &e) const;
	// "LIST line N: FIELD 'PATH' WHY", or the command line's form.
	void refuse(const batchentry &e, const char *field, const char *path, const char *why) const;
	bool islist(const char *image) const;
	bool defaultoutput(batchentry &e) const;
	int lookatall(int look, off_t at, int &readerr, void *place);
	bool lookinparallel(off_t at, helpers *help, int &readerr, void *place);
	static void lookatblocks(void *self, void *place);
	bool lookatblock(std::size_t i, batchlist *reader, void *place);
	void sametwice(std::size_t i, std::size_t j);

	const batchsettings &set_;
	batchlist *list_ = nullptr;
	int listfd_ = -1;
	struct stat listst_ {};
	char **images_ = nullptr;
	int n_ = 0, i_ = 0, j_ = 0;
	outputset outputs_;
	bool streamed_ = false; // the list is read once, its outputs checked as they come:
	streamedoutputs piped_;
	bool ended_ = false; // piped_ failed: no entry more
	unsigned long long turnsgiven_ = 0;
	long long counted_ = -1, taken_ = 0; // entries found by the look ahead, and taken since
	batchentry back_;
	bool hasback_ = false;
	// The look ahead's marks: where each block of blockentries entries
	// starts, in the list (or among the images), the entries or lines
	// before it, and the turns given before it; one more for the end.
	listblocks blocks_;
	bool marked_ = false;
	earlycheck *early_ = nullptr;
	// The blocks that the look ahead's threads took and ended, and whether
	// one did not end at the next mark.
	std::atomic<std::size_t> looked_{0}, lookdone_{0};
	std::atomic<bool> mismatch_{false};
	pthread_mutex_t lookdonelock_ = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t lookended_ = PTHREAD_COND_INITIALIZER;
	std::atomic<std::size_t> claimed_{0}; // the entries that the threads took, counting those refused
};
