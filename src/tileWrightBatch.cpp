// tilewright-batch [OPTION]... FRAMEWIDTH FRAMEHEIGHT IMAGEFILE...
// tilewright-batch [OPTION]... --size=WIDTHxHEIGHT IMAGEFILE...
// tilewright-batch [OPTION]... --from=LIST
// tilewright-batch -r [OPTION]... FOLDER|IMAGEFILE...
//
// Writes many sprites in one process, each exactly as one tilewright run
// writes it (writeSprite.h), on up to -j threads at once. Goes on after a
// failure; exit status 0 when every sprite is whole, 2 when a file could not
// be read or written, otherwise 1 when the command line or an entry of the
// list was rejected. A signal that ends the batch ends it by that signal,
// with every unfinished sprite removed and the finished ones in place. With
// -r, the entries are every sheet of a tree, checked whole before the first
// is written (treePlan.h).

#include "batchEntries.h"
#include "batchEntry.h"
#include "batchList.h"
#include "batchOptions.h"
#include "batchProgress.h"
#include "copy.h"
#include "depFile.h"
#include "entryRun.h"
#include "frameSize.h"
#include "imageFile.h"
#include "jobServer.h"
#include "listingBuffer.h"
#include "messages.h"
#include "ownDescriptors.h"
#include "pendingFiles.h"
#include "sheetTree.h"
#include "sizeTable.h"
#include "spriteHeader.h"
#include "targetFolder.h"
#include "treeAhead.h"
#include "treeEntries.h"
#include "treePlan.h"
#include "treeRecords.h"
#include "treeRemoval.h"
#include "upToDate.h"
#include "uniqueFd.h"
#include "writeSprite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h> // optind
#include <iterator>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {

constexpr int defaultcap = 4; // see defaultjobs()

// The processors this process may run on, at most cap: defaultcap for a
// list, treejobs for a tree (treeOptions.h). Four threads of a list took
// 16,000 small sprites on ext4 in 0.56 of the time of one, and sprites
// of a megabyte on tmpfs in 0.4 to 0.55; past four nothing came faster on
// ext4 (docs/performance.md). Small sprites on tmpfs, once a new sprite's
// name was no longer looked up (outputFile.h), gain a little more: 2,000 in
// one folder took 29 ms at -j4 and 25 ms at -j8, too little to take twice
// the processors of a shared build machine by default.
int defaultjobs(int cap)
{
	cpu_set_t set;
	int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
	return n < 1 ? 1 : n > cap ? cap : n;
}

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

// The caller's descriptors that are pipes or sockets nobody reads any more,
// found so where SIGPIPE is ignored: a write to one failed, and it is said
// once, as cat says it; every later entry to it fails without another
// line, and the batch goes on with the others. Held under stdoutlock.
struct gonereaders {
	int fds[16];
	int n = 0;

	bool has(int fd) const { return std::find(fds, fds + n, fd) != fds + n; }
	// Whether fd's reader is gone, remembered then: poll(2) says POLLERR
	// for a pipe without one, POLLHUP for a socket.
	bool check(int fd)
	{
		struct pollfd p = {fd, POLLOUT, 0};
		if (poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) == 0)
			return false;
		if (n < static_cast<int>(std::size(fds)) && !has(fd))
			fds[n++] = fd;
		return true;
	}
};

struct batch {
	batchsettings set;
	tally seen;
	batchprogress *progress = nullptr;
	// On threads, each takes its next run of entries from the list itself
	// (entryRun.h), holding the lock: parsing entries takes far less than
	// writing their sprites, and no queue between a reader and the workers
	// means no thread sleeps and wakes for each entry (with one, 16,000
	// small sprites took twice as long on 2 threads as on 1).
	entrysource *from = nullptr;
	pthread_mutex_t fromlock = PTHREAD_MUTEX_INITIALIZER;
	// Or, for the command line's images and a list that is a file, which
	// the look ahead marked in blocks, each through a cursor of its own,
	// without the lock (batchEntries.h).
	entries *bycursor = nullptr;
	int target = -1;              // --target-directory's folder,
	std::size_t targetprefix = 0; // and the length of "DIR/" in a sprite's path
	turns inherited;
	// Held for each line of -v, and for the whole of a sprite that
	// goes to one of the caller's descriptors, which may be standard output.
	pthread_mutex_t stdoutlock = PTHREAD_MUTEX_INITIALIZER;
	gonereaders gone;
	std::atomic<bool> stop{false}; // a worker passed SIGPIPE on: no entry more
	// A tree run's: each folder of sprites, by its entries' number, gets one
	// line of --log-folders before its first sprite is written.
	std::atomic<bool> *logged = nullptr;
	bool targetmissing = false; // -r -n: DIR is not there yet
	const sheettree *tree = nullptr; // -r: the walk, whose folders deep entries name
	bool jobserver = false; // threads past the first take make's job slots (jobServer.h)
	bool pairs = false;     // -r -n -v: each sheet and its sprite, for a build's configure step
};

