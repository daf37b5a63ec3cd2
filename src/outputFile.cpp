#include "outputFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The signals that end a run from outside: a terminal's Ctrl-C, Ctrl-\ and
// hang-up, a build system's SIGTERM, a reader that went away, a CPU limit.
constexpr int caught[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXCPU};
sigset_t caughtset;

// What the clean-up removes, in plain values that the signal handler can
// read: the file, by its folder's descriptor, its name there and its
// identity, so that nothing else that comes to have that name goes.
struct pendingfile {
	int dir = -1; // -1: the file has no name the run may remove
	char name[NAME_MAX + 1] = {};
	int fd = -1; // the open file, emptied where it cannot be removed
	dev_t dev = 0;
	ino_t ino = 0;
	bool inplace = false; // an existing sprite: emptied first, for its other names
	char aside[NAME_MAX + 1] = {}; // in place, the run's own name it is moved to before it goes
	volatile sig_atomic_t armed = 0;
};
pendingfile pending;

constexpr int retry = -2; // the output changed while it was opened: look again
constexpr int maxtries = 10;

bool samefile(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when st is the image: a regular file that writing would destroy, or
// a FIFO or pipe that the run would read back from for ever. A device such as
// /dev/null may be both.
bool isimage(const struct stat &st, const struct stat &image)
{
	return (S_ISREG(image.st_mode) || S_ISFIFO(image.st_mode)) && samefile(st, image);
}

// True when name, in the pending file's folder, is that file.
bool ispendingat(const char *name)
{
	struct stat st;
	return fstatat(pending.dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == pending.dev &&
	       st.st_ino == pending.ino;
}

// Renames from to to in the pending file's folder, not over a file at to
// where the file system can refuse that.
int renamepending(const char *from, const char *to)
{
	if (renameat2(pending.dir, from, pending.dir, to, RENAME_NOREPLACE) == 0)
		return 0;
	return errno == EINVAL ? renameat(pending.dir, from, pending.dir, to) : -1;
}

// Unlinks the pending file by its name, if that name still leads to it.
// A sprite rewritten in place goes by the user's name, where another program
// may put a file of its own between the check and the removal: so it moves to
// a name of the run's own first and is checked again there, where nothing
// else comes, and a file that is not this run's goes back. Returns whether
// the file went; where it did not, err is the reason, or stays 0 when the name
// leads elsewhere.
bool unlinkpending(int &err)
{
	if (pending.dir < 0 || !ispendingat(pending.name))
		return false;
	const char *name = pending.name;
	if (pending.inplace) {
		if (renamepending(pending.name, pending.aside) != 0) {
			err = errno;
			return false;
		}
		name = pending.aside;
	}
	if (ispendingat(name)) {
		if (unlinkat(pending.dir, name, 0) == 0)
			return true;
		err = errno;
	}
	if (name == pending.aside)
		renamepending(pending.aside, pending.name);
	return false;
}

// Removes the pending file; where it stays, it is emptied, so that no name
// shows part of a sprite. A sprite rewritten in place is emptied first, for
// its other names. Returns 0, or the reason the file is still there.
// Async-signal-safe: the handler calls it too.
int removepending()
{
	bool empty = pending.inplace && pending.fd >= 0 && ftruncate(pending.fd, 0) == 0;
	int err = 0;
	if (unlinkpending(err))
		return 0;
	if (!empty && pending.fd >= 0 && ftruncate(pending.fd, 0) != 0 && err == 0)
		err = errno;
	return err;
}

void onsignal(int sig)
{
	if (pending.armed)
		removepending();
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

// Holds the caught signals back while the handler's state and the files on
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

// Call with the signals held.
void arm(int dir, const char *name, int fd, const struct stat &st, bool inplace)
{
	pending.dir = dir;
	std::strcpy(pending.name, name); // fortified: checked against the buffer's size at run time
	pending.fd = fd;
	pending.dev = st.st_dev;
	pending.ino = st.st_ino;
	pending.inplace = inplace;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	pending.armed = 1;
}

// ".NAME.tilewright-XXXXXXXX": hidden, so that globs skip it, and not ending
// in the sprite's own extension, so that build rules and watchers do too.
void tempname(char (&buf)[NAME_MAX + 1], const char *name, unsigned attempt)
{
	static constexpr char prefix[] = ".", suffix[] = ".tilewright-", hex[] = "0123456789abcdef";
	constexpr std::size_t room = NAME_MAX - (sizeof prefix - 1) - (sizeof suffix - 1) - 8;
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	auto x = static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) * 2654435761u) ^
		 (attempt * 40503u);
	std::size_t n = std::strlen(name);
	char *p = copyname(buf, prefix, sizeof prefix - 1);
	p = copyname(p, name, n < room ? n : room);
	p = copyname(p, suffix, sizeof suffix - 1);
	for (int i = 0; i < 8; ++i, x >>= 4)
		*p++ = hex[x & 0xf];
	*p = '\0';
}

// True unless the file certainly has no extended attribute, ACLs included,
// that a new file would lack.
bool hasxattrs(int fd)
{
	ssize_t n = flistxattr(fd, nullptr, 0);
	return n > 0 || (n < 0 && errno != ENOTSUP);
}

// Gives the new file fd, which fstat says is st, the owner, group and
// permission bits of old. Fails with EPERM where the run may not.
int keepowner(int fd, const struct stat &st, const struct stat &old)
{
	uid_t uid = old.st_uid == st.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
	gid_t gid = old.st_gid == st.st_gid ? static_cast<gid_t>(-1) : old.st_gid;
	if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && fchown(fd, uid, gid) != 0)
		return errno;
	// After fchown, which clears the set-user-ID and set-group-ID bits.
	if ((old.st_mode & 07777) != (st.st_mode & 07777) && fchmod(fd, old.st_mode & 07777) != 0)
		return errno;
	return 0;
}

} // namespace

