#include "batchEntries.h"

#include "digits.h"
#include "messages.h"
#include "ownDescriptors.h"
#include "targetFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

entries::entries(const batchsettings &set, batchlist *list, int fd) : set_(set), list_(list), listfd_(fd)
{
	if (fstat(fd, &listst_) != 0)
		listst_.st_mode = 0;
}

entries::~entries()
{
	pthread_mutex_destroy(&lookdonelock_);
	pthread_cond_destroy(&lookended_);
}

entries::cursor::~cursor()
{
	if (reader_ != nullptr) {
		reader_->~batchlist();
		std::free(reader_);
	}
}

bool entries::checkoutputs(tally &seen, helpers *help, earlycheck *early, void *place)
{
	early_ = early;
	off_t at = list_ != nullptr ? list_->offset() : 0;
	if (at < 0) {
		streamed_ = true;
		return true;
	}
	int readerr = 0, err = 0;
	if (!lookinparallel(at, help, readerr, place))
		err = lookatall(0, at, readerr, place);
	marked_ = err == 0;
	if (err == 0 && readerr != 0) {
		// The entries before the failure are written, as they were
		// checked; the rest is lost, and the run fails.
		fail("cannot read", list_->name(), readerr);
		seen.failed = true;
	}
	if (err == 0 && !outputs_.settle())
		return true; // no hash came twice
	if (err == 0)
		err = lookatall(1, at, readerr, place);
	if (err == 0)
		err = outputs_.group();
	if (err != 0 && list_ != nullptr)
		fail("cannot keep the outputs", list_->name(), err);
	else if (err != 0)
		line().text(progname).text(": cannot keep the outputs of the command line: ").text(reasontext(err)).send();
	if (err != 0)
		return false;
	for (std::size_t i = 0, j; i < outputs_.size(); i = j) {
		for (j = i + 1; j < outputs_.size() && std::strcmp(outputs_.output(i), outputs_.output(j)) == 0;)
			++j;
		sametwice(i, j);
		seen.rejected = true;
	}
	return true;
}

// The first look ahead on help's threads and this one at once: the list's
// marks found from its bytes alone (listScan.h), then its blocks read and
// their outputs hashed by whichever thread takes each. False where it could
// not be made so, a block not ending at its mark among the reasons: then it
// is made the slow way, one entry after the other on this thread.
bool entries::lookinparallel(off_t at, helpers *help, int &readerr, void *place)
{
	if (help == nullptr)
		return false;
	if (list_ != nullptr) {
		readerr = scanlist(listfd_, at, set_.format, blockentries, blocks_);
		if (readerr == ENOMEM)
			return false;
	} else {
		blocks_.clear(blockentries);
		for (int i = 0; i < n_; i += blockentries)
			if (!blocks_.add(i, static_cast<unsigned long long>(i)))
				return false;
		if (!blocks_.end(n_, static_cast<unsigned long long>(n_)))
			return false;
	}
	if (outputs_.prepare(blocks_.entries()) != 0)
		return false;
	looked_ = 0;
	lookdone_ = 0;
	mismatch_ = false;
	help->post(lookatblocks, this);
	lookatblocks(this, place);
	pthread_mutex_lock(&lookdonelock_);
	while (lookdone_.load() < blocks_.size())
		pthread_cond_wait(&lookended_, &lookdonelock_);
	pthread_mutex_unlock(&lookdonelock_);
	if (mismatch_) {
		// Read again, the slow way, and checked again: an entry whose
		// block was not found whole is not passed over.
		outputs_.prepare(0);
		return false;
	}
	// Each block's turns, from those given before it.
	counted_ = 0;
	unsigned long long turns = 0;
	for (std::size_t i = 0; i <= blocks_.size(); ++i) {
		unsigned long long own = blocks_[i].turns;
		blocks_[i].turns = turns;
		turns += own;
		counted_ += blocks_[i].accepted;
	}
	return true;
}