// What each thread has of its own.
struct threadstate {
	copybuffers *buf = nullptr;
	targetfolders folders;
	treefolders deep; // a tree's sheets past PATH_MAX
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
	pthread_mutex_lock(&b.stdoutlock);
	b.gone.check(STDOUT_FILENO);
	pthread_mutex_unlock(&b.stdoutlock);
}

// -n's lines, written a buffer at a time.
listingbuffer listing;

// -n: the sprite's path on standard output, if it would be written, after
// every check of the real run that needs no write (checksprite()): nothing
// is read, created or waited for, a FIFO's writer included, and what the
// run would refuse is refused, with the same message and status.
void dryrun(batch &b, const batchentry &e, const spritejob &job, const threadstate &ts)
{
	switch (checksprite(job, b.set.sprite)) {
	case spriteresult::failed:
		b.seen.failed = true;
		return;
	case spriteresult::skipped:
		return;
	case spriteresult::written:
		break;
	}
	// The sprite's path a line, or with -r -v the sheet's and the sprite's,
	// separated by a tab, as they are: a build's configure step reads them.
	const char end = b.set.format.nul ? '\0' : '\n';
	const char tab = b.set.format.nul ? '\0' : '\t';
	const char *output = job.output != nullptr ? job.output : e.output;
	const listingbuffer::piece line[] = {{job.image, b.pairs ? std::strlen(job.image) : 0},
					     {&tab, b.pairs ? 1u : 0u},
					     {output, std::strlen(output)},
					     {&end, 1}};
	if (int err = listing.put(line, 4); err != 0 && !passonsigpipe(b, ts))
		stdoutfailed(b, err);
}

// -n's lines still held, at the end of the dry run.
void endlisting(batch &b)
{
	if (int err = b.set.dryrun ? listing.flush() : 0)
		stdoutfailed(b, err);
}

// --log-folders: "  WORD FOLDER/" on standard output before the first
// sprite written in a folder of sprites, once per folder, unless -u finds the
// sprite up to date (checksprite(), which writes nothing). Returns false for
// a sprite that is. A folder whose line is out takes no more looks.
bool logfolder(batch &b, const batchentry &e, const spritejob &job)
{
	if (b.set.sprite.uptodate != nullptr && checksprite(job, b.set.sprite) == spriteresult::skipped)
		return false;
	if (b.logged[e.number - 1].exchange(true))
		return true;
	// printf '  %-7s %s\n' WORD FOLDER/, as the make include printed it.
	const char *slash = std::strrchr(job.output, '/');
	bytestring folder;
	if (slash != nullptr)
		folder.append(job.output, static_cast<std::size_t>(slash - job.output) + 1);
	else
		folder.append("./");
	line l(STDOUT_FILENO);
	l.text("  ").text(b.set.tree.logword);
	for (std::size_t w = std::strlen(b.set.tree.logword); w < 7; ++w)
		l.text(" ");
	pthread_mutex_lock(&b.stdoutlock);
	int err = l.text(" ").text(folder.c_str()).send();
	pthread_mutex_unlock(&b.stdoutlock);
	if (err != 0)
		stdoutfailed(b, err);
	return true;
}

// -t: the sprite's folder, opened beneath DIR's descriptor, and made unless
// this is -n; false, after the message, where it cannot be.
bool targetfolder(batch &b, const batchentry &e, threadstate &ts, spritejob &job)
{
	std::size_t failed = 0;
	int folder = -1;
	int err = ts.folders.open(b.target, e.output, b.targetprefix, !b.set.dryrun, folder, job.outputname,
				  job.outputfolder, failed);
	if (err == 0) {
		job.outputdir = folder >= 0 ? folder : foldertobemade;
		return true;
	}
	char path[PATH_MAX];
	std::memcpy(path, e.output, failed);
	path[failed] = '\0';
	if (err == ELOOP) // swapped for a link under the run, say: never followed
		line().text(progname).text(": cannot write ").quoted(e.output).text(": its folder ").quoted(path)
			.text(" is a symbolic link").send();
	else
		fail("cannot make folder", path, err);
	b.seen.failed = true;
	return false;
}

