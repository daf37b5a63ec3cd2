#include "outputFile.h"

#include "messages.h"
#include "ownDescriptors.h"
#include "pendingFiles.h"
#include "stickyFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U // Linux 5.8; older headers lack the name
#endif

namespace {

// What statx says of the file open on fd: its mount's id (0 where the
// kernel does not say: before Linux 5.8, and under some emulators), its
// device, and whether it is append-only or immutable.
struct place {
	unsigned long long mount = 0;
	unsigned long long device = 0;
	bool sealed = false;
};

place placeof(int fd)
{
	struct statx sx;
	place p;
	if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0)
		return p;
	if (sx.stx_mask & STATX_MNT_ID)
		p.mount = sx.stx_mnt_id;
	p.device = (static_cast<unsigned long long>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
	p.sealed = (sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
	return p;
}

// Whether a file in folder is on another mount than the folder: a mount
// point, over which no rename can go. Where the kernel gives no mount ids,
// only a file of another file system is known to be one.
bool mountpoint(const place &folder, const place &file)
{
	if (folder.mount != 0 && file.mount != 0)
		return folder.mount != file.mount;
	return folder.device != file.device;
}

// A device number as statx gives it, for place.
unsigned long long devicenumber(dev_t dev) { return (static_cast<unsigned long long>(major(dev)) << 32) | minor(dev); }

// Whether a regular file that fstat says is st can be replaced by a rename in
// its folder losing nothing: it has no other link, and is not a mount point,
// over which no rename can go, in a folder that is neither append-only nor
// immutable, where none can. folder and file: where they are.
bool renameable(const place &folder, const place &file, const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_nlink == 1 && !folder.sealed && !mountpoint(folder, file);
}

// The same for the file open on fd in the folder dir, asking of both.
bool renameable(int dir, int fd, const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_nlink == 1 && renameable(placeof(dir), placeof(fd), st);
}

// What is known of the folder of at's file system (outputPath.h), or
// nullptr for nothing.
const folderinfo *filesystemof(const outputpath &at) { return at.folder.known ? &at.folder : nullptr; }

// What is known of the folder of at: asked with its look-up where it could
// be, otherwise now.
place folderplace(const outputpath &at)
{
	if (!at.folder.known)
		return placeof(at.dir.get());
	return {at.folder.mount, devicenumber(at.folder.dev), at.folder.sealed};
}

// Makes fd, opened without blocking, block, as a FIFO's writer or a device's
// must; a file that is replaced is only looked at through it, and a regular
// one's reads and writes never wait on O_NONBLOCK anyway, so only a file
// that is written as it is needs this. Returns 0, or the reason.
int blocking(int fd)
{
	int now = fcntl(fd, F_GETFL);
	if (now < 0)
		return errno;
	return (now & O_NONBLOCK) == 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == 0 ? 0 : errno;
}

// Opens name in the folder dir for writing. A FIFO with no reader yet is
// waited for, and the wait is said once first, "waiting for a reader of
// 'shown'", as a lock's is: the run would otherwise hang without a word. The
// signals are let through while it waits: nothing is touched yet. Its
// descriptor then blocks, as a FIFO's writer does while the reader is behind.
//
// Not blocking, even where no FIFO was found: one that another user puts in
// the file's place once it was looked at would otherwise hold the open for
// ever. That is ENOENT, as for any file replaced since it was looked up.
// The descriptor may be non-blocking still: blocking() makes it block.
int openforwriting(int dir, const char *name, bool fifo, const char *shown)
{
	constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
	int fd = openat(dir, name, flags | O_NONBLOCK);
	if (fd >= 0)
		return fd; // still non-blocking: see blocking()
	if (errno != ENXIO) // ENXIO: a FIFO with no reader
		return -1;
	if (!fifo) {
		struct stat st;
		if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode))
			errno = ENOENT;
		else
			errno = ENXIO;
		return -1;
	}
	line().text(progname).text(": waiting for a reader of ").quoted(shown).send();
	return openat(dir, name, flags);
}

} // namespace

outputfile::~outputfile() { discard(); }