// One thread's share of the look ahead: block after block, each taken with
// one atomic step; the last to end one that ends them all says so.
void entries::lookatblocks(void *self, void *place)
{
	auto &me = *static_cast<entries *>(self);
	batchlist *reader = nullptr;
	for (std::size_t i; (i = me.looked_.fetch_add(1)) < me.blocks_.size();) {
		if (me.list_ != nullptr && reader == nullptr) {
			// malloc and placement new, not operator new: the program
			// then needs nothing of the C++ runtime's library.
			void *room = std::malloc(sizeof(batchlist));
			if (room != nullptr)
				reader = new (room) batchlist(me.listfd_, me.list_->name(), me.set_.format, 0, true);
		}
		if ((me.list_ != nullptr && reader == nullptr) || !me.lookatblock(i, reader, place))
			me.mismatch_ = true;
		if (me.lookdone_.fetch_add(1) + 1 == me.blocks_.size()) {
			pthread_mutex_lock(&me.lookdonelock_);
			pthread_cond_broadcast(&me.lookended_);
			pthread_mutex_unlock(&me.lookdonelock_);
		}
	}
	if (reader != nullptr) {
		reader->~batchlist();
		std::free(reader);
	}
}

// Block i of the look ahead, through reader for a list: its entries'
// outputs hashed, in their places, its entries and turns counted. False
// where it does not end where the next block starts.
bool entries::lookatblock(std::size_t i, batchlist *reader, void *place)
{
	static thread_local batchentry e;
	listblock &b = blocks_[i];
	const listblock &next = blocks_[i + 1];
	std::size_t first = i * blocks_.every(), last = first + blocks_.every();
	if (last > blocks_.entries())
		last = static_cast<std::size_t>(blocks_.entries());
	if (reader != nullptr)
		reader->restart(b.at, next.at, b.before);
	// Counted here and stored once: the blocks of two threads share cache
	// lines, and a count kept in its block moved them between processors
	// at every entry (two thirds of the look's time on four threads).
	unsigned accepted = 0, done = 0;
	unsigned long long turns = 0;
	int image = static_cast<int>(first);
	for (std::size_t k = first; k < last; ++k) {
		taken t = take(e, true, reader, image);
		if (t == taken::end || t == taken::listfailed)
			return false;
		if (t != taken::entry)
			continue;
		++accepted;
		if (owndescriptor(e.output) >= 0) {
			++turns;
			continue;
		}
		outputs_.put(k, e.output);
		// A block is passed over only where every entry is done: after one
		// that is not, the rest is not asked.
		done += early_ != nullptr && done == k - first && early_->done(e, place);
	}
	b.accepted = accepted;
	b.turns = turns;
	b.done = done == last - first;
	if (reader == nullptr)
		return true;
	// The next block starts right here, or, after the last, nothing but
	// blank lines come.
	if (i + 1 < blocks_.size())
		return reader->position() == next.at && reader->before() == next.before;
	return take(e, true, reader, image) == taken::end;
}

int entries::runlength(int jobs) const
{
	long long left = counted_ >= 0 ? counted_ - taken_ : list_ != nullptr ? list_->buffered() + hasback_ : 0;
	long long n = left / jobs;
	return n < 1 ? 1 : n > maxrun ? maxrun : static_cast<int>(n);
}

void entries::giveback(const batchentry &e)
{
	back_ = e;
	hasback_ = true;
	--taken_;
}

bool entries::next(batchentry &e, tally &seen)
{
	if (ended_)
		return false;
	++taken_;
	if (hasback_) {
		e = back_;
		hasback_ = false;
		return true;
	}
	for (;;) {
		switch (take(e, false, list_, i_)) {
		case taken::entry:
			break;
		case taken::rejected:
			seen.rejected = true;
			continue;
		case taken::failed:
			seen.failed = true;
			continue;
		case taken::end:
			return false;
		case taken::listfailed:
			seen.failed = true;
			return false;
		}
		if (accept(e, seen, turnsgiven_ + 1)) {
			turnsgiven_ += e.turn != 0;
			return true;
		}
		if (ended_)
			return false;
	}
}

