#include "pendingFiles.h"

#include "hiddenName.h"
#include "renameNoReplace.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pendingfiles {
namespace {

enum state : int { freeslot = 0, taken, armedslot };

// All zero to start with, so that the table costs the binary and a run's
// memory nothing until a slot is used: arm() fills in every field.
struct slot {
	std::atomic<int> state; // freeslot, 0
	int dir;                // AT_FDCWD: the working folder; -1: the file has no name the run may remove
	char name[NAME_MAX + 1];
	int fd; // the open file, emptied where it cannot be removed; -1 for none
	dev_t dev;
	ino_t ino;
	bool inplace;              // an existing sprite: emptied first, for its other names
	char aside[NAME_MAX + 1]; // in place, the run's own name it moves to before it goes
};
slot slots[slotcount];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
	      "the handler reads them");

// The handshake between sections and the handler: a section counts itself
// in, then looks at ending; the handler sets ending, then waits for the
// count to drop to 0. Both in sequentially consistent order, so that a
// section the handler did not wait for sees ending and stops. Holds and
// writes are counted apart: the handler waits for every hold, but for
// writes only so long (writewait).
std::atomic<unsigned> sections{0}, writes{0};
std::atomic<bool> ending{false};

// How long, in milliseconds, the handler waits for the sections and writes
// under way, and then for its clean-up. A call to a file system that
// stopped answering (a hard NFS mount whose server is gone, a FUSE server
// that hangs) may never return, in a worker or in the clean-up itself, and
// the run would then never end on the signal. So the handler waits for the
// run's sections and writes so long, and no longer; and it removes the files
// in a process of its own, waited for so long, and then killed, so that
// whatever the file system does, the run ends by its signal within about
// twice this (tilewright(1), SIGNALS, says what that leaves).
constexpr int waitlimit = 2000;

// Set by blockinthisthread(): the handler never runs on this thread.
thread_local bool blockedforlife = false;
// How many holds the calling thread is in.
thread_local unsigned depth = 0;
// A signal that came while the thread where the handler runs was in a
// section, which the handler would wait for for ever: it is taken up once
// the section ends. So no section changes a signal mask, two system calls
// each, and a replaced sprite's one is a tenth of its calls past the file
// system's floor.
volatile sig_atomic_t deferred = 0;

// Counts a section in count, or, where the handler has begun, never
// returns.
void enter(std::atomic<unsigned> &count)
{
	count.fetch_add(1);
	if (ending.load()) {
		// The handler is removing the run's files and ends the process.
		count.fetch_sub(1);
		for (;;) {
			struct timespec forever = {3600, 0};
			nanosleep(&forever, nullptr);
		}
	}
}

void leave(std::atomic<unsigned> &count) { count.fetch_sub(1); }

sigset_t caughtset;
std::atomic<bool> installed{false};
std::atomic<void (*)()> endhook{nullptr};

