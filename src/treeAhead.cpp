#include "treeAhead.h"

#include "batchProgress.h"
#include "treeEntries.h" // walkbeneath
#include "uniqueFd.h"

#include <cstdlib>
#include <cstring>
#include <new>

treeahead::~treeahead()
{
	if (chunks_ != nullptr) {
		for (int i = 0; i < chunks; ++i)
			chunks_[i].~chunk();
		std::free(chunks_);
	}
	std::free(results_);
	pthread_mutex_destroy(&lock_);
	pthread_cond_destroy(&ready_cv_);
	pthread_cond_destroy(&freed_cv_);
}

void treeahead::start(const sheettree &tree, const char *target, int targetfd, const spriteoptions &opts,
		      batchprogress &progress, helpers *help)
{
	tree_ = &tree;
	target_ = target;
	targetfd_ = targetfd;
	opts_ = opts;
	progress_ = &progress;
	// malloc and placement new, not operator new: the program then needs
	// nothing of the C++ runtime's library.
	chunks_ = static_cast<chunk *>(std::malloc(chunks * sizeof(chunk)));
	if (chunks_ == nullptr)
		return; // nothing is looked at: the run looks at every sheet
	for (int i = 0; i < chunks; ++i)
		new (chunks_ + i) chunk;
	for (int i = 1; i < chunks; ++i)
		free_[nfree_++] = i;
	filling_ = 0;
	helped_ = help != nullptr;
	if (helped_)
		help->post(work, this);
}

void treeahead::planned(unsigned long long index, std::size_t folder, const char *name, std::size_t n,
			std::int32_t width, std::int32_t height)
{
	if (filling_ < 0)
		return;
	chunk &c = chunks_[filling_];
	if (c.n == 0)
		c.first = index;
	// A name longer than a name can be is left to the run, which says
	// what is wrong with it; it keeps its place.
	bool keep = n <= NAME_MAX;
	if (keep)
		std::memcpy(c.text + c.used, name, n);
	c.text[c.used] = keep ? c.text[c.used] : '\0';
	c.text[c.used + (keep ? n : 0)] = '\0';
	c.sheets[c.n++] = {keep ? folder : nofolder, c.used, width, height};
	c.used += (keep ? n : 0) + 1;
	if (c.n == chunkentries)
		publish();
}

// Hands the chunk filled over, and takes a free one to fill, waiting for one
// where every chunk is still looked at: memory stays the same however many
// sheets there are. Without threads to help, this one looks at it now.
void treeahead::publish()
{
	if (!helped_) {
		lookat(chunks_[filling_]);
		chunks_[filling_].n = 0;
		chunks_[filling_].used = 0;
		if (empty_ >= 4)
			filling_ = -1;
		return;
	}
	pthread_mutex_lock(&lock_);
	if (empty_ >= 4) {
		// No sprite up to date in the last chunks: most likely none is,
		// and handing the rest over costs the look ahead a wake-up each.
		pthread_mutex_unlock(&lock_);
		filling_ = -1;
		return;
	}
	ready_[nready_++] = filling_;
	pthread_cond_signal(&ready_cv_);
	while (nfree_ == 0) {
		waiting_ = true;
		pthread_cond_wait(&freed_cv_, &lock_);
	}
	waiting_ = false;
	filling_ = free_[--nfree_];
	pthread_mutex_unlock(&lock_);
	chunks_[filling_].n = 0;
	chunks_[filling_].used = 0;
}

void treeahead::end()
{
	if (chunks_ == nullptr)
		return;
	if (filling_ >= 0 && chunks_[filling_].n > 0)
		publish();
	filling_ = -1;
	if (!helped_)
		return;
	pthread_mutex_lock(&lock_);
	ended_ = true;
	pthread_cond_broadcast(&ready_cv_);
	pthread_mutex_unlock(&lock_);
	work(this, nullptr);
	pthread_mutex_lock(&lock_);
	while (busy_ > 0) {
		waiting_ = true;
		pthread_cond_wait(&freed_cv_, &lock_);
	}
	waiting_ = false;
	pthread_mutex_unlock(&lock_);
}