// What follows an entry taken: its turn, if its output is one of the
// caller's descriptors (turn, the next one to give), and the checks of two
// entries with one sprite. False for an entry refused, said and counted in
// seen, or, with ended_ set, where a list read once can no longer be
// checked.
bool entries::accept(batchentry &e, tally &seen, unsigned long long turn)
{
	if (owndescriptor(e.output) >= 0) {
		e.turn = turn;
		return true;
	}
	e.turn = 0;
	if (!streamed_ && outputs_.refused(e.number)) {
		seen.rejected = true; // said before the first sprite
		return false;
	}
	unsigned long long first = 0;
	if (int err = streamed_ ? piped_.seen(e.output, e.number, first) : 0) {
		fail("cannot keep the outputs", list_->name(), err);
		seen.failed = true;
		ended_ = true;
		return false;
	}
	if (first != 0) {
		line l;
		char num[24];
		list_->where(l, e.number).text("its sprite ").quoted(e.output).text(" is ")
			.text(list_->nul() ? "entry " : "line ").text(decimal(first, num)).text("'s too").send();
		seen.rejected = true;
		return false;
	}
	return true;
}

// The next stretch of entries for c, a thread's among jobs: a share of the
// entries left, smaller and smaller towards the end, down to one at a time,
// so that the threads end together, and none holds entries that another
// could be writing while it waits on an image; each writes stretches of the
// list of its own, which most often means folders of its own. False when
// none is left.
bool entries::claim(cursor &c, int jobs)
{
	std::size_t first = claimed_.load(std::memory_order_relaxed), n;
	do {
		if (first >= blocks_.entries())
			return false;
		n = static_cast<std::size_t>(blocks_.entries() - first) / (2 * static_cast<std::size_t>(jobs > 0 ? jobs : 1));
		n = n < 1 ? 1 : n > maxrun ? maxrun : n;
		// Whole blocks while they last, so that a block the look ahead
		// found done is passed over whole.
		if (n >= blockentries && first % blockentries == 0)
			n -= n % blockentries;
	} while (!claimed_.compare_exchange_weak(first, first + n, std::memory_order_relaxed));
	c.at_ = first;
	c.end_ = first + n;
	c.placed_ = false;
	return true;
}

// Puts c's reader at its next entry: from the mark before it, up to the
// one after the stretch; the entries before it are read without a word, as
// the thread that has them says what is wrong with them. False where the
// list could not be read (said).
bool entries::place(cursor &c, tally &seen)
{
	c.placed_ = true;
	const std::size_t block = c.at_ / blockentries;
	const listblock &from = blocks_[block];
	c.turn_ = from.turns;
	if (list_ == nullptr)
		return true;
	if (c.reader_ == nullptr) {
		// malloc and placement new, not operator new: the program then
		// needs nothing of the C++ runtime's library.
		void *room = std::malloc(sizeof(batchlist));
		if (room == nullptr) {
			fail("cannot read", list_->name(), ENOMEM);
			seen.failed = true;
			return false;
		}
		c.reader_ = new (room) batchlist(listfd_, list_->name(), set_.format, 0, false);
	}
	c.reader_->restart(from.at, blocks_[(c.end_ + blockentries - 1) / blockentries].at, from.before);
	static thread_local batchentry skipped;
	int unused = 0;
	c.reader_->quiet(true);
	bool ok = true;
	for (std::size_t i = block * blockentries; ok && i < c.at_; ++i) {
		taken t = take(skipped, true, c.reader_, unused);
		if (t == taken::entry && owndescriptor(skipped.output) >= 0)
			++c.turn_;
		ok = t != taken::listfailed;
	}
	c.reader_->quiet(false);
	if (!ok) {
		fail("cannot read", list_->name(), c.reader_->error());
		seen.failed = true;
	}
	return ok;
}

bool entries::next(cursor &c, int jobs, batchentry &e, tally &seen)
{
	for (;;) {
		if (c.at_ == c.end_) {
			if (!claim(c, jobs))
				return false;
			continue;
		}
		// A block whose every entry the look ahead found up to date is
		// passed over, unread.
		std::size_t block = c.at_ / blockentries;
		std::size_t blockend = (block + 1) * blockentries;
		if (blockend > blocks_.entries())
			blockend = static_cast<std::size_t>(blocks_.entries());
		if (c.at_ % blockentries == 0 && blocks_[block].done && blockend <= c.end_) {
			c.at_ = blockend;
			c.placed_ = false;
			continue;
		}
		if (!c.placed_ && !place(c, seen)) {
			c.at_ = c.end_; // the rest of the stretch is lost, and the run fails
			continue;
		}
		taken t;
		if (list_ == nullptr) {
			int i = static_cast<int>(c.at_);
			t = take(e, false, nullptr, i);
		} else {
			int unused = 0;
			t = take(e, false, c.reader_, unused);
		}
		++c.at_;
		switch (t) {
		case taken::entry:
			break;
		case taken::rejected:
			seen.rejected = true;
			continue;
		case taken::failed:
			seen.failed = true;
			continue;
		case taken::listfailed:
			// Said by the reader. The rest of the stretch is lost, and
			// the run fails.
			seen.failed = true;
			c.at_ = c.end_;
			continue;
		case taken::end:
			// Fewer entries than the look ahead found: the list changed
			// since. The rest is lost, and the run fails.
			fail("cannot read", list_->name(), "it changed while it was read");
			seen.failed = true;
			c.at_ = c.end_;
			continue;
		}
		if (accept(e, seen, c.turn_ + 1)) {
			c.turn_ += e.turn != 0;
			return true;
		}
	}
}

