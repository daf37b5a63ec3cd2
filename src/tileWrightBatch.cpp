// tilewright-batch [OPTION]... FRAMEWIDTH FRAMEHEIGHT IMAGEFILE...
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
#include "frameSize.h"
#include "messages.h"
#include "ownDescriptors.h"
#include "pendingFiles.h"
#include "uniqueFd.h"
#include "writeSprite.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h> // optind
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr int defaultcap = 4; // see defaultjobs()

// The processors this process may run on, at most defaultcap. Four threads
// took 16,000 small sprites on ext4 in 0.56 of the time of one, and sprites
// of a megabyte on tmpfs in 0.4 to 0.55; past four nothing came faster, and
// small sprites on tmpfs, where nothing waits but for the folder's lock,
// came slower with every thread more (README, Performance).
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

class entries;

struct batch {
	batchsettings set;
	tally seen;
	batchprogress *progress = nullptr;
	// On threads, each takes its next entry from the list itself, holding
	// the lock: parsing an entry takes far less than writing its sprite, and
	// no queue between a reader and the workers means no thread sleeps and
	// wakes for each entry (with one, 16,000 small sprites took twice as
	// long on 2 threads as on 1).
	entries *from = nullptr;
	pthread_mutex_t fromlock = PTHREAD_MUTEX_INITIALIZER;
};

// One entry, on whichever thread.
void process(batch &b, const batchentry &e, copybuffers &buf)
{
	spritejob job = e.job();
	spriteresult r = writesprite(job, buf, b.set.sprite);
	if (r == spriteresult::failed)
		b.seen.failed = true;
	if (r == spriteresult::written && b.set.verbose) {
		char name[PATH_MAX + sizeof ".spr"];
		const char *output = job.output != nullptr ? job.output : sprpath(job.image, name);
		if (int err = line(STDOUT_FILENO).quoted(job.image).text(" -> ").quoted(output).send()) {
			if (!b.seen.stdoutfailed.exchange(true))
				line().text(progname).text(": cannot write standard output: ").text(std::strerror(err)).send();
			b.seen.failed = true;
		}
	}
	b.progress->tick();
}

// Where the entries come from: the command line's images, or a list.
class entries {
public:
	entries(std::int32_t width, std::int32_t height, char **images, int n)
		: width_(width), height_(height), images_(images), n_(n)
	{
	}
	explicit entries(batchlist *list) : list_(list) {}

	long long total() { return list_ != nullptr ? list_->count() : n_; }

	// Fills e with the next entry; false at the end.
	bool next(batchentry &e, tally &seen)
	{
		if (list_ != nullptr) {
			for (;;) {
				switch (list_->next(e)) {
				case batchlist::entry:
					return true;
				case batchlist::rejected:
					seen.rejected = true;
					continue;
				case batchlist::failed:
					seen.failed = true;
					return false;
				case batchlist::end:
					return false;
				}
			}
		}
		for (; i_ < n_; ++i_) {
			const char *image = images_[i_];
			std::size_t len = std::strlen(image);
			if (len >= sizeof e.image) {
				fail("cannot open", image, ENAMETOOLONG);
				seen.failed = true;
				continue;
			}
			e.width = width_;
			e.height = height_;
			std::memcpy(e.image, image, len + 1);
			e.output[0] = '\0';
			++i_;
			return true;
		}
		return false;
	}

private:
	batchlist *list_ = nullptr;
	std::int32_t width_ = 0, height_ = 0;
	char **images_ = nullptr;
	int n_ = 0, i_ = 0;
};

struct worker {
	batch *b;
	copybuffers *buf;
	pthread_t thread;
};

// A signal that ends the batch is handled in the main thread, which removes
// every worker's unfinished sprite.
void *work(void *arg)
{
	pendingfiles::blockinthisthread();
	auto &w = *static_cast<worker *>(arg);
	batchentry e;
	for (;;) {
		pthread_mutex_lock(&w.b->fromlock);
		bool got = w.b->from->next(e, w.b->seen);
		pthread_mutex_unlock(&w.b->fromlock);
		if (!got)
			return nullptr;
		process(*w.b, e, *w.buf);
	}
}

// Every entry on this thread, no other started.
void runhere(batch &b, entries &from)
{
	static copybuffers buf; // static: no page of the stack is touched for them
	static batchentry e;
	while (from.next(e, b.seen))
		process(b, e, buf);
}

// The entries on up to jobs threads; this one waits for them.
void runthreads(batch &b, entries &from, int jobs)
{
	static worker workers[maxjobs];
	auto *bufs = static_cast<copybuffers *>(std::aligned_alloc(alignof(copybuffers), jobs * sizeof(copybuffers)));
	if (bufs == nullptr) {
		line().text(progname).text(": cannot start threads: ").text(std::strerror(errno)).text("; going on without").send();
		runhere(b, from);
		return;
	}
	b.from = &from;
	int started = 0;
	for (; started < jobs; ++started) {
		workers[started] = {&b, &bufs[started], {}};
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
	if (b.set.list != nullptr && operands > 0)
		return rejectline("--from takes no FRAMEWIDTH FRAMEHEIGHT IMAGEFILE");
	if (b.set.list == nullptr && b.set.nul)
		return rejectline("--null needs --from=LIST");
	if (b.set.list == nullptr && operands < 3)
		return rejectline(operands == 0 ? "missing FRAMEWIDTH FRAMEHEIGHT IMAGEFILE..." : "missing IMAGEFILE");
	std::int32_t width = 0, height = 0;
	if (b.set.list == nullptr) {
		if (const char *why = framesizeproblem(operand[0], width))
			return rejectline("frame width", operand[0], why);
		if (const char *why = framesizeproblem(operand[1], height))
			return rejectline("frame height", operand[1], why);
	}

	uniquefd listfd(-1);
	if (b.set.list != nullptr && std::strcmp(b.set.list, "-") != 0) {
		listfd.reset(open(b.set.list, O_RDONLY | O_CLOEXEC));
		if (!listfd.ok()) {
			fail("cannot open", b.set.list, errno);
			return 2;
		}
	}
	batchlist list(listfd.ok() ? listfd.get() : STDIN_FILENO, b.set.list != nullptr ? b.set.list : "-", b.set.nul);
	entries from = b.set.list != nullptr ? entries(&list) : entries(width, height, operand + 2, operands - 2);

	// On a terminal, unless a verbose listing goes to one too and is the
	// progress itself.
	bool showprogress = isatty(STDERR_FILENO) && !(b.set.verbose && isatty(STDOUT_FILENO));
	batchprogress progress(showprogress, showprogress ? from.total() : -1);
	b.progress = &progress;

	int jobs = b.set.jobs != 0 ? b.set.jobs : defaultjobs();
	if (b.set.list == nullptr && jobs > operands - 2)
		jobs = operands - 2; // a thread for each image at most
	if (jobs == 1)
		runhere(b, from);
	else
		runthreads(b, from, jobs);
	progress.finish();
	return b.seen.status();
}