int outputfile::open(const char *path, const struct stat &image)
{
	catchsignals();
	for (int tries = 0; tries < maxtries; ++tries) {
		if (int err = resolve(path, where_))
			return err;
		int err;
		if (!where_.pinned)
			err = openunpinned(path, image);
		else if (!where_.exists)
			err = createtemp(nullptr);
		else if (isimage(where_.st, image))
			err = sameasimage; // not even opened
		else
			err = openexisting(path, image);
		if (err != retry)
			return err;
	}
	return keptchanging;
}

int outputfile::openexisting(const char *path, const struct stat &image)
{
	// Opened for writing whichever way it is then written, so that a sprite
	// the user may not write is refused, as cp would. Opening a FIFO waits
	// for its reader, with the signals let through: nothing is touched yet.
	uniquefd old(openat(where_.dir.get(), where_.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
	if (!old.ok())
		return errno == ELOOP || errno == ENOENT ? retry : errno; // replaced since it was looked up
	struct stat st;
	if (fstat(old.get(), &st) != 0)
		return errno;
	if (isimage(st, image))
		return sameasimage;
	if (S_ISREG(st.st_mode) && st.st_nlink == 1 && !hasxattrs(old.get())) {
		int err = createtemp(&st);
		if (err != EACCES && err != EPERM)
			return err;
		// The folder, or the old sprite's owner, will not have a new file.
	}
	st_ = st;
	file_.reset(old.release());
	return S_ISREG(st.st_mode) ? lockinplace(path) : 0; // FIFOs and devices go unlocked
}

int outputfile::openunpinned(const char *path, const struct stat &image)
{
	// Followed by the kernel, and never created: a link under /proc names a
	// file that is already open, or nothing.
	file_.reset(::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC));
	if (!file_.ok() || fstat(file_.get(), &st_) != 0)
		return errno;
	if (isimage(st_, image))
		return sameasimage;
	return S_ISREG(st_.st_mode) ? lockinplace(path) : 0;
}

// Waits for runs that write the same file, then checks that path still leads
// to it: another run may have put a new file there meanwhile.
int outputfile::lockinplace(const char *path)
{
	while (flock(file_.get(), LOCK_EX) != 0)
		if (errno != EINTR)
			return errno;
	struct stat now;
	bool same = where_.pinned ? fstatat(where_.dir.get(), where_.name, &now, AT_SYMLINK_NOFOLLOW) == 0
				  : stat(path, &now) == 0;
	return same && samefile(now, st_) ? 0 : retry;
}

// Creates the new file beside the output, with the signals held, so that none
// comes between its creation and the handler knowing of it. old is the sprite
// it is to replace, whose owner and permission bits it takes; nullptr for a
// new sprite, which gets 0666 less the umask.
int outputfile::createtemp(const struct stat *old)
{
	holdsignals held;
	char name[NAME_MAX + 1];
	uniquefd fd(-1);
	for (unsigned attempt = 0; !fd.ok(); ++attempt) {
		tempname(name, where_.name, attempt);
		fd.reset(openat(where_.dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
				0666));
		if (!fd.ok() && (errno != EEXIST || attempt == 99))
			return errno;
	}
	struct stat st;
	if (fstat(fd.get(), &st) != 0) {
		int err = errno;
		unlinkat(where_.dir.get(), name, 0);
		return err;
	}
	arm(where_.dir.get(), name, fd.get(), st, false);
	file_.reset(fd.release());
	st_ = st;
	replacing_ = true;
	if (old != nullptr) {
		if (int err = keepowner(file_.get(), st, *old)) {
			discard();
			return err;
		}
	}
	return 0;
}

int outputfile::begin()
{
	if (replacing_ || !S_ISREG(st_.st_mode))
		return 0; // a new file, still empty, or not a file to empty
	holdsignals held;
	tempname(pending.aside, where_.name, 0);
	arm(where_.pinned ? where_.dir.get() : -1, where_.name, file_.get(), st_, true);
	return ftruncate(file_.get(), 0) == 0 ? 0 : errno;
}

int outputfile::commit()
{
	if (!pending.armed)
		return file_.close() == 0 ? 0 : errno; // a FIFO or a device
	// Held, so that a signal that comes now cannot remove a sprite that is
	// whole; it ends the run once the sprite is in place.
	holdsignals held;
	if (replacing_) {
		int err = file_.close() == 0 ? 0 : errno;
		pending.fd = -1;
		if (err != 0)
			return err;
		if (renameat(where_.dir.get(), pending.name, where_.dir.get(), where_.name) != 0)
			return errno;
	} else {
		// The lock stays with a copy of the descriptor until the close has
		// said whether the sprite is whole, so that a failed one is cleaned
		// up before another run may start on the file.
		uniquefd keep(dup(file_.get()));
		if (!keep.ok())
			return errno;
		int err = file_.close() == 0 ? 0 : errno;
		file_.reset(keep.release());
		pending.fd = file_.get();
		if (err != 0)
			return err;
		pending.armed = 0;
		// The close above wrote the sprite back and said so; closing the
		// copy only lets the lock go, and the sprite is whole whatever it
		// returns.
		file_.reset(-1);
		return 0;
	}
	pending.armed = 0;
	return 0;
}

int outputfile::discard()
{
	if (!pending.armed)
		return 0;
	int err = removepending();
	pending.armed = 0;
	pending.fd = -1;
	replacing_ = false;
	file_.reset(-1);
	return err;
}

const char *outputfile::pendingpath(const char *output, char (&buf)[PATH_MAX]) const
{
	if (!replacing_)
		return output;
	// Beside the output, in the folder its path names, unless a link led
	// elsewhere: then the file's own name is all there is to show.
	std::size_t n = 0;
	for (std::size_t i = 0; !where_.followed && output[i] != '\0'; ++i)
		if (output[i] == '/')
			n = i + 1;
	std::size_t len = std::strlen(pending.name);
	if (n + len >= sizeof buf)
		return pending.name;
	*copyname(copyname(buf, output, n), pending.name, len) = '\0';
	return buf;
}