// Where the entry's files are: a tree's image through its folder's
// descriptor, and, past PATH_MAX, its sprite through its own (treefolders);
// a sprite under -t beneath DIR's (targetfolder()). False, after the
// message, where they cannot be reached.
bool placejob(batch &b, const batchentry &e, threadstate &ts, spritejob &job)
{
	if (e.named) {
		if (ts.deep.open(*b.tree, b.set.target, b.target, b.set.dryrun, e, job) == 0)
			return true;
		b.seen.failed = true;
		return false;
	}
	if (e.treefolder != 0 && ts.deep.image(*b.tree, e, job) != 0) {
		b.seen.failed = true;
		return false;
	}
	if (b.target >= 0)
		return targetfolder(b, e, ts, job);
	if (b.targetmissing) {
		// A dry run of a tree whose DIR a first run makes: every sprite new.
		const char *slash = std::strrchr(e.output, '/');
		job.outputdir = foldertobemade;
		job.outputname = slash != nullptr ? slash + 1 : e.output;
	}
	return true;
}

// One entry, on whichever thread.
void process(batch &b, const batchentry &e, threadstate &ts)
{
	spritejob job = e.job();
	if (!placejob(b, e, ts, job)) {
		b.progress->tick();
		return;
	}
	if (b.set.dryrun) {
		dryrun(b, e, job, ts);
		b.progress->tick();
		return;
	}
	spriteresult r = spriteresult::failed;
	if (e.turn != 0) {
		b.inherited.wait(e.turn);
		pthread_mutex_lock(&b.stdoutlock);
		int fd = owndescriptor(e.output);
		// Only a failure of the sprite's end says whether the reader is
		// gone: an image that is not there says nothing of the pipe, which
		// the next entry into it then finds broken, and says so.
		copyend end = copyend::image;
		if (!b.gone.has(fd) && (r = writesprite(job, *ts.buf, b.set.sprite, &end)) == spriteresult::failed &&
		    end == copyend::sprite)
			b.gone.check(fd);
		pthread_mutex_unlock(&b.stdoutlock);
		b.inherited.end();
	} else if (b.logged != nullptr && !b.logged[e.number - 1].load(std::memory_order_relaxed) && !logfolder(b, e, job)) {
		r = spriteresult::skipped;
	} else {
		r = writesprite(job, *ts.buf, b.set.sprite);
	}
	if (r == spriteresult::failed) {
		b.seen.failed = true;
		passonsigpipe(b, ts);
	}
	if (r == spriteresult::written && b.set.verbose) {
		pthread_mutex_lock(&b.stdoutlock);
		bool gone = b.gone.has(STDOUT_FILENO); // and said so
		int err = gone ? 0 : line(STDOUT_FILENO).quoted(job.image).text(" -> ").quoted(job.output).send();
		pthread_mutex_unlock(&b.stdoutlock);
		if (gone)
			b.seen.failed = true;
		else if (err != 0 && !passonsigpipe(b, ts))
			stdoutfailed(b, err);
	}
	b.progress->tick();
}

// Every entry on this thread, no other started.
void runhere(batch &b, entrysource &from)
{
	static copybuffers buf; // static: no page of the stack is touched for them
	static batchentry e;
	// Not static: its folders' descriptors go when it does, and a static
	// with a destructor would need the C++ runtime's guard.
	threadstate ts{&buf, {}, {}, false};
	if (b.bycursor != nullptr) {
		entries::cursor c;
		while (b.bycursor->next(c, 1, e, b.seen))
			process(b, e, ts);
		return;
	}
	while (from.next(e, b.seen))
		process(b, e, ts);
}

class crew;

// -u, asked by the look ahead of a list or the command line's images as it
// reads them, on every thread that looks: the sprites found up to date need
// nothing more, and a check that finds all of them so is over when the look
// ahead is. Nothing is made, written or said here: a sprite's folder that is
// not there under DIR, or any doubt, leaves the entry to be written, which
// says what is wrong.
struct uptodateahead final : earlycheck {
	batch &b;

	explicit uptodateahead(batch &run) : b(run) {}
	bool done(const batchentry &e, void *place) override
	{
		auto &ts = *static_cast<threadstate *>(place);
		spritejob job = e.job();
		if (b.target >= 0) {
			std::size_t failed = 0;
			int folder = -1;
			if (ts.folders.open(b.target, e.output, b.targetprefix, false, folder, job.outputname, job.outputfolder,
					    failed, true) != 0 ||
			    folder < 0)
				return false;
			job.outputdir = folder;
		}
		if (!isuptodate(job, b.set.sprite))
			return false;
		b.progress->tick();
		return true;
	}
};

// One thread's, made for the run with its state, and gone with it.
struct worker {
	crew *c = nullptr;
	threadstate state;
	entryrun *run = nullptr;
	bool slot = false; // holds one of make's job slots
	pthread_t thread = {};
};