// The next chunk handed over, into c, once there is one; false once the
// look ahead has ended and every chunk is taken. Under lock_.
bool treeahead::take(int &c)
{
	while (nready_ == 0 && !ended_)
		pthread_cond_wait(&ready_cv_, &lock_);
	if (nready_ == 0)
		return false;
	c = ready_[0];
	std::memmove(ready_, ready_ + 1, static_cast<std::size_t>(--nready_) * sizeof *ready_);
	++busy_;
	return true;
}

void treeahead::work(void *self, void *)
{
	auto &me = *static_cast<treeahead *>(self);
	pthread_mutex_lock(&me.lock_);
	for (int c; me.take(c);) {
		pthread_mutex_unlock(&me.lock_);
		me.lookat(me.chunks_[c]);
		pthread_mutex_lock(&me.lock_);
		me.free_[me.nfree_++] = c;
		--me.busy_;
		if (me.waiting_)
			pthread_cond_signal(&me.freed_cv_);
	}
	pthread_mutex_unlock(&me.lock_);
}

// Each sheet of c: its image looked at through its folder's descriptor,
// and its sprite beside it or beneath DIR's, in the folder the run writes
// it to, as -u asks; the results kept by chunk.
void treeahead::lookat(chunk &c)
{
	std::uint64_t found = 0;
	std::size_t folder = static_cast<std::size_t>(-1);
	bool reached = false;
	uniquefd image(-1), sprite(-1);
	// Two sprites in a row not up to date, and the rest of the chunk is
	// left to the run: most often they are new ones, whose look is the run's
	// only cost past writing them (a look-up of a name that is not there,
	// which waits for the folder's lock on tmpfs), and the run guesses them
	// new without one (writeSprite.cpp).
	int missed = 0;
	for (int i = 0; i < c.n && missed < 2; ++i) {
		const sheet &s = c.sheets[i];
		if (s.folder == nofolder)
			continue;
		if (s.folder != folder) {
			folder = s.folder;
			sprite.reset(-1);
			std::size_t failed = 0;
			reached = !tree_->isfile(folder) && tree_->openfolder(folder, image) == 0 &&
				  (target_ == nullptr || (targetfd_ >= 0 && walkbeneath(targetfd_, tree_->naming(folder),
										     tree_->naminglen(folder), false, nullptr,
										     failed, O_PATH, &sprite) == 0));
		}
		const char *name = c.text + s.name;
		std::size_t n = std::strlen(name);
		char spr[NAME_MAX + sizeof ".spr"];
		if (!reached || n + sizeof ".spr" > NAME_MAX + 1)
			continue;
		std::memcpy(spr, name, n);
		std::memcpy(spr + n, ".spr", sizeof ".spr");
		spritejob job;
		job.width = s.width;
		job.height = s.height;
		job.image = name; // shown by nothing here
		job.imagedir = image.get();
		job.imagename = name;
		job.output = spr;
		job.outputdir = target_ != nullptr ? sprite.get() : image.get();
		job.outputname = spr;
		if (isuptodate(job, opts_)) {
			found |= std::uint64_t{1} << i;
			missed = 0;
		} else {
			++missed;
		}
	}
	std::size_t at = static_cast<std::size_t>(c.first / chunkentries);
	pthread_mutex_lock(&lock_);
	if (at >= capresults_) {
		std::size_t cap = capresults_ == 0 ? 64 : capresults_;
		while (cap <= at)
			cap *= 2;
		auto *grown = static_cast<std::uint64_t *>(std::realloc(results_, cap * sizeof *results_));
		if (grown != nullptr) {
			std::memset(grown + capresults_, 0, (cap - capresults_) * sizeof *grown);
			results_ = grown;
			capresults_ = cap;
		}
	}
	empty_ = found == 0 ? empty_ + 1 : 0;
	bool kept = at < capresults_;
	if (kept) {
		results_[at] = found;
		if (at + 1 > nresults_)
			nresults_ = at + 1;
	}
	pthread_mutex_unlock(&lock_);
	for (; kept && found != 0; found &= found - 1)
		progress_->tick();
}

bool treeahead::done(unsigned long long index) const
{
	std::size_t at = static_cast<std::size_t>(index / chunkentries);
	return at < nresults_ && (results_[at] >> (index % chunkentries) & 1) != 0;
}
