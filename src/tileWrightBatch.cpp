// tilewright-batch [OPTION]... FRAMEWIDTH FRAMEHEIGHT IMAGEFILE...
// tilewright-batch [OPTION]... --size=WIDTHxHEIGHT IMAGEFILE...
// tilewright-batch [OPTION]... --from=LIST
//
// Writes many sprites in one process, each exactly as one tilewright run
// writes it (writeSprite.h), on up to -j threads at once. Goes on after a
// failure; exit status 0 when every sprite is whole, 1 when the command line
// or an entry of the list was rejected, otherwise 2 when a sprite failed. A
// signal that ends the batch ends it by that signal, with every unfinished
// sprite removed and the finished ones in place.

#include "batchEntry.h"
#include "batchList.h"
#include "batchOptions.h"
#include "batchProgress.h"
#include "copy.h"
#include "digits.h"
#include "entryRun.h"
#include "frameSize.h"
#include "imageFile.h"
#include "messages.h"
#include "ownDescriptors.h"
#include "pendingFiles.h"
#include "sameOutput.h"
#include "spriteHeader.h"
#include "targetFolder.h"
#include "uniqueFd.h"
#include "writeSprite.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h> // optind
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {

constexpr int defaultcap = 4; // see defaultjobs()
constexpr int maxrun = 1024;  // entries a thread takes at once, at most (entries::runlength())

// The processors this process may run on, at most defaultcap. Four threads
// took 16,000 small sprites on ext4 in 0.56 of the time of one, and sprites
// of a megabyte on tmpfs in 0.4 to 0.55; past four nothing came faster on
// ext4 (README, Performance). Small sprites on tmpfs, once a new sprite's
// name was no longer looked up (outputFile.h), gain a little more: 2,000 in
// one folder took 29 ms at -j4 and 25 ms at -j8, too little to take twice
// the processors of a shared build machine by default.
int defaultjobs()
{
	cpu_set_t set;
	int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
	return n < 1 ? 1 : n > defaultcap ? defaultcap : n;
}

// What the batch has seen, from every thread.
struct tally {
	std::atomic<bool> rejected{false}, failed{false}, stdoutfailed{false};

	int status() const { return rejected ? 1 : failed ? 2 : 0; }
};

// The entries whose output is one of the caller's own descriptors, such as
// /dev/stdout, are written one after the other in the list's order, each
// whole before the next begins, whichever threads take them: two of them on
// two threads would mix their bytes in the one file behind the descriptor.
// Each takes a turn as it leaves the list (batchentry::turn), and waits for
// it here.
struct turns {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t next = PTHREAD_COND_INITIALIZER;
	unsigned long long serving = 1; // the turn that may write now

	void wait(unsigned long long turn)
	{
		pthread_mutex_lock(&lock);
		while (serving != turn)
			pthread_cond_wait(&next, &lock);
		pthread_mutex_unlock(&lock);
	}
	void end()
	{
		pthread_mutex_lock(&lock);
		++serving;
		pthread_cond_broadcast(&next);
		pthread_mutex_unlock(&lock);
	}
};

class entries;

struct batch {
	batchsettings set;
	tally seen;
	batchprogress *progress = nullptr;
	// On threads, each takes its next run of entries from the list itself
	// (entryRun.h), holding the lock: parsing entries takes far less than
	// writing their sprites, and no queue between a reader and the workers
	// means no thread sleeps and wakes for each entry (with one, 16,000
	// small sprites took twice as long on 2 threads as on 1).
	entries *from = nullptr;
	pthread_mutex_t fromlock = PTHREAD_MUTEX_INITIALIZER;
	int target = -1;              // --target-directory's folder,
	std::size_t targetprefix = 0; // and the length of "DIR/" in a sprite's path
	turns inherited;
	// Held for each line of -v, and for the whole of a sprite that
	// goes to one of the caller's descriptors, which may be standard output.
	pthread_mutex_t stdoutlock = PTHREAD_MUTEX_INITIALIZER;
	std::atomic<bool> stop{false}; // a worker passed SIGPIPE on: no entry more
};

// What each thread has of its own.
struct threadstate {
	copybuffers *buf = nullptr;
	targetfolders folders;
	bool worker = false; // not the main thread, so caught signals are blocked here
};

// A worker blocks the caught signals, so a write of its to a pipe that
// nobody reads any more fails with EPIPE and leaves SIGPIPE pending on the
// thread, where it would never be handled. It is passed on to the process
// instead, whose main thread handles it as it would have handled its own:
// every unfinished sprite is removed, and the batch ends by SIGPIPE at any
// -j, as at -j1. A blocked signal is kept pending even where the caller
// ignores it; that one is taken and dropped, and the failure reported as any
// other. Returns true when it was passed on.
bool passonsigpipe(batch &b, const threadstate &ts)
{
	if (!ts.worker)
		return false;
	sigset_t pipe;
	sigemptyset(&pipe);
	sigaddset(&pipe, SIGPIPE);
	struct timespec now = {0, 0};
	struct sigaction action;
	if (sigtimedwait(&pipe, nullptr, &now) != SIGPIPE || sigaction(SIGPIPE, nullptr, &action) != 0 ||
	    action.sa_handler == SIG_IGN)
		return false;
	b.stop = true;
	kill(getpid(), SIGPIPE);
	return true;
}

// "cannot write standard output", once for the whole batch.
void stdoutfailed(batch &b, int err)
{
	if (!b.seen.stdoutfailed.exchange(true))
		line().text(progname).text(": cannot write standard output: ").text(std::strerror(err)).send();
	b.seen.failed = true;
}

// What a run would find of image, without opening it: 0 and st, or the
// reason it could not be opened or read.
int lookat(const char *image, struct stat &st)
{
	int own = owndescriptor(image);
	if ((own >= 0 ? fstat(own, &st) : stat(image, &st)) != 0)
		return errno;
	if (S_ISDIR(st.st_mode))
		return EISDIR;
	if (own < 0 && faccessat(AT_FDCWD, image, R_OK, AT_EACCESS) != 0)
		return errno;
	return 0;
}

// -n: the sprite's path on standard output, if it would be written. The
// image is looked at, not opened, so that a dry run reads nothing and waits
// for nothing, a FIFO's writer included: one that is missing, a folder, or
// unreadable is reported as a run would report it.
void dryrun(batch &b, const batchentry &e)
{
	struct stat st;
	if (int err = lookat(e.image, st)) {
		fail(err == EISDIR ? "cannot read" : "cannot open", e.image, err);
		b.seen.failed = true;
		return;
	}
	if (b.set.sprite.uptodate != nullptr) {
		unsigned char header[headersize];
		makeheader(header, e.width, e.height);
		if (b.set.sprite.uptodate(e.output, st, header))
			return;
	}
	char out[PATH_MAX + 1];
	std::size_t n = std::strlen(e.output);
	std::memcpy(out, e.output, n);
	out[n] = b.set.format.nul ? '\0' : '\n';
	if (int err = writeall(STDOUT_FILENO, out, n + 1))
		stdoutfailed(b, err);
}

// One entry, on whichever thread.
void process(batch &b, const batchentry &e, threadstate &ts)
{
	if (b.set.dryrun) {
		dryrun(b, e);
		b.progress->tick();
		return;
	}
	if (b.target >= 0) {
		std::size_t failed = 0;
		if (int err = ts.folders.make(b.target, e.output, b.targetprefix, failed)) {
			char folder[PATH_MAX];
			std::memcpy(folder, e.output, failed);
			folder[failed] = '\0';
			fail("cannot make folder", folder, err);
			b.seen.failed = true;
			b.progress->tick();
			return;
		}
	}
	if (e.turn != 0) {
		b.inherited.wait(e.turn);
		pthread_mutex_lock(&b.stdoutlock);
	}
	spritejob job = e.job();
	spriteresult r = writesprite(job, *ts.buf, b.set.sprite);
	if (e.turn != 0) {
		pthread_mutex_unlock(&b.stdoutlock);
		b.inherited.end();
	}
	if (r == spriteresult::failed) {
		b.seen.failed = true;
		passonsigpipe(b, ts);
	}
	if (r == spriteresult::written && b.set.verbose) {
		pthread_mutex_lock(&b.stdoutlock);
		int err = line(STDOUT_FILENO).quoted(job.image).text(" -> ").quoted(job.output).send();
		pthread_mutex_unlock(&b.stdoutlock);
		if (err != 0 && !passonsigpipe(b, ts))
			stdoutfailed(b, err);
	}
	b.progress->tick();
}

// Where the entries come from: the command line's images, or a list; and the
// checks of each entry that need more than the entry itself.
class entries {
public:
	entries(const batchsettings &set, char **images, int n) : set_(set), images_(images), n_(n) {}
	entries(const batchsettings &set, batchlist *list, int fd) : set_(set), list_(list), listfd_(fd)
	{
		if (fstat(fd, &listst_) != 0)
			listst_.st_mode = 0;
	}

	// The entries to write, for the progress line: those the look ahead
	// found, where it looked; otherwise counted from a list that is a file.
	long long total() { return counted_ >= 0 ? counted_ : list_ != nullptr ? list_->count() : n_; }

	// Before the first entry is taken: every two entries that would write
	// one sprite are refused, both, and said so, so that neither is written.
	// A list that can be read only once, from a pipe, is checked as it
	// comes instead: only a later entry is refused, after the earlier one was
	// written. Returns false, after the message, when memory ran out.
	bool checkoutputs(tally &seen)
	{
		off_t at = list_ != nullptr ? list_->offset() : 0;
		if (at < 0) {
			streamed_ = true;
			return true;
		}
		bool kept = true;
		for (int look = 0; kept && look < 2; ++look) {
			kept = lookatall(look, at);
			if (kept && look == 0 && !outputs_.settle())
				return true;
		}
		if (kept) {
			outputs_.group();
			kept = !outputs_.full();
		}
		if (!kept) {
			fail("cannot keep the outputs", list_ != nullptr ? list_->name() : "the command line", ENOMEM);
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

	// How many entries a thread of jobs may take at once (entryRun.h): as
	// many as give each thread a run of the entries to come, up to a folder's
	// worth; but one at a time where they are too few for that, so that no
	// thread holds entries that another could be writing while it waits on
	// an image. From a pipe, the entries to come are those read already, so
	// that no run waits for the list either.
	int runlength(int jobs) const
	{
		long long left = counted_ >= 0 ? counted_ - taken_ : list_ != nullptr ? list_->buffered() + hasback_ : 0;
		long long n = left / jobs;
		return n < 1 ? 1 : n > maxrun ? maxrun : static_cast<int>(n);
	}

	// Gives back the entry that next() gave last, to be given again first.
	void giveback(const batchentry &e)
	{
		back_ = e;
		hasback_ = true;
		--taken_;
	}

	// Fills e with the next entry; false at the end.
	bool next(batchentry &e, tally &seen)
	{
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
			if (unsigned long long first = streamed_ ? outputs_.seen(e.output, e.number) : 0) {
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

private:
	enum class taken { entry, rejected, failed, end, listfailed };

	// The next entry, from the list or the command line, with its output
	// path worked out and checked; quiet for a look ahead, which reports
	// nothing and reads the list a second time, by pread.
	taken take(batchentry &e, bool quiet, batchlist *from = nullptr)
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
			if (!quiet) {
				line l;
				if (list_ != nullptr)
					list_->where(l, e.number);
				else
					l.text(progname).text(": ");
				l.text("IMAGEFILE ").quoted(e.image).text(" ").text(why).send();
			}
			return taken::rejected;
		}
		if (e.output[0] == '\0' && !defaultoutput(e)) {
			if (!quiet)
				fail("cannot open", e.image, ENAMETOOLONG);
			return taken::failed;
		}
		return taken::entry;
	}

	// What rules out an entry beyond its own fields, to follow its image's
	// name; nullptr when nothing.
	const char *problem(const batchentry &e) const
	{
		if (list_ != nullptr && islist(e.image))
			return "is the list being read, which it would read to its end";
		if (set_.target != nullptr && e.output[0] != '\0')
			return "has an OUTPUTFILE, for which --target-directory has no place";
		if (set_.target != nullptr)
			return targetproblem(e.image);
		return nullptr;
	}

	// Whether image, opened, would read from the list itself: one of the
	// run's own descriptors that is the list's, or holds the list's file;
	// or, for a list from a FIFO or pipe, that FIFO by any name. A regular
	// file read through an open of its own is harmless, and is let be.
	bool islist(const char *image) const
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

	// The output of an entry without one: under --target-directory, or
	// beside the image.
	bool defaultoutput(batchentry &e) const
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
	// output, the second the whole of those whose hash came twice. A list
	// is read again by a reader of its own, with pread from at, where the
	// batch stands in it. False when memory ran out.
	bool lookatall(int look, off_t at)
	{
		static batchentry e;
		batchlist *again = nullptr;
		if (list_ != nullptr) {
			// malloc and placement new, not operator new: the program
			// then needs nothing of the C++ runtime's library.
			void *room = std::malloc(sizeof(batchlist));
			if (room == nullptr)
				return false;
			again = new (room) batchlist(listfd_, list_->name(), set_.format, at, true);
		}
		j_ = 0;
		if (look == 0)
			counted_ = 0;
		bool ok = true;
		for (taken t; ok && (t = take(e, true, again)) != taken::end && t != taken::listfailed;) {
			counted_ += look == 0 && t == taken::entry;
			if (t != taken::entry || owndescriptor(e.output) >= 0)
				continue;
			ok = look == 0 ? outputs_.add(e.output) : outputs_.recheck(e.output, e.number);
		}
		if (again != nullptr) {
			again->~batchlist();
			std::free(again);
		}
		return ok;
	}

	// Entries kept[i, j) all write one sprite: one message names them all.
	void sametwice(std::size_t i, std::size_t j)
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

	const batchsettings &set_;
	batchlist *list_ = nullptr;
	int listfd_ = -1;
	struct stat listst_ {};
	char **images_ = nullptr;
	int n_ = 0, i_ = 0, j_ = 0;
	outputset outputs_;
	bool streamed_ = false;
	unsigned long long turnsgiven_ = 0;
	long long counted_ = -1, taken_ = 0; // entries found by the look ahead, and taken since
	batchentry back_;
	bool hasback_ = false;
};

// Every member has its initial value, so that the table of them is filled
// in at compile time, with no guard or code at start-up.
struct worker {
	batch *b = nullptr;
	threadstate state;
	entryrun *run = nullptr;
	int jobs = 0;
	pthread_t thread = {};
};

// A signal that ends the batch is handled in the main thread, which removes
// every worker's unfinished sprite.
void *work(void *arg)
{
	pendingfiles::blockinthisthread();
	auto &w = *static_cast<worker *>(arg);
	static thread_local batchentry e;
	for (bool more = true; more && !w.b->stop;) {
		w.run->clear();
		pthread_mutex_lock(&w.b->fromlock);
		for (int want = w.b->from->runlength(w.jobs); w.run->size() < want;) {
			if (!(more = w.b->from->next(e, w.b->seen)))
				break;
			if (!w.run->fits(e)) {
				w.b->from->giveback(e);
				break;
			}
			w.run->add(e);
		}
		pthread_mutex_unlock(&w.b->fromlock);
		while (!w.b->stop && w.run->next(e))
			process(*w.b, e, w.state);
	}
	return nullptr;
}

// Every entry on this thread, no other started.
void runhere(batch &b, entries &from)
{
	static copybuffers buf; // static: no page of the stack is touched for them
	static batchentry e;
	static threadstate ts{&buf, {}, false};
	while (from.next(e, b.seen))
		process(b, e, ts);
}

// The entries on up to jobs threads; this one waits for them.
void runthreads(batch &b, entries &from, int jobs)
{
	static worker workers[maxjobs];
	auto *bufs = static_cast<copybuffers *>(std::aligned_alloc(alignof(copybuffers), jobs * sizeof(copybuffers)));
	auto *runs = static_cast<entryrun *>(std::malloc(static_cast<std::size_t>(jobs) * sizeof(entryrun)));
	if (bufs == nullptr || runs == nullptr) {
		std::free(bufs);
		std::free(runs);
		line().text(progname).text(": cannot start threads: ").text(std::strerror(errno)).text("; going on without").send();
		runhere(b, from);
		return;
	}
	b.from = &from;
	int started = 0;
	for (; started < jobs; ++started) {
		workers[started].b = &b;
		workers[started].state.buf = &bufs[started];
		workers[started].state.worker = true;
		workers[started].run = new (runs + started) entryrun;
		workers[started].jobs = jobs;
		if (int err = pthread_create(&workers[started].thread, nullptr, work, &workers[started])) {
			line().text(progname).text(": cannot start a thread: ").text(std::strerror(err))
				.text(started == 0 ? "; going on without" : "; going on with fewer").send();
			break;
		}
	}
	if (started == 0)
		runhere(b, from);
	for (int i = 0; i < started; ++i)
		pthread_join(workers[i].thread, nullptr);
	std::free(bufs);
	static_assert(std::is_trivially_destructible_v<entryrun>, "the runs are freed without their destructors");
	std::free(runs);
}

// What is wrong with the command line's operands, for rejectline(); nullptr
// when nothing. Takes FRAMEWIDTH and FRAMEHEIGHT from them into set, and
// leaves images and n at the images.
const char *operandproblem(batchsettings &set, char **&images, int &n, const char *&arg, const char *&reason)
{
	const bool sized = set.format.sized;
	if (set.list != nullptr && n > 0)
		return sized ? "--from takes no IMAGEFILE" : "--from takes no FRAMEWIDTH FRAMEHEIGHT IMAGEFILE";
	if (set.list == nullptr && set.format.nul)
		return "--null needs --from=LIST";
	if (set.list != nullptr)
		return nullptr;
	if (sized && n < 1)
		return "missing IMAGEFILE...";
	if (sized)
		return nullptr;
	if (n < 3)
		return n == 0 ? "missing FRAMEWIDTH FRAMEHEIGHT IMAGEFILE..." : "missing IMAGEFILE";
	arg = images[0];
	if ((reason = framesizeproblem(images[0], set.format.width)) != nullptr)
		return "frame width";
	arg = images[1];
	if ((reason = framesizeproblem(images[1], set.format.height)) != nullptr)
		return "frame height";
	images += 2;
	n -= 2;
	return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	progname = "tilewright-batch";
	sanitizestdfds();
	pendingfiles::install(); // before any thread starts
	batch b;
	if (int status = parseoptions(argc, argv, b.set); status >= 0)
		return status;
	int operands = argc - optind;
	char **operand = argv + optind;
	const char *arg = nullptr, *reason = nullptr;
	if (const char *what = operandproblem(b.set, operand, operands, arg, reason)) {
		if (reason != nullptr)
			rejectline(what, arg, reason);
		else
			rejectline(what);
		return 1;
	}

	uniquefd target(-1);
	if (b.set.target != nullptr) {
		target.reset(open(b.set.target, O_PATH | O_DIRECTORY | O_CLOEXEC));
		char probe[PATH_MAX];
		int err = !target.ok() ? errno : targetpath(b.set.target, "", probe) == nullptr ? ENAMETOOLONG : 0;
		if (err != 0) {
			fail("cannot open", b.set.target, err);
			return 2;
		}
		b.target = target.get();
		b.targetprefix = std::strlen(probe) - std::strlen(".spr");
	}
	uniquefd listfd(-1);
	if (b.set.list != nullptr && std::strcmp(b.set.list, "-") != 0) {
		listfd.reset(open(b.set.list, O_RDONLY | O_CLOEXEC));
		if (!listfd.ok()) {
			fail("cannot open", b.set.list, errno);
			return 2;
		}
	}
	int fd = listfd.ok() ? listfd.get() : STDIN_FILENO;
	batchlist list(fd, b.set.list != nullptr ? b.set.list : "-", b.set.format);
	entries from = b.set.list != nullptr ? entries(b.set, &list, fd) : entries(b.set, operand, operands);
	if (!from.checkoutputs(b.seen))
		return 2;

	// On a terminal, unless a verbose listing goes to one too and is the
	// progress itself.
	bool showprogress = isatty(STDERR_FILENO) && !(b.set.verbose && isatty(STDOUT_FILENO));
	batchprogress progress(showprogress, showprogress ? from.total() : -1);
	b.progress = &progress;

	int jobs = b.set.jobs != 0 ? b.set.jobs : defaultjobs();
	if (b.set.list == nullptr && jobs > operands)
		jobs = operands; // a thread for each image at most
	if (b.set.dryrun)
		jobs = 1; // the paths in the list's order; nothing is written
	if (jobs == 1)
		runhere(b, from);
	else
		runthreads(b, from, jobs);
	progress.finish();
	return b.seen.status();
}
