// tilewright-batch [OPTION]... FRAMEWIDTH FRAMEHEIGHT IMAGEFILE...
// tilewright-batch [OPTION]... --size=WIDTHxHEIGHT IMAGEFILE...
// tilewright-batch [OPTION]... --from=LIST
//
// Writes many sprites in one process, each exactly as one tilewright run
// writes it (writeSprite.h), on up to -j threads at once. Goes on after a
// failure; exit status 0 when every sprite is whole, 2 when a file could not
// be read or written, otherwise 1 when the command line or an entry of the
// list was rejected. A signal that ends the batch ends it by that signal, with every unfinished
// sprite removed and the finished ones in place.

#include "batchEntries.h"
#include "batchEntry.h"
#include "batchList.h"
#include "batchOptions.h"
#include "batchProgress.h"
#include "copy.h"
#include "entryRun.h"
#include "frameSize.h"
#include "imageFile.h"
#include "messages.h"
#include "ownDescriptors.h"
#include "pendingFiles.h"
#include "spriteHeader.h"
#include "targetFolder.h"
#include "uniqueFd.h"
#include "writeSprite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// The processors this process may run on, at most defaultcap. Four threads
// took 16,000 small sprites on ext4 in 0.56 of the time of one, and sprites
// of a megabyte on tmpfs in 0.4 to 0.55; past four nothing came faster on
// ext4 (docs/performance.md). Small sprites on tmpfs, once a new sprite's
// name was no longer looked up (outputFile.h), gain a little more: 2,000 in
// one folder took 29 ms at -j4 and 25 ms at -j8, too little to take twice
// the processors of a shared build machine by default.
int defaultjobs()
{
	cpu_set_t set;
	int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
	return n < 1 ? 1 : n > defaultcap ? defaultcap : n;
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
	entries *from = nullptr;
	pthread_mutex_t fromlock = PTHREAD_MUTEX_INITIALIZER;
	int target = -1;              // --target-directory's folder,
	std::size_t targetprefix = 0; // and the length of "DIR/" in a sprite's path
	turns inherited;
	// Held for each line of -v, and for the whole of a sprite that
	// goes to one of the caller's descriptors, which may be standard output.
	pthread_mutex_t stdoutlock = PTHREAD_MUTEX_INITIALIZER;
	gonereaders gone;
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
	pthread_mutex_lock(&b.stdoutlock);
	b.gone.check(STDOUT_FILENO);
	pthread_mutex_unlock(&b.stdoutlock);
}

// -n: the sprite's path on standard output, if it would be written, after
// every check of the real run that needs no write (checksprite()): nothing
// is read, created or waited for, a FIFO's writer included, and what the
// run would refuse is refused, with the same message and status.
void dryrun(batch &b, const batchentry &e, const spritejob &job)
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
	char out[PATH_MAX + 1];
	std::size_t n = std::strlen(e.output);
	std::memcpy(out, e.output, n);
	out[n] = b.set.format.nul ? '\0' : '\n';
	if (int err = writeall(STDOUT_FILENO, out, n + 1))
		stdoutfailed(b, err);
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

// One entry, on whichever thread.
void process(batch &b, const batchentry &e, threadstate &ts)
{
	spritejob job = e.job();
	if (b.target >= 0 && !targetfolder(b, e, ts, job)) {
		b.progress->tick();
		return;
	}
	if (b.set.dryrun) {
		dryrun(b, e, job);
		b.progress->tick();
		return;
	}
	spriteresult r = spriteresult::failed;
	if (e.turn != 0) {
		b.inherited.wait(e.turn);
		pthread_mutex_lock(&b.stdoutlock);
		int fd = owndescriptor(e.output);
		if (!b.gone.has(fd) && (r = writesprite(job, *ts.buf, b.set.sprite)) == spriteresult::failed)
			b.gone.check(fd);
		pthread_mutex_unlock(&b.stdoutlock);
		b.inherited.end();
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
		if (int err = pendingfiles::startthread(workers[started].thread, work, &workers[started])) {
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
		what = n == 0 ? "missing FRAMEWIDTH FRAMEHEIGHT IMAGEFILE..." : "missing IMAGEFILE";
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

// How many threads write: -j, or the default; one for each image at most,
// and one for a dry run, which prints the paths in the list's order.
int jobsfor(const batchsettings &set, int images)
{
	int jobs = set.jobs != 0 ? set.jobs : defaultjobs();
	if (set.list == nullptr && jobs > images)
		jobs = images;
	return set.dryrun ? 1 : jobs;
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
	if (!takeoperands(b.set, operand, operands))
		return 1;
	uniquefd target(-1), listfd(-1);
	if (!opentarget(b, target) || !openlist(b.set, listfd))
		return 2;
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

	if (int jobs = jobsfor(b.set, operands); jobs == 1)
		runhere(b, from);
	else
		runthreads(b, from, jobs);
	progress.finish();
	return b.seen.status();
}