// True when name, in the slot's folder, is the slot's file.
bool isfileat(const slot &s, const char *name)
{
	struct stat st;
	return fstatat(s.dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s.dev && st.st_ino == s.ino;
}

// Unlinks the slot's file by its name, if that name still leads to it. A
// sprite rewritten in place goes by the user's name, where another program
// may put a file of its own between the check and the removal: so it moves to
// a name of the run's own first and is checked again there, where nothing
// else comes, and a file that is not this run's goes back. Returns whether
// the file went; where it did not, err is the reason, or stays 0 when the
// name leads elsewhere.
bool unlinkfile(slot &s, int &err)
{
	if (s.dir == -1 || !isfileat(s, s.name))
		return false;
	const char *name = s.name;
	if (s.inplace) {
		if ((err = renamenoreplace(s.dir, s.name, s.aside)) != 0)
			return false;
		name = s.aside;
	}
	if (isfileat(s, name)) {
		if (unlinkat(s.dir, name, 0) == 0)
			return true;
		err = errno;
	}
	if (name == s.aside)
		renamenoreplace(s.dir, s.aside, s.name);
	return false;
}

// Removes the slot's file, its name first, so that a file system that stops
// answering holds the removal up before the file is touched, never after it
// was emptied with its name still showing it. Then a sprite rewritten in
// place is emptied for its other hard links, and so is any file that
// stayed, so that no name shows part of a sprite; but not, in the handler
// (byhandler), a new file that stayed, since a worker may be renaming that
// one into place at this moment, whole. Returns 0, or the reason the file is
// still there. Async-signal-safe.
int removefile(slot &s, bool byhandler)
{
	int err = 0;
	bool gone = unlinkfile(s, err);
	if (!s.inplace && (gone || byhandler))
		return gone ? 0 : err;
	// A file closed already, at a hidden name that stayed, is opened again
	// by that name to be emptied, where it is still the file.
	int fd = s.fd;
	if (fd < 0 && !gone && s.dir != -1 && isfileat(s, s.name))
		fd = openat(s.dir, s.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	struct stat st;
	bool same = fd >= 0 && (fd == s.fd || (fstat(fd, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino));
	if (same && ftruncate(fd, 0) != 0 && !gone && err == 0)
		err = errno;
	if (fd >= 0 && fd != s.fd)
		close(fd);
	return gone ? 0 : err;
}

// Every armed file, removed.
void removeall()
{
	for (slot &s : slots)
		if (s.state.load() == armedslot)
			removefile(s, true);
}

// Waits until done() or the wait limit, whichever comes first.
template <typename Done> void waitfor(Done done)
{
	struct timespec pause = {0, 1000000};
	for (int waited = 0; !done() && waited < waitlimit; ++waited)
		nanosleep(&pause, nullptr);
}

void onsignal(int sig)
{
	if (depth > 0 && !blockedforlife) {
		if (deferred == 0)
			deferred = sig;
		return; // the call it cut short goes on (SA_RESTART)
	}
	ending.store(true);
	waitfor([] { return sections.load() == 0 && writes.load() == 0; });
	// The clean-up in a process of its own, which the run can stop waiting
	// for: it shares every descriptor and lock, and runs with the signals
	// still blocked. Where none can be made, here.
	pid_t cleanup = _Fork();
	if (cleanup == 0) {
		removeall();
		_exit(0);
	}
	if (cleanup < 0) {
		removeall();
	} else {
		waitfor([cleanup] { return waitpid(cleanup, nullptr, WNOHANG) == cleanup; });
		kill(cleanup, SIGKILL); // held on a file system that stopped answering: left there
	}
	if (void (*fn)() = endhook.load())
		fn();
	// Ends the run by the same signal, so that the caller sees it: the signal
	// stays blocked until the handler returns, and then kills.
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigaction(sig, &dfl, nullptr);
	raise(sig);
}

} // namespace

void install()
{
	// Looked at before it is set: every sprite asks, and a write to it on
	// every thread would move its cache line between them for each.
	if (installed.load(std::memory_order_relaxed) || installed.exchange(true))
		return;
	static constexpr int named[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,   SIGUSR1,
					SIGUSR2,   SIGVTALRM, SIGPROF, SIGIO,   SIGPWR, SIGSTKFLT, SIGXCPU};
	int caught[sizeof named / sizeof named[0] + 64], n = 0;
	for (int s : named)
		caught[n++] = s;
	for (int s = SIGRTMIN; s <= SIGRTMAX && n < static_cast<int>(sizeof caught / sizeof caught[0]); ++s)
		caught[n++] = s;
	sigemptyset(&caughtset);
	for (int i = 0; i < n; ++i)
		sigaddset(&caughtset, caught[i]);
	struct sigaction sa = {};
	sa.sa_handler = onsignal;
	sa.sa_mask = caughtset; // one handler at a time
	// A handler that returns, only ever for a signal put off until a
	// section ends, lets the section's call go on as if nothing came.
	sa.sa_flags = SA_RESTART;
	// One call per signal: each is caught, and one that the caller ignored
	// goes back to being ignored, which nohup and background jobs expect.
	// Held meanwhile, so that an ignored signal that comes in between is
	// dropped as it would have been.
	sigset_t saved;
	pthread_sigmask(SIG_BLOCK, &caughtset, &saved);
	for (int i = 0; i < n; ++i) {
		struct sigaction old;
		if (sigaction(caught[i], &sa, &old) == 0 && old.sa_handler == SIG_IGN)
			sigaction(caught[i], &old, nullptr);
	}
	pthread_sigmask(SIG_SETMASK, &saved, nullptr);
	struct sigaction ign = {};
	ign.sa_handler = SIG_IGN;
	sigaction(SIGXFSZ, &ign, nullptr);
}

void atend(void (*fn)()) { endhook.store(fn); }

void blockinthisthread()
{
	pthread_sigmask(SIG_BLOCK, &caughtset, nullptr);
	blockedforlife = true;
}

void blockcaught(sigset_t &saved) { pthread_sigmask(SIG_BLOCK, &caughtset, &saved); }

hold::hold()
{
	++depth;
	std::atomic_signal_fence(std::memory_order_seq_cst); // before the section's first call
	enter(sections);
}

hold::~hold()
{
	leave(sections);
	std::atomic_signal_fence(std::memory_order_seq_cst); // after its last
	if (--depth == 0 && !blockedforlife && deferred != 0) {
		// As the handler runs: the caught signals held back meanwhile,
		// and let through once it is done, when the signal, at its
		// default action again, ends the run.
		sigset_t saved;
		pthread_sigmask(SIG_BLOCK, &caughtset, &saved);
		onsignal(deferred);
		pthread_sigmask(SIG_SETMASK, &saved, nullptr);
	}
}

writing::writing() : counted_(blockedforlife)
{
	if (counted_)
		enter(writes);
}

writing::~writing()
{
	if (counted_)
		leave(writes);
}

namespace {

// A section for a call that changes an armed file, where its caller holds
// none; within the caller's, nothing more is needed.
class heldifneeded {
public:
	explicit heldifneeded(bool armed)
	{
		if (armed && depth == 0)
			held_.emplace();
	}

private:
	std::optional<hold> held_;
};

} // namespace

int pendingfile::reserve()
{
	// From the slot this thread took last: threads that all began at the
	// first one took turns at the same few cache lines for every sprite.
	static thread_local int last = 0;
	for (int k = 0; slot_ < 0 && k < slotcount; ++k) {
		int i = (last + k) % slotcount, expected = freeslot;
		if (slots[i].state.compare_exchange_strong(expected, taken))
			slot_ = last = i;
	}
	return slot_ >= 0 ? 0 : EMFILE;
}

int pendingfile::arm(const hold &, int dir, const char *name, const struct stat &st, bool inplace)
{
	if (int err = reserve())
		return err;
	slot &s = slots[slot_];
	s.dir = dir;
	std::strcpy(s.name, name); // fortified: checked against the buffer's size at run time
	s.fd = file_.get();
	s.dev = st.st_dev;
	s.ino = st.st_ino;
	s.inplace = inplace;
	if (inplace)
		hiddenname(s.aside, name, 0);
	s.state.store(armedslot);
	return 0;
}

bool pendingfile::armed() const noexcept { return slot_ >= 0 && slots[slot_].state.load() == armedslot; }

void pendingfile::disarm()
{
	heldifneeded held(armed());
	if (slot_ >= 0)
		slots[slot_].state.store(freeslot);
	slot_ = -1;
}

int pendingfile::closekeepingcopy()
{
	uniquefd keep(fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
	if (!keep.ok())
		return errno;
	// The handler empties the file through the copy from here on, so the
	// close itself, which on NFS writes the file back and may wait on a
	// server that stopped answering, is in no section of its own.
	if (slot_ >= 0) {
		heldifneeded held(armed());
		slots[slot_].fd = keep.get();
	}
	int err = file_.close() == 0 ? 0 : errno;
	file_.reset(keep.release());
	return err;
}

int pendingfile::closefile()
{
	if (slot_ >= 0) {
		heldifneeded held(armed());
		slots[slot_].fd = -1;
	}
	return file_.close();
}

void pendingfile::keep()
{
	heldifneeded held(armed());
	if (slot_ >= 0)
		slots[slot_].state.store(freeslot);
	slot_ = -1;
	file_.reset(-1);
}

int pendingfile::discard()
{
	int err = 0;
	if (slot_ >= 0) {
		heldifneeded held(armed());
		slot &s = slots[slot_];
		if (s.state.load() == armedslot)
			err = removefile(s, false);
		s.state.store(freeslot);
		slot_ = -1;
	}
	file_.reset(-1);
	return err;
}

} // namespace pendingfiles