void entries::finish()
{
	if (list_ != nullptr && marked_)
		lseek(listfd_, blocks_[blocks_.size()].at, SEEK_SET);
}

// The next entry, from the list or the command line, with its output path
// worked out and checked; quiet for a look ahead, which reports nothing and
// reads the list a second time, by pread.
entries::taken entries::take(batchentry &e, bool quiet, batchlist *from, int &i)
{
	if (from != nullptr) {
		switch (from->next(e)) {
		case batchlist::entry:
			break;
		case batchlist::rejected:
			return taken::rejected;
		case batchlist::failed:
			return taken::listfailed;
		case batchlist::end:
			return taken::end;
		}
	} else {
		if (i == n_)
			return taken::end;
		const char *image = images_[i++];
		std::size_t len = std::strlen(image);
		if (len >= sizeof e.image) {
			if (!quiet)
				fail("cannot open", image, ENAMETOOLONG);
			return taken::failed;
		}
		e.width = set_.format.width;
		e.height = set_.format.height;
		std::memcpy(e.image, image, len + 1);
		e.output[0] = '\0';
		e.number = static_cast<unsigned long long>(i);
	}
	if (const char *why = problem(e)) {
		if (!quiet)
			refuse(e, "IMAGEFILE", e.image, why);
		return taken::rejected;
	}
	// A descriptor that the caller did not hand over is, by the time the
	// entry is written, one of the batch's own: another entry's unfinished
	// sprite, say, which the entry would write into.
	for (const char *path : {e.image, e.output}) {
		if (int own = owndescriptor(path); own >= 0 && !handedover(own)) {
			if (!quiet)
				refuse(e, path == e.image ? "IMAGEFILE" : "OUTPUTFILE", path,
				       "names no descriptor that the batch was started with");
			return taken::rejected;
		}
	}
	if (e.output[0] == '\0' && !defaultoutput(e)) {
		if (!quiet)
			fail("cannot open", e.image, ENAMETOOLONG);
		return taken::failed;
	}
	return taken::entry;
}

void entries::refuse(const batchentry &e, const char *field, const char *path, const char *why) const
{
	line l;
	if (list_ != nullptr)
		list_->where(l, e.number);
	else
		l.text(progname).text(": ");
	l.text(field).text(" ").quoted(path).text(" ").text(why).send();
}

// What rules out an entry beyond its own fields, to follow its image's name;
// nullptr when nothing.
const char *entries::problem(const batchentry &e) const
{
	if (list_ != nullptr && islist(e.image))
		return "is the list being read, which it would read to its end";
	if (set_.target != nullptr && e.output[0] != '\0')
		return "has an OUTPUTFILE, for which --target-directory has no place";
	if (set_.target != nullptr)
		return targetproblem(e.image);
	return nullptr;
}

// Whether image, opened, would read from the list itself: one of the run's
// own descriptors that is the list's, or holds the list's file; or, for a
// list from a FIFO or pipe, that FIFO by any name. A regular file read
// through an open of its own is harmless, and is let be.
bool entries::islist(const char *image) const
{
	int own = owndescriptor(image);
	if (own == listfd_)
		return true;
	struct stat st;
	if (own >= 0)
		return fstat(own, &st) == 0 && st.st_dev == listst_.st_dev && st.st_ino == listst_.st_ino;
	return S_ISFIFO(listst_.st_mode) && stat(image, &st) == 0 && st.st_dev == listst_.st_dev &&
	       st.st_ino == listst_.st_ino;
}

