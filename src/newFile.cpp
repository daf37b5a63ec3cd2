#include "newFile.h"

#include "hiddenName.h"
#include "keepAttributes.h"
#include "pendingFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

newfile::made newfile::create(int dir, const char *name, int slot, const struct stat *old, int oldfd, int &err)
{
	// Held, so that no signal comes between the file's creation and the
	// handler knowing of it.
	{
		pendingfiles::hold held;
		mode_t mode = old != nullptr ? 0600 : 0666;
		for (unsigned attempt = 0; !file_.ok(); ++attempt) {
			hiddenname(name_, name, attempt);
			file_.reset(openat(dir, name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
					   mode));
			if (!file_.ok() && (errno != EEXIST || attempt == 99)) {
				err = errno;
				return failed;
			}
		}
		struct stat st;
		if (fstat(file_.get(), &st) != 0) {
			err = errno;
			unlinkat(dir, name_, 0);
			file_.reset(-1);
			return failed;
		}
		pendingfiles::arm(slot, dir, name_, file_.get(), st, false);
		dir_ = dir;
		target_ = name;
		slot_ = slot;
		if (old == nullptr)
			return created;
		mode_ = old->st_mode & 07777;
		setmode_ = true;
		err = keepattributes(oldfd, *old, file_.get(), st);
	}
	if (err == 0)
		return created;
	discard();
	return cannotkeep;
}

int newfile::commit()
{
	// After the last write, which would clear set-user-ID and set-group-ID.
	if (setmode_ && fchmod(file_.get(), mode_) != 0)
		return errno;
	// Held, so that a signal that comes now cannot remove a sprite that is
	// whole; it ends the run once the sprite is in place.
	pendingfiles::hold held;
	// A copy of the descriptor stays until the rename has happened, so that
	// a new file that can be neither renamed nor removed is still emptied.
	if (int err = pendingfiles::closekeepingcopy(slot_, file_))
		return err;
	if (renameat(dir_, name_, dir_, target_) != 0)
		return errno;
	pendingfiles::disarmandclose(slot_, file_);
	return 0;
}

int newfile::discard() { return pendingfiles::removeandclose(slot_, file_); }
