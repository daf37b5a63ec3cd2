// -u's look at a tree's sprites (tilewright-batch -r -u), made on the
// threads that wait for the plan while the look ahead still goes on: each
// sheet the look ahead accepts is handed over at once, a chunk of them at a
// time, and a sprite found up to date needs nothing more, which the run then
// passes over. A check with nothing to do is so over about when the look
// ahead is, which was a third of such a run before (4,000 sprites at -j4).
//
// Nothing is made, written or said here: a sprite's folder that is not there
// under DIR yet, a file operand's sheet, any doubt, leaves the sheet to the
// run, which says what is wrong. The sheets are reached as the run reaches
// them, through the folders the search found, checked to be those
// (sheetTree.h), and their sprites' beneath DIR's descriptor, never through
// a link.
#pragma once

#include "entrySource.h"
#include "sheetTree.h"
#include "treePlan.h"
#include "writeSprite.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

class batchprogress;

class treeahead final : public plannedsink {
public:
	treeahead() = default;
	~treeahead();
	treeahead(const treeahead &) = delete;
	treeahead &operator=(const treeahead &) = delete;

	// Starts the look at tree's sprites. target and targetfd:
	// --target-directory as given and open, or nullptr and -1 for sprites
	// beside their sheets; opts: what -u asks; progress counts each sprite
	// found up to date. The threads that look: help's (nullptr for none:
	// this one looks at each chunk as it fills), and this one at the end.
	// help's threads may still call in after end(), and this object must
	// outlive them.
	void start(const sheettree &tree, const char *target, int targetfd, const spriteoptions &opts,
		   batchprogress &progress, helpers *help);
	// From the look ahead, in order.
	void planned(unsigned long long index, std::size_t folder, const char *name, std::size_t n, std::int32_t width,
		     std::int32_t height) override;
	// The look ahead is over: returns once every sheet handed over was
	// looked at, this thread helping.
	void end();

	// After end(): whether the sheet at index in the plan needs nothing more.
	bool done(unsigned long long index) const;
	// Every sheet is to be looked at again by the run: what -u asks turned
	// out to be another.
	void forget() { nresults_ = 0; }

private:
	static constexpr int chunkentries = 64, chunks = 16;
	static constexpr std::size_t nofolder = static_cast<std::size_t>(-1); // a sheet not looked at
	struct sheet {
		std::size_t folder, name; // its folder in the walk; its name's place in the chunk's text
		std::int32_t width, height;
	};
	struct chunk {
		unsigned long long first = 0; // the plan's index of its first sheet
		int n = 0;
		sheet sheets[chunkentries];
		char text[chunkentries * (NAME_MAX + 1)];
		std::size_t used = 0;
	};

	static void work(void *self, void *place);
	void lookat(chunk &c);
	void publish();
	bool take(int &c);

	const sheettree *tree_ = nullptr;
	const char *target_ = nullptr;
	int targetfd_ = -1;
	spriteoptions opts_;
	batchprogress *progress_ = nullptr;
	bool helped_ = false;
	chunk *chunks_ = nullptr;
	int filling_ = -1; // the chunk the look ahead fills
	// Under lock_: the chunks handed over and not yet taken, in order, and
	// the free ones; the results, a bit a sheet, by chunk.
	// One thread is woken for each chunk handed over, not all: woken at
	// once, they made the look ahead itself twice as long. The look ahead
	// is woken only where it waits for a chunk to fill, or for the end.
	pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t ready_cv_ = PTHREAD_COND_INITIALIZER, freed_cv_ = PTHREAD_COND_INITIALIZER;
	int ready_[chunks], nready_ = 0, free_[chunks], nfree_ = 0, busy_ = 0;
	bool ended_ = false, waiting_ = false;
	// Chunks in a row in which no sprite was up to date: past a few, a new
	// tree, say, the look stops, and the rest is left to the run.
	int empty_ = 0;
	std::uint64_t *results_ = nullptr;
	std::size_t nresults_ = 0, capresults_ = 0;
};
