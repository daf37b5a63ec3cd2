#include "outputFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The signals that end a run from outside: a terminal's Ctrl-C, Ctrl-\ and
// hang-up, a build system's SIGTERM, a reader that went away, a CPU limit.
constexpr int caught[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXCPU};
sigset_t caughtset;

// What the signal handler removes: the sprite's path, worked out before it is
// armed, and the file's identity, so that nothing else at that path goes.
char resolved[PATH_MAX];
const char *where = nullptr;
dev_t wheredev;
ino_t whereino;
volatile sig_atomic_t armed = 0;

bool samefile(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Unlinks the sprite if the path still leads to the file this run wrote.
// Async-signal-safe: the handler calls it too.
int removesprite()
{
	struct stat st;
	if (lstat(where, &st) != 0)
		return errno == ENOENT ? 0 : errno;
	if (!S_ISREG(st.st_mode) || st.st_dev != wheredev || st.st_ino != whereino)
		return 0;
	return unlink(where) == 0 ? 0 : errno;
}

void onsignal(int sig)
{
	if (armed)
		removesprite();
	// Ends the run by the same signal, so that the caller sees it: the signal
	// stays blocked until the handler returns, and then kills.
	signal(sig, SIG_DFL);
	raise(sig);
}

// Signals the caller ignored stay ignored, as nohup and background jobs
// expect. Past a file-size limit a write fails with EFBIG, which is reported
// and cleaned up, rather than SIGXFSZ killing the run mid-sprite.
void catchsignals()
{
	struct sigaction sa = {};
	sa.sa_handler = onsignal;
	sigemptyset(&caughtset);
	for (int s : caught)
		sigaddset(&caughtset, s);
	sa.sa_mask = caughtset; // one handler at a time
	for (int s : caught) {
		struct sigaction old;
		if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
			sigaction(s, &sa, nullptr);
	}
	signal(SIGXFSZ, SIG_IGN);
}

// Holds the caught signals back while the handler's state and the file on
// disk disagree, and lets them through again.
class holdsignals {
public:
	holdsignals() { sigprocmask(SIG_BLOCK, &caughtset, &saved_); }
	~holdsignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
	holdsignals(const holdsignals &) = delete;
	holdsignals &operator=(const holdsignals &) = delete;

private:
	sigset_t saved_;
};

void arm(const char *path, const struct stat &st)
{
	where = path;
	wheredev = st.st_dev;
	whereino = st.st_ino;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	armed = 1;
}

// Where the regular file st, opened through path, can be unlinked: path
// itself, or where its symbolic links lead.
const char *locate(const char *path, const struct stat &st)
{
	struct stat ls;
	if (lstat(path, &ls) == 0 && samefile(ls, st))
		return path;
	if (realpath(path, resolved) == nullptr || lstat(resolved, &ls) != 0)
		return nullptr;
	if (!samefile(ls, st)) {
		errno = ESTALE; // the path no longer leads to the file opened
		return nullptr;
	}
	return resolved;
}

} // namespace

int outputfile::open(const char *path)
{
	catchsignals();
	if (int err = create(path, O_EXCL); err != EEXIST)
		return err;
	// An existing file is opened as it is, and emptied only in begin().
	// Opening a FIFO waits for its reader with the signals let through, as
	// nothing has been touched yet.
	int fd = ::open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0 && errno == ENOENT)
		return create(path, O_TRUNC); // a symbolic link to a file not there yet
	if (fd < 0)
		return errno;
	fd_.reset(fd);
	if (fstat(fd, &st_) != 0)
		return errno;
	if (S_ISREG(st_.st_mode) && (where = locate(path, st_)) == nullptr)
		return errno;
	return 0;
}

// Makes the file with the signals held, so that none comes between its
// creation and the handler knowing of it.
int outputfile::create(const char *path, int flag)
{
	holdsignals held;
	int fd = ::open(path, O_WRONLY | O_CREAT | flag | O_CLOEXEC, 0666);
	if (fd < 0)
		return errno;
	fd_.reset(fd);
	// With O_EXCL the path is the new file itself, never a link to it.
	const char *at = flag == O_EXCL ? path : realpath(path, resolved);
	int err = (at == nullptr || fstat(fd, &st_) != 0) ? errno : 0;
	if (err == 0)
		arm(at, st_);
	else if (at != nullptr)
		unlink(at);
	return err;
}

int outputfile::begin()
{
	if (armed || !S_ISREG(st_.st_mode))
		return 0; // made by this run and still empty, or not a file to empty
	arm(where, st_);
	return ftruncate(fd_.get(), 0) == 0 ? 0 : errno;
}

int outputfile::commit()
{
	if (!armed)
		return fd_.close() == 0 ? 0 : errno;
	// Held, so that a signal during the close cannot remove a sprite whose
	// close succeeded; it ends the run once the sprite is safe.
	holdsignals held;
	if (fd_.close() != 0)
		return errno;
	armed = 0;
	return 0;
}

int outputfile::discard()
{
	if (!armed)
		return 0;
	int err = removesprite();
	armed = 0;
	return err;
}
