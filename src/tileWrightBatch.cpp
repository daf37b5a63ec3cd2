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
#include "batchProgress.h"
#include "batchQueue.h"
#include "copy.h"
#include "frameSize.h"
#include "messages.h"
#include "pendingFiles.h"
#include "uniqueFd.h"
#include "writeSprite.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr char usagetext[] =
	"Usage: tilewright-batch [OPTION]... FRAMEWIDTH FRAMEHEIGHT IMAGEFILE...\n"
	"  or:  tilewright-batch [OPTION]... --from=LIST\n"
	"Write a sprite for every IMAGEFILE, or for every entry of LIST, as tilewright\n"
	"does: FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE], the output by default\n"
	"IMAGEFILE with \".spr\" appended.\n"
	"\n"
	"  -f, --from=LIST   take the entries from LIST, one a line, fields separated\n"
	"                    by spaces or tabs; - is standard input\n"
	"  -0, --null        LIST's fields each end with a NUL byte, four to an entry,\n"
	"                    an empty fourth one meaning the default output\n"
	"  -j, --jobs=N      write up to N sprites at once (default: the processors\n"
	"                    this process may run on, at most 8)\n"
	"  -u, --update      leave alone a sprite that is up to date: not older than\n"
	"                    its image, with the header asked for and the image's\n"
	"                    length plus 24\n"
	"  -v, --verbose     name each sprite written on standard output\n"
	"      --help        show this help and exit\n"
	"      --version     show the version and exit\n"
	"\n"
	"Exit status: 0 when every sprite is whole, 1 when the command line or an\n"
	"entry of LIST was rejected, 2 when a file could not be read or written.\n";

constexpr char versiontext[] = "tilewright-batch (tilewright) " TILEWRIGHT_VERSION "\n";

constexpr int maxjobs = pendingfiles::slotcount; // one pending sprite each
constexpr int defaultcap = 8; // see the README's figures

enum : int { helpoption = 256, versionoption };

const struct option longoptions[] = {
	{"from", required_argument, nullptr, 'f'}, {"null", no_argument, nullptr, '0'},
	{"jobs", required_argument, nullptr, 'j'}, {"update", no_argument, nullptr, 'u'},
	{"verbose", no_argument, nullptr, 'v'},	   {"help", no_argument, nullptr, helpoption},
	{"version", no_argument, nullptr, versionoption}, {nullptr, 0, nullptr, 0},
};

struct settings {
	const char *list = nullptr;
	bool nul = false;
	int jobs = 0; // 0: the default
	bool verbose = false;
	spriteoptions sprite;
};

int rejectline(const char *what, const char *arg, const char *reason)
{
	line().text(progname).text(": ").text(what).text(" ").quoted(arg).text(" ").text(reason).send();
	return 1;
}

int rejectline(const char *what)
{
	line().text(progname).text(": ").text(what).text(" (see tilewright-batch --help)").send();
	return 1;
}

// The processors this process may run on, at most defaultcap: past that, the
// file system's own locks, not the processors, set the pace.
int defaultjobs()
{
	cpu_set_t set;
	int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
	return n < 1 ? 1 : n > defaultcap ? defaultcap : n;
}

// A batch started with standard input, output or error closed would give
// that number to a list, image or sprite, and a message could land in it.
// Each is filled with /dev/null, open the wrong way round, so that reading
// standard input and writing the other two fail as they would have.
void fillstd()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		int got = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
		if (got != fd && got >= 0)
			close(got);
	}
}

// What the batch has seen, from every thread.
struct tally {
	std::atomic<bool> rejected{false}, failed{false}, stdoutfailed{false};

	int status() const { return rejected ? 1 : failed ? 2 : 0; }
};

struct batch {
	settings set;
	tally seen;
	batchprogress *progress = nullptr;
	batchqueue *queue = nullptr;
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
		if (iofault f = line(STDOUT_FILENO).quoted(job.image).text(" -> ").quoted(output).send()) {
			if (!b.seen.stdoutfailed.exchange(true))
				line().text(progname).text(": cannot write standard output: ").text(std::strerror(f.err)).send();
			b.seen.failed = true;
		}
	}
	b.progress->tick();
}

