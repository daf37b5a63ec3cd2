// Where tilewright-batch's entries come from, the command line's images or a
// list, and the checks of each entry that need more than its own fields: an
// image that is the list being read, --target-directory's rules, the default
// output, and two entries that would write one sprite (sameOutput.h). The
// threads take their entries from here, one at a time, under the batch's
// lock (entryRun.h).
#pragma once

#include "batchEntry.h"
#include "batchList.h"
#include "entrySource.h"
#include "batchOptions.h"
#include "sameOutput.h"
#include "streamedOutputs.h"

#include <atomic>
#include <sys/stat.h>

constexpr int maxrun = 1024; // entries a thread takes at once, at most (entries::runlength())

class entries final : public entrysource {
public:
	entries(const batchsettings &set, char **images, int n) : set_(set), images_(images), n_(n) {}
	entries(const batchsettings &set, batchlist *list, int fd);

	// The entries to write, for the progress line: those the look ahead
	// found, where it looked; otherwise counted from a list that is a file.
	long long total() override { return counted_ >= 0 ? counted_ : list_ != nullptr ? list_->count() : n_; }

	// Before the first entry is taken: every two entries that would write
	// one sprite are refused, both, and said so, so that neither is written.
	// A list that can be read only once, from a pipe, is checked as it
	// comes instead: only a later entry is refused, after the earlier one was
	// written. Returns false, after the message, when memory ran out.
	bool checkoutputs(tally &seen);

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

private:
	enum class taken { entry, rejected, failed, end, listfailed };

	taken take(batchentry &e, bool quiet, batchlist *from = nullptr);
	const char *problem(const batchentry &e) const;
	bool islist(const char *image) const;
	bool defaultoutput(batchentry &e) const;
	int lookatall(int look, off_t at);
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
};