int outputfile::open(const fileat &where, const char *shown, const struct stat &image, bool guessnew)
{
	pendingfiles::install();
	image_ = image;
	shown_ = shown;
	int err = 0;
	step s = step::retry;
	madenew_ = false;
	if (int own = where.follow ? owndescriptor(where.name) : -1; own >= 0)
		s = openinherited(own, image, err);
	else if (guessnew)
		s = openguessed(where);
	for (int tries = 0; s == step::retry && tries < maxtries; ++tries) {
		if ((err = locate(where, where_)) == EAGAIN)
			continue; // s is still retry
		if (err != 0)
			return err;
		if (!where_.pinned)
			s = openunpinned(where.name, image, err);
		else if (!where_.exists)
			s = createnew(err);
		else if (isimage(where_.st, image))
			s = step::same; // not even opened
		else
			s = openexisting(image, err);
	}
	switch (s) {
	case step::done:
		return 0;
	case step::same:
		return runerror::sameasimage;
	case step::retry:
		return runerror::keptchanging;
	case step::failed:
		break;
	}
	return err;
}

// Why the caller's descriptor own, which fstat says is st, cannot take the
// sprite of image: 0, EBADF (not handed over, or open only for reading, as
// the shell's >&N says), or runerror::sameasimage.
int outputfile::inheritedrefusal(int own, const struct stat &image, struct stat &st)
{
	if (!handedover(own))
		return EBADF;
	if (fstat(own, &st) != 0)
		return errno;
	if (isimage(st, image))
		return runerror::sameasimage;
	int flags = fcntl(own, F_GETFL);
	if (flags < 0)
		return errno;
	return (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

outputfile::step outputfile::openinherited(int own, const struct stat &image, int &err)
{
	// Written as the shell's >&N would write it: where the descriptor
	// stands, with its flags, O_APPEND included.
	if ((err = inheritedrefusal(own, image, plainst_)) != 0)
		return err == runerror::sameasimage ? step::same : step::failed;
	plain_.reset(fcntl(own, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
	if (!plain_.ok()) {
		err = errno;
		return step::failed;
	}
	keeplength_ = S_ISREG(plainst_.st_mode) ? plainst_.st_size : -1;
	mode_ = mode::inherited;
	return step::done;
}

outputfile::step outputfile::openexisting(const struct stat &image, int &err)
{
	// Refused where the kernel refuses the shell's >: another user's file
	// in a sticky folder (stickyFolder.h). Asked of what the name held, so
	// that such a device is never opened nor such a FIFO waited for, and
	// again of the file then opened, the one that would be written.
	if ((err = stickyrefusal(where_.dir.get(), where_.st)) != 0)
		return step::failed;
	// Opened for writing whichever way it is then written, so that a sprite
	// the user may not write is refused, as cp would.
	uniquefd old(openforwriting(where_.dir.get(), where_.name, S_ISFIFO(where_.st.st_mode), shown_));
	if (!old.ok()) {
		err = errno;
		return err == ELOOP || err == ENOENT ? step::retry : step::failed; // replaced since it was looked up
	}
	struct stat st;
	if (fstat(old.get(), &st) != 0) {
		err = errno;
		return step::failed;
	}
	if (isimage(st, image))
		return step::same;
	if (st.st_dev != where_.st.st_dev || st.st_ino != where_.st.st_ino)
		return step::retry; // replaced since it was looked up
	if ((err = stickyrefusal(where_.dir.get(), st)) != 0)
		return step::failed;
	// Known before a byte is copied, from the look-up: the file opened is
	// the one looked at.
	if (renameable(folderplace(where_), place{where_.mount, devicenumber(st.st_dev), false}, st)) {
		bool cannotkeep = false;
		err = new_.create(where_.dir.get(), where_.name, &st, old.get(), newfile::naming::unnamedornamed,
				  filesystemof(where_), cannotkeep);
		if (err == 0) {
			mode_ = mode::replacing;
			return step::done;
		}
		if (!cannotkeep && err != EACCES && err != EPERM)
			return step::failed;
		// The new file could not take everything of the old sprite, or the
		// folder will not have a new file.
	}
	return rewrite(old, st, where_.dir.get(), where_.name, err);
}

outputfile::step outputfile::openunpinned(const char *path, const struct stat &image, int &err)
{
	// Followed by the kernel, and never created: a link under /proc names a
	// file that is already open, or nothing. The kernel's sticky-folder rule
	// never refuses such a file: the folder it sees is /proc's.
	uniquefd file(::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC));
	struct stat st;
	if (!file.ok() || fstat(file.get(), &st) != 0) {
		err = errno;
		return step::failed;
	}
	if (isimage(st, image))
		return step::same;
	return rewrite(file, st, -1, path, err);
}

outputfile::step outputfile::openguessed(const fileat &where)
{
	// Anything but a new unnamed file is left to the look-up: a folder that
	// does not open, or makes no unnamed files, or that the run may not
	// write, and the open looks as without a guess, and says what it finds.
	if (locate(where, where_, true) != 0)
		return step::retry;
	bool cannotkeep = false;
	if (new_.create(where_.dir.get(), where_.name, nullptr, -1, newfile::naming::tofreename, filesystemof(where_),
			cannotkeep) != 0)
		return step::retry;
	mode_ = mode::replacing;
	madenew_ = true;
	return step::done;
}

outputfile::step outputfile::createnew(int &err)
{
	// Unnamed, it is linked to its name once whole, even in an append-only
	// folder; a named one is made only where a rename can take it there.
	bool cannotkeep = false;
	madenew_ = true;
	err = new_.create(where_.dir.get(), where_.name, nullptr, -1, newfile::naming::unnamed, filesystemof(where_),
			  cannotkeep);
	bool sealed = err == EOPNOTSUPP && folderplace(where_).sealed; // EOPNOTSUPP: no unnamed files here
	if (err == EOPNOTSUPP && !sealed)
		err = new_.create(where_.dir.get(), where_.name, nullptr, -1, newfile::naming::named, nullptr, cannotkeep);
	if (err == 0) {
		mode_ = mode::replacing;
		return step::done;
	}
	if (!sealed)
		return step::failed;
	// An append-only folder, where a named new file could be neither renamed
	// nor removed: the sprite is made at its name and written there.
	uniquefd file(openat(where_.dir.get(), where_.name,
			     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
	struct stat st;
	if (!file.ok() || fstat(file.get(), &st) != 0) {
		err = errno;
		return err == EEXIST ? step::retry : step::failed;
	}
	return rewrite(file, st, where_.dir.get(), where_.name, err);
}

int outputfile::takeover()
{
	// Another program put a file at a new sprite's name after open() looked:
	// it is taken as open() would have taken it, had it been there, so that
	// the kernel's sticky-folder refusal holds, the image is never renamed
	// over, and what the file showed and kept is what the sprite shows and
	// keeps. Where open() would have written into it, a FIFO, a device, a
	// file of several links, a link, or one that cannot be given up whole,
	// it is left as it is, and the sprite, written elsewhere, goes: EEXIST.
	// Returns 0, and the new file is then its replacement, EAGAIN where the
	// name changed again meanwhile and the link is to be tried again, or
	// the reason.
	int dir = where_.dir.get();
	struct stat st;
	if (fstatat(dir, where_.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? EAGAIN : errno;
	if (int err = stickyrefusal(dir, st))
		return err;
	if (isimage(st, image_))
		return runerror::sameasimage;
	if (!S_ISREG(st.st_mode))
		return EEXIST;
	// Opened for writing, as open() opens an old sprite, so that a file the
	// user may not write is refused, as cp would.
	// Not blocking: a FIFO put in its place meanwhile would hold the open for
	// ever, and gives ENXIO, a name that changed.
	uniquefd old(openat(dir, where_.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
	struct stat now;
	if (!old.ok())
		return errno == ELOOP || errno == ENOENT || errno == ENXIO ? EAGAIN : errno;
	if (fstat(old.get(), &now) != 0)
		return errno;
	if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
		return EAGAIN;
	if (!renameable(dir, old.get(), now))
		return EEXIST;
	bool cannotkeep = false;
	int err = new_.replace(now, old.get(), cannotkeep);
	return err != 0 && cannotkeep ? EEXIST : err;
}

// A regular file is locked and rewritten in place; FIFOs and devices are
// written as they are.
outputfile::step outputfile::rewrite(uniquefd &file, const struct stat &st, int dir, const char *name, int &err)
{
	if ((err = blocking(file.get())) != 0)
		return step::failed;
	if (!S_ISREG(st.st_mode)) {
		plain_.reset(file.release());
		plainst_ = st;
		mode_ = mode::device;
		return step::done;
	}
	bool stale = false;
	err = inplace_.lock(file.release(), st, dir, name, shown_, stale);
	if (err != 0)
		return step::failed;
	if (stale) {
		inplace_.discard();
		return step::retry;
	}
	mode_ = mode::inplace;
	return step::done;
}

int outputfile::fd() const noexcept
{
	switch (mode_) {
	case mode::replacing:
		return new_.fd();
	case mode::inplace:
		return inplace_.fd();
	default:
		return plain_.get();
	}
}

int outputfile::begin() { return mode_ == mode::inplace ? inplace_.begin() : 0; }

int outputfile::commit()
{
	int err = 0;
	switch (mode_) {
	case mode::replacing:
		// A new sprite's name taken meanwhile: what took it is looked at.
		err = new_.commit();
		for (int tries = 0; err == EEXIST && !new_.replacing(); ++tries) {
			if (tries == maxtries) {
				err = runerror::keptchanging;
				break;
			}
			if ((err = takeover()) != 0 && err != EAGAIN)
				break;
			err = new_.commit();
		}
		break;
	case mode::inplace:
		err = inplace_.commit();
		break;
	case mode::device:
	case mode::inherited:
		err = plain_.close() == 0 ? 0 : errno;
		mode_ = mode::closed; // nothing left to discard
		return err;
	case mode::closed:
		break;
	}
	if (err == 0)
		mode_ = mode::closed; // otherwise still there for discard()
	return err;
}

int outputfile::discard()
{
	mode m = mode_;
	mode_ = mode::closed;
	switch (m) {
	case mode::replacing:
		return new_.discard();
	case mode::inplace:
		return inplace_.discard();
	case mode::inherited: {
		// The caller's file keeps what it held: a >> log its old lines.
		struct stat now;
		int err = 0;
		if (keeplength_ >= 0 && fstat(plain_.get(), &now) == 0 && now.st_size > keeplength_ &&
		    ftruncate(plain_.get(), keeplength_) != 0)
			err = errno;
		plain_.reset(-1);
		return err;
	}
	case mode::device:
		plain_.reset(-1);
		return 0;
	case mode::closed:
		break;
	}
	return 0;
}

const char *outputfile::pendingpath(const char *output, char (&buf)[PATH_MAX]) const
{
	if (mode_ != mode::replacing)
		return output;
	// Beside the output, in the folder its path names, unless a link led
	// elsewhere: then the file's own name is all there is to show.
	std::size_t n = 0;
	for (std::size_t i = 0; !where_.followed && output[i] != '\0'; ++i)
		if (output[i] == '/')
			n = i + 1;
	const char *name = new_.name();
	std::size_t len = std::strlen(name);
	if (n + len >= sizeof buf)
		return name;
	*copyname(copyname(buf, output, n), name, len) = '\0';
	return buf;
}

void reportopen(int reason, const char *image, const char *output)
{
	if (reason == runerror::sameasimage)
		line().text(progname).text(": ").quoted(image).text(" and ").quoted(output).text(" are the same file").send();
	else
		fail("cannot open", output, reason);
}

void discardafter(outputfile &out, const char *output)
{
	char buf[PATH_MAX];
	const char *leftover = out.pendingpath(output, buf);
	if (int err = out.discard())
		fail("cannot remove", leftover, err);
}

bool isimage(const struct stat &st, const struct stat &image)
{
	bool samefile = st.st_dev == image.st_dev && st.st_ino == image.st_ino;
	if (S_ISREG(image.st_mode) || S_ISFIFO(image.st_mode))
		return samefile;
	return S_ISBLK(image.st_mode) && S_ISBLK(st.st_mode) && st.st_rdev == image.st_rdev;
}