// The threads that write, started before the look ahead, each waiting until
// its entries are ready, so that their start costs the run nothing it
// would wait for. Started after it, as they were, the first one was put on
// the very processor of the main thread often enough, and ran there in its
// stead: the main thread, ready but not running, started the next ones a
// scheduler's tick later (1.7 to 5.3 ms, in 3 of 8 checks of 4,000 sprites
// at -j4 on the development machine, whose runs take 5 ms). A thread that
// waits gives the processor back at once.
//
// The main thread only waits for them, and handles the signals. At -j1 it
// writes every sprite itself: a second thread, even one that only waits,
// shares the process's table of descriptors, and the kernel then counts its
// references for every call that takes a descriptor: 4,000 checks took
// 1.3 ms more system time so, a tenth more than the run's own.
class crew final : public helpers {
public:
	explicit crew(batch &b) : b_(b) {}
	~crew() { finish(nullptr); }
	crew(const crew &) = delete;
	crew &operator=(const crew &) = delete;

	// Starts jobs threads, each waiting for its entries; under make's
	// jobserver, each past the first takes one of make's job slots first.
	// Fewer where threads cannot be started (said), none where none can.
	void start(int jobs)
	{
		bufs_ = static_cast<copybuffers *>(std::aligned_alloc(alignof(copybuffers), jobs * sizeof(copybuffers)));
		runs_ = static_cast<entryrun *>(std::malloc(static_cast<std::size_t>(jobs) * sizeof(entryrun)));
		// malloc and placement new, not operator new: the program then
		// needs nothing of the C++ runtime's library.
		workers_ = static_cast<worker *>(std::malloc(static_cast<std::size_t>(jobs) * sizeof(worker)));
		if (bufs_ == nullptr || runs_ == nullptr || workers_ == nullptr) {
			line().text(progname).text(": cannot start threads: ").text(std::strerror(errno)).text("; going on without").send();
			release();
			return;
		}
		for (; started_ < jobs; ++started_) {
			worker &w = *new (workers_ + started_) worker;
			w.c = this;
			w.slot = started_ > 0; // where make's jobserver gives them
			w.state.buf = &bufs_[started_];
			w.state.worker = true;
			w.run = new (runs_ + started_) entryrun;
			if (int err = pendingfiles::startthread(w.thread, work, &w)) {
				line().text(progname).text(": cannot start a thread: ").text(std::strerror(err))
					.text(started_ == 0 ? "; going on without" : "; going on with fewer").send();
				w.~worker();
				break;
			}
		}
	}

	// Whether threads started, to help with a look ahead.
	bool any() const { return started_ > 0; }

	// Each thread calls fn(arg, its threadstate) once, as soon as it wakes,
	// then waits again.
	void post(void (*fn)(void *, void *), void *arg) override
	{
		pthread_mutex_lock(&lock_);
		task_ = fn;
		taskarg_ = arg;
		++posted_;
		pthread_cond_broadcast(&go_);
		pthread_mutex_unlock(&lock_);
	}

	// Gives the threads from's entries, count of them (-1 where not known),
	// and waits until they have written them all; where none could be
	// started, this thread writes them. Threads past the count end at once.
	void run(entrysource &from, long long count)
	{
		if (started_ == 0)
			runhere(b_, from);
		wanted_ = count >= 0 && count < started_ ? static_cast<int>(count) : started_;
		finish(&from);
	}

private:
	static void *work(void *arg);

	// Hands the threads their entries, or nullptr for none, and waits for
	// them to end.
	void finish(entrysource *from)
	{
		if (workers_ == nullptr)
			return;
		b_.from = from;
		pthread_mutex_lock(&lock_);
		ready_ = true;
		pthread_cond_broadcast(&go_);
		pthread_mutex_unlock(&lock_);
		for (int i = 0; i < started_; ++i) {
			pthread_join(workers_[i].thread, nullptr);
			workers_[i].~worker();
		}
		release();
	}

	void release()
	{
		std::free(workers_);
		std::free(bufs_);
		static_assert(std::is_trivially_destructible_v<entryrun>, "the runs are freed without their destructors");
		std::free(runs_);
		workers_ = nullptr;
		bufs_ = nullptr;
		runs_ = nullptr;
		started_ = 0;
	}

	// Waits for the entries: the source, or nullptr where there are none;
	// helps with each task posted meanwhile, with ts.
	entrysource *wait(threadstate &ts)
	{
		unsigned done = 0;
		pthread_mutex_lock(&lock_);
		for (;;) {
			if (posted_ != done) {
				done = posted_;
				void (*fn)(void *, void *) = task_;
				void *arg = taskarg_;
				pthread_mutex_unlock(&lock_);
				fn(arg, &ts);
				pthread_mutex_lock(&lock_);
				continue;
			}
			if (ready_)
				break;
			pthread_cond_wait(&go_, &lock_);
		}
		pthread_mutex_unlock(&lock_);
		return b_.from;
	}