copybuffers *newbuffers() { return static_cast<copybuffers *>(std::aligned_alloc(4096, sizeof(copybuffers))); }

// A signal that ends the batch is handled in the main thread, which removes
// every worker's unfinished sprite.
void *worker(void *arg)
{
	pendingfiles::blockinthisthread();
	auto &b = *static_cast<batch *>(arg);
	copybuffers *buf = newbuffers();
	batchentry e;
	while (buf != nullptr && b.queue->pop(e))
		process(b, e, *buf);
	std::free(buf);
	return nullptr;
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

// Every entry on this thread, no other started.
void runhere(batch &b, entries &from)
{
	static copybuffers buf; // static: no page of the stack is touched for them
	static batchentry e;
	while (from.next(e, b.seen))
		process(b, e, buf);
}

// The entries on up to jobs threads, this one reading them.
void runthreads(batch &b, entries &from, int jobs)
{
	batchqueue queue(2 * static_cast<std::size_t>(jobs));
	if (!queue.ok()) {
		runhere(b, from);
		return;
	}
	b.queue = &queue;
	pthread_t threads[maxjobs];
	int started = 0;
	for (; started < jobs; ++started) {
		if (int err = pthread_create(&threads[started], nullptr, worker, &b)) {
			if (started == 0) {
				line().text(progname).text(": cannot start a thread: ").text(std::strerror(err)).text("; going on with none").send();
				runhere(b, from);
				return;
			}
			break;
		}
	}
	static batchentry e;
	while (from.next(e, b.seen))
		queue.push(e);
	queue.close();
	for (int i = 0; i < started; ++i)
		pthread_join(threads[i], nullptr);
}

// Parses the options into set; returns -1 to go on, or the exit status.
int parseoptions(int argc, char **argv, settings &set)
{
	opterr = 0;
	for (;;) {
		int c = getopt_long(argc, argv, ":f:0j:uv", longoptions, nullptr);
		switch (c) {
		case -1:
			return -1;
		case 'f':
			set.list = optarg;
			break;
		case '0':
			set.nul = true;
			break;
		case 'j': {
			char *end;
			errno = 0;
			long n = std::strtol(optarg, &end, 10);
			if (!isdigitstr(optarg) || *optarg == '\0' || errno != 0 || n < 1)
				return rejectline("number of jobs", optarg, "is not a positive number");
			set.jobs = n > maxjobs ? maxjobs : static_cast<int>(n);
			break;
		}
		case 'u':
			set.sprite.update = true;
			break;
		case 'v':
			set.verbose = true;
			break;
		case helpoption:
			writeall(STDOUT_FILENO, usagetext, sizeof usagetext - 1);
			return 0;
		case versionoption:
			writeall(STDOUT_FILENO, versiontext, sizeof versiontext - 1);
			return 0;
		case ':':
			return rejectline("option", argv[optind - 1], "needs a value");
		default: {
			char shortname[] = {'-', static_cast<char>(optopt), '\0'};
			return rejectline("unknown option", optopt != 0 ? shortname : argv[optind - 1], "(see tilewright-batch --help)");
		}
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	progname = "tilewright-batch";
	fillstd();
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
		if (!listfd.ok())
			return fail("cannot open", b.set.list, errno);
	}
	batchlist list(listfd.ok() ? listfd.get() : STDIN_FILENO, b.set.list != nullptr ? b.set.list : "-", b.set.nul);
	entries from = b.set.list != nullptr ? entries(&list) : entries(width, height, operand + 2, operands - 2);

	// On a terminal, unless a verbose listing goes to one too and is the
	// progress itself.
	bool showprogress = isatty(STDERR_FILENO) && !(b.set.verbose && isatty(STDOUT_FILENO));
	batchprogress progress(showprogress, showprogress ? from.total() : -1);
	b.progress = &progress;

	int jobs = b.set.jobs != 0 ? b.set.jobs : defaultjobs();
	if (jobs == 1)
		runhere(b, from);
	else
		runthreads(b, from, jobs);
	progress.finish();
	return b.seen.status();
}
