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

entries::~entries() { std::free(blocks_); }

entries::cursor::~cursor()
{
	if (reader_ != nullptr) {
		reader_->~batchlist();
		std::free(reader_);
	}
}

bool entries::checkoutputs(tally &seen)
{
	off_t at = list_ != nullptr ? list_->offset() : 0;
	if (at < 0) {
		streamed_ = true;
		return true;
	}
	int readerr = 0;
	int err = lookatall(0, at, readerr);
	if (err == 0 && readerr != 0) {
		// The entries before the failure are written, as they were
		// checked; the rest is lost, and the run fails.
		fail("cannot read", list_->name(), readerr);
		seen.failed = true;
	}
	if (err == 0 && !outputs_.settle())
		return true; // no hash came twice
	if (err == 0)
		err = lookatall(1, at, readerr);
	if (err == 0)
		err = outputs_.group();
	if (err != 0) {
		fail("cannot keep the outputs", list_ != nullptr ? list_->name() : "the command line", err);
		return false;
	}
	for (std::size_t i = 0, j; i < outputs_.size(); i = j) {
		for (j = i + 1; j < outputs_.size() && std::strcmp(outputs_.output(i), outputs_.output(j)) == 0;)
			++j;
		sametwice(i, j);
		seen.rejected = true;
	}
	return true;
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
bool entries::claim(cursor &c, int jobs, tally &seen)
{
	std::size_t first = claimed_.load(std::memory_order_relaxed), n;
	do {
		if (first >= entriesseen_)
			return false;
		n = (entriesseen_ - first) / (2 * static_cast<std::size_t>(jobs > 0 ? jobs : 1));
		n = n < 1 ? 1 : n > maxrun ? maxrun : n;
	} while (!claimed_.compare_exchange_weak(first, first + n, std::memory_order_relaxed));
	c.at_ = first;
	c.end_ = first + n;
	const block &from = blocks_[first / blockentries];
	c.turn_ = from.turns;
	if (list_ == nullptr)
		return true;
	if (c.reader_ == nullptr && !c.failed_) {
		// malloc and placement new, not operator new: the program then
		// needs nothing of the C++ runtime's library.
		void *room = std::malloc(sizeof(batchlist));
		c.failed_ = room == nullptr;
		if (room != nullptr)
			c.reader_ = new (room) batchlist(listfd_, list_->name(), set_.format, 0, false);
	}
	if (c.reader_ == nullptr)
		return true;
	// From the mark before the stretch to the one after it; the entries
	// before the stretch are read without a word, as the thread that has
	// them says what is wrong with them.
	c.reader_->restart(from.at, blocks_[(c.end_ + blockentries - 1) / blockentries].at, from.before);
	static thread_local batchentry skipped;
	int unused = 0;
	c.reader_->quiet(true);
	for (std::size_t i = first - first % blockentries; i < first; ++i) {
		taken t = take(skipped, true, c.reader_, unused);
		if (t == taken::listfailed) {
			fail("cannot read", list_->name(), c.reader_->error());
			seen.failed = true;
			break;
		}
		if (t == taken::entry && owndescriptor(skipped.output) >= 0)
			++c.turn_;
	}
	c.reader_->quiet(false);
	return true;
}

bool entries::next(cursor &c, int jobs, batchentry &e, tally &seen)
{
	for (;;) {
		taken t = taken::end;
		if (c.at_ == c.end_) {
			t = taken::end;
		} else if (list_ == nullptr) {
			int i = static_cast<int>(c.at_);
			t = take(e, false, nullptr, i);
		} else if (c.reader_ != nullptr) {
			int unused = 0;
			t = take(e, false, c.reader_, unused);
		} else if (c.failed_) {
			fail("cannot read", list_->name(), ENOMEM);
			seen.failed = true;
			c.failed_ = false; // said once, for this stretch
		}
		if (t != taken::end && t != taken::listfailed)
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
			seen.failed = true;
			[[fallthrough]];
		case taken::end:
			if (!claim(c, jobs, seen))
				return false;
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
	if (list_ != nullptr && blocks_ != nullptr)
		lseek(listfd_, blocks_[nblocks_].at, SEEK_SET);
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
int entries::lookatall(int look, off_t at, int &readerr)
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
	if (look == 0)
		counted_ = 0;
	int err = 0;
	std::size_t results = 0, cap = 0;
	unsigned long long turns = 0;
	for (taken t;; ++results) {
		if (look == 0 && results % blockentries == 0) {
			// A block starts here, unless the list ends: then this is
			// the mark of its end.
			std::size_t b = results / blockentries;
			if (b + 2 > cap) { // and room for the end's mark after it
				cap = cap == 0 ? 64 : cap * 2;
				auto *grown = static_cast<block *>(std::realloc(blocks_, cap * sizeof *blocks_));
				if (grown == nullptr) {
					err = ENOMEM;
					break;
				}
				blocks_ = grown;
			}
			blocks_[b] = {again != nullptr ? again->position() : static_cast<off_t>(j_),
				      again != nullptr ? again->before() : 0, turns};
		}
		t = take(e, true, again, j_);
		if (t == taken::end || t == taken::listfailed) {
			if (t == taken::listfailed)
				readerr = again->error();
			break;
		}
		counted_ += look == 0 && t == taken::entry;
		if (t != taken::entry)
			continue;
		if (owndescriptor(e.output) >= 0) {
			++turns;
			continue;
		}
		if ((err = look == 0 ? outputs_.add(e.output) : outputs_.recheck(e.output, e.number)) != 0)
			break;
	}
	if (look == 0 && err == 0) {
		// The end, after the last block: where the look ahead stopped.
		nblocks_ = (results + blockentries - 1) / blockentries;
		blocks_[nblocks_] = {again != nullptr ? again->position() : static_cast<off_t>(j_), 0, turns};
		entriesseen_ = results;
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