	batch &b_;
	copybuffers *bufs_ = nullptr;
	entryrun *runs_ = nullptr;
	worker *workers_ = nullptr;
	int started_ = 0, wanted_ = 0;
	pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t go_ = PTHREAD_COND_INITIALIZER;
	bool ready_ = false;
	void (*task_)(void *, void *) = nullptr; // the last task posted, and how many were
	void *taskarg_ = nullptr;
	unsigned posted_ = 0;
};

// A signal that ends the batch is handled in the main thread, which removes
// every worker's unfinished sprite.
void *crew::work(void *arg)
{
	pendingfiles::blockinthisthread();
	auto &w = *static_cast<worker *>(arg);
	batch &b = w.c->b_;
	entrysource *from = w.c->wait(w.state);
	const int jobs = w.c->wanted_;
	if (from == nullptr || &w - w.c->workers_ >= jobs)
		return nullptr;
	// Under make's jobserver the first thread has the run's own slot, and
	// each further one waits for one of make's before its first entry.
	w.slot = w.slot && b.jobserver;
	if (w.slot && !jobserver::take())
		return nullptr;
	static thread_local batchentry e;
	if (b.bycursor != nullptr) {
		entries::cursor c;
		while (!b.stop && b.bycursor->next(c, jobs, e, b.seen))
			process(b, e, w.state);
	}
	for (bool more = b.bycursor == nullptr; more && !b.stop;) {
		w.run->clear();
		pthread_mutex_lock(&b.fromlock);
		for (int want = from->runlength(jobs); w.run->size() < want;) {
			if (!(more = from->next(e, b.seen)))
				break;
			if (!w.run->fits(e)) {
				from->giveback(e);
				break;
			}
			w.run->add(e);
		}
		pthread_mutex_unlock(&b.fromlock);
		while (!b.stop && w.run->next(e))
			process(b, e, w.state);
	}
	if (b.jobserver) {
		jobserver::stop(); // nothing left for one more thread
		if (w.slot)
			jobserver::giveback();
	}
	return nullptr;
}

// The command line's operands: FRAMEWIDTH and FRAMEHEIGHT taken into set,
// images and n left at the images. False after the message, for a command
// line to reject.
bool takeoperands(batchsettings &set, char **&images, int &n)
{
	const bool sized = set.format.sized;
	const char *what = nullptr;
	if (set.list != nullptr && n > 0)
		what = sized ? "--from takes no IMAGEFILE" : "--from takes no FRAMEWIDTH FRAMEHEIGHT IMAGEFILE";
	else if (set.list == nullptr && set.format.nul)
		what = "--null needs --from=LIST";
	else if (set.list == nullptr && sized && n < 1)
		what = "missing IMAGEFILE...";
	else if (set.list == nullptr && !sized && n < 3)
		what = n == 0 ? "missing FRAMEWIDTH FRAMEHEIGHT IMAGEFILE..." : n == 1 ? "missing FRAMEHEIGHT IMAGEFILE..." : "missing IMAGEFILE...";
	if (what != nullptr) {
		rejectline(what);
		return false;
	}
	if (set.list != nullptr || sized)
		return true;
	if (const char *why = framesizeproblem(images[0], set.format.width)) {
		rejectline("frame width", images[0], why);
		return false;
	}
	if (const char *why = framesizeproblem(images[1], set.format.height)) {
		rejectline("frame height", images[1], why);
		return false;
	}
	images += 2;
	n -= 2;
	return true;
}

// --target-directory's folder, opened once for the whole batch into target,
// and the length of "DIR/" in a sprite's path. False after the message.
bool opentarget(batch &b, uniquefd &target)
{
	if (b.set.target == nullptr)
		return true;
	target.reset(open(b.set.target, O_PATH | O_DIRECTORY | O_CLOEXEC));
	char probe[PATH_MAX];
	int err = !target.ok() ? errno : targetpath(b.set.target, "", probe) == nullptr ? ENAMETOOLONG : 0;
	if (err != 0) {
		fail("cannot open", b.set.target, err);
		return false;
	}
	b.target = target.get();
	b.targetprefix = std::strlen(probe) - std::strlen(".spr");
	return true;
}

