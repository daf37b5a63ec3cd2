#include "inPlace.h"

#include "messages.h"
#include "pendingFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace {

// Takes the lock, waiting where another program holds it, and says so
// first: a reader that holds a shared lock for ever would otherwise keep the
// run waiting without a word.
int takelock(int fd, const char *shown)
{
	if (flock(fd, LOCK_EX | LOCK_NB) == 0)
		return 0;
	if (errno != EWOULDBLOCK && errno != EINTR)
		return errno;
	if (errno == EWOULDBLOCK)
		line().text(progname).text(": waiting for another program's lock on ").quoted(shown).send();
	while (flock(fd, LOCK_EX) != 0)
		if (errno != EINTR)
			return errno;
	return 0;
}

} // namespace

int inplacefile::lock(int fd, const struct stat &st, int dir, const char *name, const char *shown, bool &stale)
{
	file_.adopt(fd);
	st_ = st;
	dir_ = dir;
	name_ = name;
	stale = false;
	if (int err = file_.reserve())
		return err;
	if (int err = takelock(fd, shown))
		return err;
	// Another run may have put a new file at the name meanwhile.
	struct stat now;
	bool found = dir_ != -1 ? fstatat(dir_, name_, &now, AT_SYMLINK_NOFOLLOW) == 0 : fstatat(AT_FDCWD, shown, &now, 0) == 0;
	stale = !(found && now.st_dev == st.st_dev && now.st_ino == st.st_ino);
	return 0;
}

int inplacefile::begin()
{
	// Armed before it is emptied, so that a signal while the truncate waits
	// on a file system that stopped answering still takes the name away:
	// the handler may then remove an old sprite still whole, and leaves none
	// in part. A sprite that a failed truncate left whole is not this run's
	// to remove: it is disarmed, and left as it was.
	{
		pendingfiles::hold held;
		file_.arm(held, dir_, name_, st_, true); // reserved by lock(): cannot fail
	}
	if (ftruncate(file_.fd(), 0) != 0) {
		int err = errno;
		file_.disarm();
		return err;
	}
	return 0;
}

int inplacefile::commit()
{
	// The lock stays with a copy of the descriptor until the close has said
	// whether the sprite is whole, so that a failed one is cleaned up before
	// another run may start on the file. The close, which on NFS or FUSE
	// writes the sprite back and may wait on a server that stopped
	// answering, is in no section: a signal meanwhile removes the sprite,
	// which no close has yet said is whole.
	if (int err = file_.closekeepingcopy())
		return err;
	// The close above wrote the sprite back and said so; closing the copy
	// only lets the lock go, and the sprite is whole whatever it returns.
	file_.keep();
	return 0;
}

int inplacefile::discard() { return file_.discard(); }
