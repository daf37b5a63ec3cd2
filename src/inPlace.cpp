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

int inplacefile::lock(int fd, const struct stat &st, int dir, const char *name, const char *shown, int slot,
		      bool &stale)
{
	file_.reset(fd);
	st_ = st;
	dir_ = dir;
	name_ = name;
	slot_ = slot;
	stale = false;
	if (int err = takelock(fd, shown))
		return err;
	// Another run may have put a new file at the name meanwhile.
	struct stat now;
	bool found = dir_ >= 0 ? fstatat(dir_, name_, &now, AT_SYMLINK_NOFOLLOW) == 0 : stat(shown, &now) == 0;
	stale = !(found && now.st_dev == st.st_dev && now.st_ino == st.st_ino);
	return 0;
}

int inplacefile::begin()
{
	// Armed only once it is emptied: a sprite that a failed truncate left
	// whole is not this run's to remove.
	pendingfiles::hold held;
	if (ftruncate(file_.get(), 0) != 0)
		return errno;
	pendingfiles::arm(slot_, dir_, name_, file_.get(), st_, true);
	return 0;
}

int inplacefile::commit()
{
	if (slot_ < 0 || !pendingfiles::armed(slot_))
		return file_.close() == 0 ? 0 : errno;
	pendingfiles::hold held;
	// The lock stays with a copy of the descriptor until the close has said
	// whether the sprite is whole, so that a failed one is cleaned up before
	// another run may start on the file.
	if (int err = pendingfiles::closekeepingcopy(slot_, file_))
		return err;
	// The close above wrote the sprite back and said so; closing the copy
	// only lets the lock go, and the sprite is whole whatever it returns.
	pendingfiles::disarmandclose(slot_, file_);
	return 0;
}

int inplacefile::discard() { return pendingfiles::removeandclose(slot_, file_); }