// --from's list opened into listfd, unless it is standard input. False
// after the message.
bool openlist(const batchsettings &set, uniquefd &listfd)
{
	if (set.list == nullptr || std::strcmp(set.list, "-") == 0)
		return true;
	listfd.reset(open(set.list, O_RDONLY | O_CLOEXEC));
	if (!listfd.ok())
		fail("cannot open", set.list, errno);
	return listfd.ok();
}

// How many threads write: -j, or the default; one for each entry at most,
// where their count is known (-1 where not yet), and one for a dry run,
// which prints the paths in the list's order.
int jobsfor(const batchsettings &set, long long entries)
{
	int jobs = set.jobs != 0 ? set.jobs : defaultjobs(set.tree.recursive ? treejobs : defaultcap);
	if (entries >= 0 && jobs > entries)
		jobs = entries > 0 ? static_cast<int>(entries) : 1;
	return set.dryrun ? 1 : jobs;
}

// Whether the progress line shows: on a terminal, unless a verbose listing
// goes to one too and is the progress itself.
bool showprogress(const batch &b) { return isatty(STDERR_FILENO) && !(b.set.verbose && isatty(STDOUT_FILENO)); }

// Whether a folder at an absolute plain path, or one below it, holds a sheet
// of the tree: for the hint that a frame size's entry lacks its slash.
struct treehint {
	const sheettree *tree;
	const bytestring *cwd;

	static bool holds(void *ctx, const char *path, std::size_t n)
	{
		auto &h = *static_cast<treehint *>(ctx);
		return h.tree->holdssheets(path, n, h.cwd->c_str(), h.cwd->size());
	}
};

// The frame sizes of --sizes and --size-of, every file read and each entry
// checked before the search. Returns 0, or the status to end with.
int readsizes(const treesettings &t, sizetable &sizes)
{
	int status = 0;
	for (int i = 0; i < t.nsizefiles; ++i)
		if (int s = sizes.addfile(t.sizefiles[i]); s > status)
			status = s;
	for (int i = 0; i < t.nsizeofs; ++i)
		if (int s = sizes.addoption(t.sizeofs[i], t.sizeofvalues[i]); s > status)
			status = s;
	return status;
}

// The search: the folders under the operands that hold the sheets, neither
// the sprites' nor the records' among them. Returns 0, after which complete
// says whether every folder could be read; or the status to end with.
int searchtree(batch &b, sheettree &tree, char **operands, int n, bool &complete)
{
	const treesettings &t = b.set.tree;
	for (int i = 0; i < t.npatterns; ++i)
		if (!tree.addpattern(t.patterns[i]))
			return 2;
	struct stat st;
	if (b.target >= 0 && fstat(b.target, &st) == 0 && !tree.skip(st))
		return 2;
	// --exclude's folders, by what they are: a link to one is one.
	for (int i = 0; i < t.nexcludes; ++i)
		if (stat(t.excludes[i], &st) == 0 && S_ISDIR(st.st_mode) && !tree.skip(st))
			return 2;
	if (b.set.target == nullptr)
		tree.namebyshown();
	if (!tree.addoperands(operands, n))
		return 2;
	bytestring what;
	if (const char *why = b.set.target != nullptr ? tree.namingproblem(what) : nullptr) {
		rejectline("FOLDER", what.c_str(), why);
		return 1;
	}
	complete = tree.search();
	// An operand not there is the command line's mistake, not the tree's:
	// nothing is written, nothing made, nothing removed.
	return tree.operandfailed() ? 2 : 0;
}

// The target folder of a tree run: opened, unless it is not there yet and
// need not be: a dry run lists the sprites of a DIR a first build makes,
// and records make it once the look ahead found nothing wrong. False after
// the message.
bool opentreetarget(batch &b, uniquefd &target, bool records)
{
	if (b.set.target != nullptr && (b.set.dryrun || records) && access(b.set.target, F_OK) != 0 && errno == ENOENT) {
		b.targetmissing = b.set.dryrun;
		return true;
	}
	return opentarget(b, target);
}

// The look ahead: every sheet checked, and every frame-size entry, before
// anything is written; the plan written. Returns 0, or the status to end
// with; complete goes false where a folder could not be read.
int checktree(batch &b, sheettree &tree, sizetable &sizes, treeplan &plan, const bytestring &cwd, bool &complete,
	      treeahead *ahead)
{
	const treesettings &t = b.set.tree;
	if (int err = plan.open()) {
		fail("cannot make", "the plan of the run", err);
		return 2;
	}
	treeplan::settings set{cwd.c_str(), cwd.size(), b.set.format.sized, b.set.format.width, b.set.format.height,
			       t.names, b.set.target, t.depfile != nullptr};
	unsigned long long readfailed = 0;
	unsigned long long problems = plan.lookahead(tree, sizes, set, nullptr, readfailed, ahead);
	if (ahead != nullptr)
		ahead->end();
	bytestring where;
	tree.describe(where);
	treehint hint{&tree, &cwd};
	problems += sizes.reportunused(where.c_str(), treehint::holds, &hint);
	if (problems != 0)
		return 1;
	complete = complete && readfailed == 0;
	if (!complete)
		b.seen.failed = true;
	return 0;
}

