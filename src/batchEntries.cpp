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

bool entries::checkoutputs(tally &seen)
{
	off_t at = list_ != nullptr ? list_->offset() : 0;
	if (at < 0) {
		streamed_ = true;
		return true;
	}
	int err = lookatall(0, at);
	if (err == 0 && !outputs_.settle())
		return true; // no hash came twice
	if (err == 0)
		err = lookatall(1, at);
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
		switch (take(e, false)) {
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
		if (owndescriptor(e.output) >= 0) {
			e.turn = ++turnsgiven_;
			return true;
		}
		if (!streamed_ && outputs_.refused(e.number)) {
			seen.rejected = true; // said before the first sprite
			continue;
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
			continue;
		}
		e.turn = 0;
		return true;
	}
}

// The next entry, from the list or the command line, with its output path
// worked out and checked; quiet for a look ahead, which reports nothing and
// reads the list a second time, by pread.
entries::taken entries::take(batchentry &e, bool quiet, batchlist *from)
{
	if (from == nullptr)
		from = list_;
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
		int &i = quiet ? j_ : i_;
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
	char beside[PATH_MAX + sizeof ".spr"], under[PATH_MAX];
	const char *out = set_.target != nullptr ? targetpath(set_.target, e.image, under) : sprpath(e.image, beside);
	std::size_t n = out != nullptr ? std::strlen(out) : sizeof e.output;
	if (n >= sizeof e.output)
		return false;
	std::memcpy(e.output, out, n + 1);
	return true;
}

// One of the looks ahead, at every entry: the first keeps a hash of each
// output, the second the whole of those whose hash came twice. A list is
// read again by a reader of its own, with pread from at, where the batch
// stands in it. Returns 0, or ENOMEM.
int entries::lookatall(int look, off_t at)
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
	for (taken t; err == 0 && (t = take(e, true, again)) != taken::end && t != taken::listfailed;) {
		counted_ += look == 0 && t == taken::entry;
		if (t != taken::entry || owndescriptor(e.output) >= 0)
			continue;
		err = look == 0 ? outputs_.add(e.output) : outputs_.recheck(e.output, e.number);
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