// The output of an entry without one: under --target-directory, or beside
// the image.
bool entries::defaultoutput(batchentry &e) const
{
	if (set_.target == nullptr) {
		// Straight into the entry: every entry of a list without outputs
		// takes this, twice.
		std::size_t n = std::strlen(e.image);
		if (n + sizeof ".spr" > sizeof e.output)
			return false;
		std::memcpy(e.output + n, ".spr", sizeof ".spr");
		std::memcpy(e.output, e.image, n);
		return true;
	}
	char under[PATH_MAX];
	const char *out = targetpath(set_.target, e.image, under);
	std::size_t n = out != nullptr ? std::strlen(out) : sizeof e.output;
	if (n >= sizeof e.output)
		return false;
	std::memcpy(e.output, out, n + 1);
	return true;
}

// One of the looks ahead, at every entry: the first keeps a hash of each
// output and marks the blocks (blocks_), the second keeps the whole of
// those outputs whose hash came twice. A list is read again by a reader of
// its own, with pread from at, where the batch stands in it. Returns 0, or
// ENOMEM; readerr says why the list could not be read to its end, if not.
int entries::lookatall(int look, off_t at, int &readerr, void *place)
{
	static batchentry e;
	batchlist *again = nullptr;
	if (list_ != nullptr) {
		// malloc and placement new, not operator new: the program then
		// needs nothing of the C++ runtime's library.
		void *room = std::malloc(sizeof(batchlist));
		if (room == nullptr)
			return ENOMEM;
		again = new (room) batchlist(listfd_, list_->name(), set_.format, at, true);
	}
	j_ = 0;
	int err = 0;
	if (look == 0) {
		counted_ = 0;
		blocks_.clear(blockentries);
		if (!blocks_.add(at, 0))
			err = ENOMEM;
	}
	unsigned long long turns = 0;
	std::size_t done = 0; // entries of the block found done
	for (std::size_t results = 0; err == 0; ++results) {
		off_t here = again != nullptr ? again->position() : static_cast<off_t>(j_);
		unsigned long long before = again != nullptr ? again->before() : static_cast<unsigned long long>(j_);
		taken t = take(e, true, again, j_);
		if (t == taken::end || t == taken::listfailed) {
			if (t == taken::listfailed)
				readerr = again->error();
			// Where the reading stopped: the list's end, blank lines
			// and all.
			off_t end = again != nullptr ? again->position() : static_cast<off_t>(j_);
			if (look == 0 && results > 0) {
				std::size_t last = (results - 1) / blockentries;
				blocks_[last].done = done == results - last * blockentries;
			}
			if (look == 0 && !blocks_.end(end, results))
				err = ENOMEM;
			break;
		}
		// Another block starts with this entry: its mark, and the turns
		// given before it.
		if (look == 0 && results > 0 && results % blockentries == 0) {
			blocks_[results / blockentries - 1].done = done == blockentries;
			done = 0;
			if (!blocks_.add(here, before)) {
				err = ENOMEM;
				break;
			}
			blocks_[results / blockentries].turns = turns;
		}
		counted_ += look == 0 && t == taken::entry;
		if (t != taken::entry)
			continue;
		if (owndescriptor(e.output) >= 0) {
			++turns;
			continue;
		}
		err = look == 0 ? outputs_.add(e.output) : outputs_.recheck(e.output, e.number);
		done += look == 0 && early_ != nullptr && done == results % blockentries && early_->done(e, place);
	}
	if (again != nullptr) {
		again->~batchlist();
		std::free(again);
	}
	return err;
}

// Entries kept[i, j) all write one sprite: one message names them all.
void entries::sametwice(std::size_t i, std::size_t j)
{
	line l;
	char num[24];
	l.text(progname).text(": ");
	if (list_ != nullptr)
		l.quoted(list_->name()).text(list_->nul() ? " entries " : " lines ");
	for (std::size_t k = i; k < j; ++k) {
		if (k > i)
			l.text(k + 1 == j ? " and " : ", ");
		if (list_ != nullptr)
			l.text(decimal(outputs_.number(k), num));
		else
			l.text("IMAGEFILE ").quoted(images_[outputs_.number(k) - 1]);
	}
	l.text(j - i == 2 ? " both write " : " all write ").quoted(outputs_.output(i)).text("; none of them is written").send();
}