// When this program began to write every sprite of the tree again, in a run
// that was stopped: the sprites written since are its own.
struct timespec resumedsince {};

// -u where a stopped run of this program is resumed: up to date, and written
// since that run began.
bool uptodatesince(const fileat &sprite, const struct stat &image, const unsigned char (&header)[headersize])
{
	struct stat st;
	return uptodate(sprite, image, header) && fstatat(sprite.dir, sprite.name, &st, sprite.follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
	       (st.st_mtim.tv_sec > resumedsince.tv_sec ||
		(st.st_mtim.tv_sec == resumedsince.tv_sec && st.st_mtim.tv_nsec >= resumedsince.tv_nsec));
}

// The records, made now that nothing stands in the way (and DIR with
// them), name every sprite this run may write before it writes the first;
// -u takes nothing as up to date that another program wrote, but what this
// one wrote in a run that was stopped. Returns 0, or the status to end with.
int recordtree(batch &b, treerecords &records, const sheettree &tree, treeplan &plan, uniquefd &target,
	       const struct timespec &started)
{
	const bool dry = b.set.dryrun;
	if (!dry) {
		if (int status = records.open(true, true, b.set.target))
			return status;
		if (!target.ok() && !opentarget(b, target))
			return 2;
	}
	if (int status = records.merge(tree, plan, !dry))
		return status;
	if (!dry)
		if (int status = records.publish())
			return status;
	if (!records.programchanged())
		return 0;
	if (records.resumes(resumedsince))
		b.set.sprite.uptodate = b.set.sprite.uptodate != nullptr ? uptodatesince : nullptr;
	else
		b.set.sprite.uptodate = nullptr;
	return dry ? 0 : records.programbegins(started);
}

// The plan's sheets on the batch's threads, under make's jobserver where
// make started the run without -j, each folder's line of --log-folders
// before its first sprite.
void writetree(batch &b, crew &threads, const sheettree &tree, treeplan &plan, treerecords *records,
	       const treeahead *ahead)
{
	treeentries from(tree, plan, b.set.target, b.target, !b.set.dryrun, records, ahead);
	b.tree = &tree;
	b.pairs = b.set.dryrun && b.set.verbose;
	std::atomic<bool> *logged = nullptr;
	if (b.set.tree.logword != nullptr && !b.set.dryrun && tree.size() != 0) {
		logged = static_cast<std::atomic<bool> *>(std::malloc(tree.size() * sizeof *logged));
		for (std::size_t i = 0; logged != nullptr && i < tree.size(); ++i)
			new (logged + i) std::atomic<bool>(false);
		b.logged = logged;
	}
	long long count = from.total();
	b.progress->settotal(count);
	int jobs = jobsfor(b.set, count);
	if (jobs <= 1) {
		runhere(b, from);
	} else {
		b.jobserver = b.set.jobs == 0 && jobserver::open(std::getenv("MAKEFLAGS"));
		threads.run(from, count);
	}
	b.progress->finish();
	endlisting(b);
	std::free(logged);
	b.logged = nullptr;
}

// -r: every sheet under the operands, as the tree's rules say (sheetTree.h,
// sizeTable.h, treePlan.h, treeRecords.h): the sizes read, the tree
// searched, every sheet checked before the first sprite is written, the
// records, the plan's sheets written, what --delete removes, the depfile
// and the stamp.
int runtree(batch &b, char **operands, int n)
{
	const treesettings &t = b.set.tree;
	const bool keep = t.records(), dry = b.set.dryrun, update = b.set.sprite.uptodate != nullptr;
	const struct timespec started = stampnow();
	bytestring cwd;
	if (!currentfolder(cwd)) {
		fail("cannot find", ".", errno);
		return 2;
	}
	sizetable sizes;
	sizes.setbase(cwd.c_str(), cwd.size());
	if (int status = readsizes(t, sizes))
		return status;
	// The threads, which wait for the plan, and the progress line, which
	// shows from half a second in, the look ahead's time included; the
	// early look of -u, which the threads help with, outlives them.
	treeahead ahead;
	crew threads(b);
	if (int jobs = jobsfor(b.set, -1); jobs > 1)
		threads.start(jobs);
	batchprogress progress(showprogress(b), -1);
	b.progress = &progress;
	treerecords records;
	if (keep) {
		if (int status = records.locate(b.set.target, t.state, cwd))
			return status;
		if (int status = records.open(false, !dry, b.set.target))
			return status;
	}
	uniquefd target(-1);
	if (!opentreetarget(b, target, keep))
		return 2;
	sheettree tree;
	struct stat st;
	if (records.exists() && fstat(records.folder(), &st) == 0 && !tree.skip(st))
		return 2;
	bool complete = false;
	if (int status = searchtree(b, tree, operands, n, complete))
		return status;
	// -u's early look at the sprites, while the look ahead goes on, with
	// what -u will ask once the records are merged, as far as they tell now;
	// where it turns out another, the run looks at every sprite itself.
	spriteoptions early = b.set.sprite;
	if (early.uptodate != nullptr && keep && records.programchanged())
		early.uptodate = records.resumes(resumedsince) ? uptodatesince : nullptr;
	const struct timespec earlysince = resumedsince;
	const bool looking = early.uptodate != nullptr && !dry && (b.set.target == nullptr || b.target >= 0);
	if (looking)
		ahead.start(tree, b.set.target, b.target, early, progress, threads.any() ? &threads : nullptr);
	treeplan plan;
	if (int status = checktree(b, tree, sizes, plan, cwd, complete, looking ? &ahead : nullptr))
		return status;
	if (keep)
		if (int status = recordtree(b, records, tree, plan, target, started))
			return status;
	if (b.set.sprite.uptodate != early.uptodate || resumedsince.tv_sec != earlysince.tv_sec ||
	    resumedsince.tv_nsec != earlysince.tv_nsec)
		ahead.forget();
	writetree(b, threads, tree, plan, keep ? &records : nullptr, looking ? &ahead : nullptr);

	int status = b.seen.status();
	if (t.remove)
		status = deletegone(records, b.target, b.set.target, dry, complete, status);
	else if (keep && !dry)
		records.keepall();
	if (keep && !dry && status == 0)
		status = records.programdone();
	if (t.depfile != nullptr)
		if (int s = writedepfile(t, b.set.target, !dry || update, tree, plan); s > status)
			status = s;
	if (t.stamp != nullptr && !dry && status == 0)
		status = writestamp(t, tree, plan, started);
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	progname = "tilewright-batch";
	sanitizestdfds();
	notedescriptorsatstart(); // before the batch opens anything of its own
	pendingfiles::install(); // before any thread starts
	batch b;
	if (int status = parseoptions(argc, argv, b.set); status >= 0)
		return status;
	int operands = argc - optind;
	char **operand = argv + optind;
	if (const char *what = treeproblem(b.set.tree, b.set.list != nullptr, b.set.target != nullptr, operands)) {
		rejectline(what);
		return 1;
	}
	if (b.set.tree.recursive)
		return runtree(b, operand, operands);
	if (b.set.tree.clean)
		return cleantree(b.set.target, b.set.tree.state, b.set.dryrun);
	if (!takeoperands(b.set, operand, operands))
		return 1;
	uniquefd target(-1), listfd(-1);
	if (!opentarget(b, target) || !openlist(b.set, listfd))
		return 2;
	int fd = listfd.ok() ? listfd.get() : STDIN_FILENO;
	batchlist list(fd, b.set.list != nullptr ? b.set.list : "-", b.set.format);
	if (b.set.dryrun)
		list.beforewait(listingbuffer::beforewait, &listing);
	entries from = b.set.list != nullptr ? entries(b.set, &list, fd) : entries(b.set, operand, operands);
	// The threads wait for the look ahead, and the progress line shows from
	// half a second in, the look ahead's time included: DONE alone until it
	// has counted the entries.
	const int jobs = jobsfor(b.set, b.set.list != nullptr ? -1 : operands);
	crew threads(b);
	if (jobs > 1)
		threads.start(jobs);
	batchprogress progress(showprogress(b), b.set.list != nullptr ? -1 : operands);
	b.progress = &progress;
	// A check of -u that finds every sprite up to date is over with the
	// look ahead, on every thread.
	uptodateahead ahead(b);
	threadstate looking{nullptr, {}, {}, false};
	earlycheck *early = b.set.sprite.uptodate != nullptr && !b.set.dryrun ? &ahead : nullptr;
	if (!from.checkoutputs(b.seen, threads.any() ? &threads : nullptr, early, &looking))
		return 2;
	progress.settotal(from.total());
	b.bycursor = from.bycursor() ? &from : nullptr;
	if (jobs <= 1)
		runhere(b, from);
	else
		threads.run(from, -1);
	from.finish();
	progress.finish();
	endlisting(b);
	return b.seen.status();
}
