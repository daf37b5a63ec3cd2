/*
 * Keeps a state folder of NUL-separated name lists that tell a later run which sprites and folders
 * earlier runs made, and which program wrote the tree. locate works out the folder's path, open
 * then opens, checks and locks it, and the other methods work through the descriptor fd_ that open
 * leaves. merge walks the recorded sprites and the plan side by side in the order of comparenaming
 * and writes a union list, a current list and a list of sprites to remove. publish puts the union
 * in place, after which settle narrows the record to the current list, or keepall leaves the union
 * standing. Lists other than the appended "folders" and "parents" are replaced by renaming a whole
 * new file over the old one.
 */
#include "treeRecords.h"

#include "digits.h"
#include "messages.h"
#include "oldRecords.h"
#include "pendingFiles.h"
#include "scratchFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool programfile(struct stat &st)
{
	// O_PATH needs no read permission on the program's file, and fstat works on such a descriptor.
	uniquefd exe(open("/proc/self/exe", O_PATH | O_CLOEXEC));
	return exe.ok() && fstat(exe.get(), &st) == 0;
}

namespace {

// The first name of "sprites": the form of the records, so that a later
// version that changes it knows these for what they are.
constexpr char sprites[] = "sprites", tag[] = "tilewright-records-1";
// rewrite(sprites) builds the same name as unionnew and unlinks it first, so publish has to come
// before settle or addsprites, or the union is lost.
constexpr char unionnew[] = ".sprites.new", currentnew[] = ".current.new";

// Where a naming path's folder part ends: at its last slash, or 0.
std::size_t folderpart(const char *s, std::size_t n)
{
	// "ui/icons.png" gives 2 and "icons.png" gives 0; "/icons.png" gives 0 as well, which
	// comparenaming has to tell apart.
	const void *slash = memrchr(s, '/', n);
	return slash != nullptr ? static_cast<std::size_t>(static_cast<const char *>(slash) - s) : 0;
}

// Byte order with the shorter one first when one begins the other: "ab" comes before "abc".
int bytes(const char *a, std::size_t an, const char *b, std::size_t bn)
{
	int c = std::memcmp(a, b, an < bn ? an : bn);
	return c != 0 ? c : an < bn ? -1 : an > bn ? 1 : 0;
}

// The program that runs, as the records know it: its version, and the file
// it was started from, by device, inode, size and time; the version alone
// where /proc cannot say.
void programidentity(bytestring &out)
{
	out.append(TILEWRIGHT_VERSION);
	struct stat st;
	if (!programfile(st))
		return;
	char buf[24];
	// Each number follows a space, so a program rebuilt under the same version still gets another
	// identity through its inode, size or time.
	for (unsigned long long v : {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
				     static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtim.tv_sec),
				     static_cast<unsigned long long>(st.st_mtim.tv_nsec)})
		out.push(' ').append(decimal(v, buf));
}

// Calls made(abs) for each folder on the way to path that is missing,
// before it makes it (with create), then makes it; abs is the folder's
// absolute plain path. Opens path, following links as mkdir -p does, into
// fd. Returns 0, or the reason, with the folder that failed in failed.
template <class F>
int makepath(const char *path, std::size_t n, const bytestring &cwd, bool create, F made, uniquefd &fd, bytestring &failed)
{
	// The walk goes down one folder at a time from here, each opened relative to the one before.
	// An empty path opens the current folder.
	uniquefd at(::open(n > 0 && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (!at.ok())
		return errno;
	// For "a//b" the first round has the name "a" and end 1, the second "b" and end 4, since the
	// inner loop passes over repeated slashes. A leading slash gives a round of length 0, which is
	// skipped.
	for (std::size_t i = 0; i < n;) {
		std::size_t start = i;
		while (i < n && path[i] != '/')
			++i;
		std::size_t len = i - start, end = i;
		while (i < n && path[i] == '/')
			++i;
		if (len == 0)
			continue;
		char name[NAME_MAX + 1];
		// Set before anything can fail in this round, so the caller's message names the path down
		// to the folder at fault.
		failed.clear();
		failed.append(path, end);
		if (len > NAME_MAX)
			return ENAMETOOLONG;
		std::memcpy(name, path + start, len);
		name[len] = '\0';
		int next = openat(at.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (next < 0 && errno == ENOENT && create) {
			bytestring abs;
			abspath(abs, cwd.c_str(), cwd.size(), path, end);
			if (abs.failed())
				return ENOMEM;
			// Recorded before it is made: a run stopped between the two leaves a record of a
			// folder that is not there, which does no harm, and not a folder that no record knows
			// of.
			if (int err = made(abs))
				return err;
			// EEXIST means that another process made it meanwhile. The openat below then decides
			// whether it is a folder.
			if (mkdirat(at.get(), name, 0777) != 0 && errno != EEXIST)
				return errno;
			next = openat(at.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC);
		}
		if (next < 0)
			return errno;
		at.reset(next);
	}
	fd.reset(at.release());
	return 0;
}

void refuse(const char *what, const char *path, const char *why)
{
	line().text(progname).text(": refusing ").text(what).text(" ").quoted(path).text(": ").text(why).send();
}

} // namespace

// Orders by folder first and by name within it, as the plan is ordered. "a/z.png" comes before
// "a-b/c.png" because "a" is shorter than "a-b", though plain byte order would turn them round,
// '-' being less than '/'. merge, settle and addsprites all depend on this one order.
int comparenaming(const char *a, std::size_t an, const char *b, std::size_t bn)
{
	std::size_t af = folderpart(a, an), bf = folderpart(b, bn);
	if (int c = bytes(a, af, b, bf))
		return c;
	// Steps over the slash after the folder part: "ui/icons.png" has af 2 and as 3. With a folder
	// part of 0 there is a slash to skip only when the path starts with one.
	std::size_t as = af + (af != 0 || (an > 0 && a[0] == '/')), bs = bf + (bf != 0 || (bn > 0 && b[0] == '/'));
	return bytes(a + as, an - as, b + bs, bn - bs);
}

// Fills path_, name_, parent_ and abs_ from the spelling alone, without opening anything. Returns
// 0, 1 when the place is refused, or 2 when memory ran out.
int treerecords::locate(const char *target, const char *state, const bytestring &cwd)
{
	bytestring dir;
	dir.append(target);
	while (dir.size() > 1 && dir.back() == '/')
		dir.truncate(dir.size() - 1);
	if (state != nullptr) {
		path_.append(state);
	} else {
		// Without a given state folder it goes beside the target: "out/sprites" gives
		// "out/.sprites.tilewright-state". "." , ".." and "/" have no name to build on, so theirs
		// goes inside: "." gives "./.tilewright-state".
		const char *slash = std::strrchr(dir.c_str(), '/');
		const char *last = slash != nullptr ? slash + 1 : dir.c_str();
		if (std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0 || std::strcmp(dir.c_str(), "/") == 0) {
			path_.append(dir);
			if (path_.back() != '/')
				path_.push('/');
			path_.append(".tilewright-state");
		} else {
			path_.append(dir.c_str(), static_cast<std::size_t>(last - dir.c_str()));
			path_.push('.').append(last).append(".tilewright-state");
		}
	}
	while (path_.size() > 1 && path_.back() == '/')
		path_.truncate(path_.size() - 1);
	const char *slash = std::strrchr(path_.c_str(), '/');
	// name_ points into path_, so path_ must not change once this is set.
	name_ = slash != nullptr ? slash + 1 : path_.c_str();
	// "/x" has the parent "/", "out/x" has "out", and a bare "x" has ".".
	if (slash == path_.c_str())
		parent_.push('/');
	else if (slash != nullptr)
		parent_.append(path_.c_str(), static_cast<std::size_t>(slash - path_.c_str()));
	else
		parent_.push('.');
	// Outside the sprites' folder, or a hidden folder right in it, by the
	// paths' spelling; a link that leads there anyway is found by the
	// search, which never enters the records.
	bytestring absdir;
	abspath(absdir, cwd.c_str(), cwd.size(), dir.c_str(), dir.size());
	abspath(abs_, cwd.c_str(), cwd.size(), path_.c_str(), path_.size());
	if (path_.failed() || parent_.failed() || absdir.failed() || abs_.failed()) {
		fail("cannot keep", "the records' path", ENOMEM);
		return 2;
	}
	// The root counts as length 0, so that the slash looked for at index d is the first byte of
	// abs_. With "/w/out" d is 6: "/w/out/.st" has a slash there and is inside, "/w/out2/st" has
	// '2' there and is not.
	std::size_t d = absdir.size() == 1 ? 0 : absdir.size();
	bool inside = abs_.size() > d && std::memcmp(abs_.c_str(), absdir.c_str(), d) == 0 && abs_.c_str()[d] == '/';
	// Right inside means no further slash: "/w/out/.st" passes and "/w/out/.st/x" is refused.
	bool hidden = inside && abs_.c_str()[d + 1] == '.' && std::strchr(abs_.c_str() + d + 1, '/') == nullptr;
	if ((inside && !hidden) || (abs_.size() == absdir.size() && std::strcmp(abs_.c_str(), absdir.c_str()) == 0)) {
		line().text(progname).text(": the records folder ").quoted(path_.c_str()).text(" is inside ")
			.quoted(target).text(", which holds sprites only (a hidden folder right in it may hold them)").send();
		return 1;
	}
	return 0;
}

// Looks at the open descriptor, not the path, so what is checked is the very file that is then
// used. A null name stands for the state folder itself. Returns 0, or 2 after the message.
int treerecords::check(int fd, const char *name, bool folder) const
{
	struct stat st;
	bytestring shown;
	shown.append(path_);
	if (name != nullptr)
		shown.push('/').append(name);
	const char *what = folder ? "the records folder" : "the record";
	if (fstat(fd, &st) != 0) {
		fail("cannot read", shown.c_str(), errno);
		return 2;
	}
	// The first reason that holds is the one told. Mode 0755 passes and 0775 is refused; the modes
	// 0700 and 0600 used for creating here pass.
	const char *why = folder && !S_ISDIR(st.st_mode) ? "it is not a folder"
			  : !folder && !S_ISREG(st.st_mode) ? "it is not a regular file"
			  : st.st_uid != geteuid()	   ? "another user owns it"
			  : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? "another user may write to it"
							    : nullptr;
	if (why != nullptr) {
		refuse(what, shown.c_str(), why);
		return 2;
	}
	return 0;
}

// Returns 0 with fd closed when there is no such record or no state folder, so callers must test
// fd as well as the status.
int treerecords::openrecord(const char *name, uniquefd &fd) const
{
	// O_NONBLOCK keeps the open from waiting on a FIFO of that name, which check then refuses as
	// not a regular file.
	fd.reset(fd_.ok() ? openat(fd_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
	// fd_ is tested before errno, which means nothing here when no openat was made.
	if (!fd.ok() && (!fd_.ok() || errno == ENOENT))
		return 0;
	if (!fd.ok()) {
		bytestring shown;
		shown.append(path_).push('/').append(name);
		if (errno == ELOOP)
			refuse("the record", shown.c_str(), "it is a symbolic link");
		else
			fail("cannot open", shown.c_str(), errno);
		return 2;
	}
	return check(fd.get(), name, false);
}

// Returns an errno value, not the 2 of most methods here, and leaves the message to the caller. s
// has to bring its own closing NUL.
int treerecords::append(const char *name, const char *s, std::size_t n)
{
	uniquefd fd(openat(fd_.get(), name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
	if (!fd.ok())
		return errno;
	// check has already told the exact reason; EPERM just stops the caller.
	if (check(fd.get(), name, false) != 0)
		return EPERM;
	// One write: a record is there whole or not at all.
	ssize_t w = write(fd.get(), s, n);
	return w == static_cast<ssize_t>(n) ? 0 : w < 0 ? errno : EIO;
}

// Returns 0 with fd_ closed when create is false and there are no records, which making and
// removeall take as nothing to do. On success the lock lasts as long as the descriptor stays open.
int treerecords::open(bool create, bool exclusive, const char *target)
{
	bytestring cwd, failed;
	if (!currentfolder(cwd)) {
		fail("cannot find", ".", errno);
		return 2;
	}
	// The parents above the state folder that this run makes, told to its
	// records once it is there: signals are held until then.
	bytestring made;
	for (int attempt = 0; attempt < 8; ++attempt) {
		{
			// The hold ends with this block, before flock, which may wait for as long as another
			// run keeps the lock.
			pendingfiles::hold held;
			uniquefd parent(-1);
			int err = makepath(parent_.c_str(), parent_.size(), cwd, create,
					   [&made](const bytestring &abs) {
						   // Gathered in memory because the records that should hold these paths
						   // lie below the folders being made. A failed append returns ENOMEM,
						   // which stops makepath before the mkdirat.
						   made.append(abs).push('\0');
						   return made.failed() ? ENOMEM : 0;
					   },
					   parent, failed);
			if (err == ENOENT && !create)
				return 0;
			if (err != 0) {
				fail("cannot make folder", failed.c_str(), err);
				return 2;
			}
			// Links are followed on the way to the parent, but not for the state folder itself.
			fd_.reset(openat(parent.get(), name_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			if (!fd_.ok() && errno == ENOENT && create) {
				if (mkdirat(parent.get(), name_, 0700) != 0 && errno != EEXIST) {
					fail("cannot make folder", path_.c_str(), errno);
					return 2;
				}
				// Opened again whether this run or another one made it, and check below judges it
				// either way.
				fd_.reset(openat(parent.get(), name_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			}
			if (!fd_.ok() && errno == ENOENT && !create)
				return 0;
			if (!fd_.ok()) {
				if (errno == ELOOP || errno == ENOTDIR)
					refuse("the records folder", path_.c_str(), "it is not a folder");
				else
					fail("cannot open", path_.c_str(), errno);
				return 2;
			}
			if (check(fd_.get(), nullptr, true) != 0)
				return 2;
			if (!made.empty()) {
				if (int e = append("parents", made.c_str(), made.size())) {
					fail("cannot write", "the records' parents", e);
					return 2;
				}
				// Emptied once written, so that another attempt records just the folders it makes
				// itself.
				made.clear();
			}
		}
		if (flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
			fail("cannot lock", path_.c_str(), errno);
			return 2;
		}
		// A --clean that held the lock may have removed the folder
		// meanwhile: then it is made, or looked for, again.
		struct stat st;
		// A removed folder can still be locked through a descriptor opened earlier; its link count
		// of 0 gives it away.
		if (fstat(fd_.get(), &st) == 0 && st.st_nlink > 0)
			break;
		fd_.reset(-1);
	}
	if (!fd_.ok())
		return 0;
	// What the make include of an earlier version recorded, taken over.
	if (exclusive)
		if (int status = takeoverold(*this, target, cwd))
			return status;
	// DIR, each missing folder on the way recorded before it is made.
	if (create) {
		uniquefd dir(-1);
		pendingfiles::hold held;
		// The size plus one takes in the NUL that ends c_str(), which closes the record in
		// "parents".
		int err = makepath(target, std::strlen(target), cwd, true,
				   [this](const bytestring &abs) { return append("parents", abs.c_str(), abs.size() + 1); }, dir,
				   failed);
		if (err != 0) {
			fail("cannot make folder", failed.c_str(), err);
			return 2;
		}
	}
	// The program that wrote the tree last, whole; or that began to and
	// was stopped, since when.
	const bytestring &now = program();
	bytestring was;
	if (int status = readall("program", was, false))
		return status;
	// readall ends each name with a NUL, so one matching identity is now.size() + 1 bytes long. A
	// missing record reads as empty and counts as changed.
	programchanged_ = !(was.size() == now.size() + 1 && std::memcmp(was.c_str(), now.c_str(), now.size()) == 0);
	if (!programchanged_)
		return 0;
	if (int status = readall("pending", was, false))
		return status;
	// "IDENTITY\0SECONDS\0NANOSECONDS\0"
	std::size_t at = now.size() + 1;
	// The compared bytes include the NUL, so an identity that merely begins with this one does not
	// match.
	if (was.size() > at && std::memcmp(was.c_str(), now.c_str(), at) == 0) {
		unsigned long long sec = 0, nsec = 0;
		const char *p = was.c_str() + at;
		std::size_t n = std::strlen(p);
		// The seconds must fit a signed 64-bit number, and a third field must follow. With an
		// identity of 10 bytes, at is 11; seconds of 10 digits then put the nanoseconds at 22. A
		// record that fails a test here leaves resumes_ unset.
		if (decimalproblem(p, n, ~0ull >> 1, sec) == nullptr && at + n + 1 < was.size()) {
			const char *q = p + n + 1;
			if (decimalproblem(q, std::strlen(q), 999999999, nsec) == nullptr) {
				since_ = {static_cast<time_t>(sec), static_cast<long>(nsec)};
				resumes_ = true;
			}
		}
	}
	return 0;
}

// Records a folder for dropfolders and later runs. Returns an errno value without a message, and
// does nothing when there are no records.
int treerecords::making(const char *rel, std::size_t n)
{
	if (!fd_.ok())
		return 0;
	// Opened and checked at the first folder, then kept open for the following ones until
	// dropfolders closes it.
	if (!folders_.ok()) {
		folders_.reset(openat(fd_.get(), "folders", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (!folders_.ok())
			return errno;
		if (check(folders_.get(), "folders", false) != 0) {
			folders_.reset(-1);
			return EPERM;
		}
	}
	bytestring record;
	record.append(rel, n).push('\0');
	if (record.failed())
		return ENOMEM;
	ssize_t w = write(folders_.get(), record.c_str(), record.size());
	return w == static_cast<ssize_t>(record.size()) ? 0 : w < 0 ? errno : EIO;
}

// Recorded a, b and planned b, c give the union a, b, c, the current list b, c and the list to
// remove a. Without write just the list to remove is made, in a scratch file, and the state folder
// stays as it was.
int treerecords::merge(const sheettree &tree, treeplan &plan, bool write)
{
	uniquefd old(-1), all(-1), current(-1);
	if (int status = openrecord(sprites, old))
		return status;
	if (int err = scratchfile(gone_)) {
		fail("cannot make", "the list of sprites to remove", err);
		return 2;
	}
	if (write) {
		for (auto [fd, name] : {std::pair{&all, unionnew}, std::pair{&current, currentnew}}) {
			// A stopped run may have left this file, and O_EXCL would fail on it.
			unlinkat(fd_.get(), name, 0);
			fd->reset(openat(fd_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
			if (!fd->ok()) {
				fail("cannot write", path_.c_str(), errno);
				return 2;
			}
		}
	}
	namereader was(old.ok() ? old.get() : -1);
	namewriter allw(all.get()), currentw(current.get()), gonew(gone_.get());
	bytestring before, recorded, planned;
	bool more = old.ok() && was.next(recorded);
	// The first name has to be the tag. A missing or empty record skips this and counts as no
	// sprites.
	if (more && std::strcmp(recorded.c_str(), tag) != 0) {
		line().text(progname).text(": the records ").quoted(path_.c_str())
			.text(" are not in the form this version writes: remove the folder to start afresh").send();
		return 2;
	}
	more = more && was.next(recorded);
	if (write) {
		allw.put(tag, sizeof tag - 1);
		currentw.put(tag, sizeof tag - 1);
	}
	plan.rewind();
	plannedsheet s;
	int perr = 0;
	bool next = plan.next(s, perr);
	auto naming = [&tree](const plannedsheet &p, bytestring &out) {
		out.clear();
		out.append(tree.naming(p.folder), tree.naminglen(p.folder));
		if (!out.empty())
			out.push('/');
		out.append(p.name, p.namelen);
	};
	if (next)
		naming(s, planned);
	while (more || next) {
		// Below 0 the name is just recorded, above 0 just planned, and 0 is both. A list at its
		// end lets the other one go on alone.
		int c = !more ? 1 : !next ? -1 : comparenaming(recorded.c_str(), recorded.size(), planned.c_str(), planned.size());
		if (c <= 0) {
			// Names must rise strictly, so a repeated one is refused too. The walk relies on it: a
			// name out of place could be missed in the plan and put on the list to remove.
			if (!before.empty() && comparenaming(before.c_str(), before.size(), recorded.c_str(), recorded.size()) >= 0) {
				line().text(progname).text(": the records ").quoted(path_.c_str())
					.text(" are out of order: remove the folder to start afresh").send();
				return 2;
			}
			before.clear();
			before.append(recorded);
		}
		// This refers to recorded or planned itself, so it has to be written out before either is
		// read on below.
		const bytestring &name = c <= 0 ? recorded : planned;
		if (write)
			allw.put(name.c_str(), name.size());
		if (c < 0) {
			gonew.put(recorded.c_str(), recorded.size());
			anygone_ = true;
		} else if (write) {
			currentw.put(planned.c_str(), planned.size());
		}
		// For an equal pair both lists move on; otherwise just the one whose name was used.
		if (c <= 0)
			more = was.next(recorded);
		if (c >= 0 && (next = plan.next(s, perr)))
			naming(s, planned);
	}
	// A read error ends a list just as its true end does. A plan cut short would make the
	// remaining recorded sprites look gone, so the lists count only when this finds no error.
	int err = was.err() != 0 ? was.err() : perr;
	for (int e : {allw.flush(), currentw.flush(), gonew.flush()})
		err = err != 0 ? err : e;
	if (err != 0 || before.failed() || planned.failed()) {
		fail("cannot read", path_.c_str(), err != 0 ? err : ENOMEM);
		return 2;
	}
	return 0;
}

// From this rename on the record names the planned sprites and still names those to be removed, so
// a run stopped later loses track of neither.
int treerecords::publish()
{
	if (renameat(fd_.get(), unionnew, fd_.get(), sprites) != 0) {
		fail("cannot write", path_.c_str(), errno);
		return 2;
	}
	return 0;
}

// The record name written anew: a new file in the state folder, filled by
// fill(namewriter &), renamed over the old one once whole. Returns 0, or 2
// after the message.
template <class F> int treerecords::rewrite(const char *name, F fill)
{
	bytestring fresh;
	fresh.push('.').append(name).append(".new");
	unlinkat(fd_.get(), fresh.c_str(), 0); // a run's that stopped before its rename
	uniquefd fd(openat(fd_.get(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
	// errno tells why the open failed; ENOMEM stands in when it is 0 and the name could not be
	// built.
	int err = fd.ok() && !fresh.failed() ? 0 : errno != 0 ? errno : ENOMEM;
	if (err == 0) {
		namewriter out(fd.get());
		err = fill(out);
		// The flush is made even after fill failed, but fill's error is the one kept.
		if (int e = out.flush(); err == 0)
			err = e;
	}
	// Some write errors show up at close, so its result is looked at before the rename; until then
	// the old record is untouched.
	if (err == 0 && fd.close() != 0)
		err = errno;
	if (err == 0 && renameat(fd_.get(), fresh.c_str(), fd_.get(), name) != 0)
		err = errno;
	if (err != 0) {
		unlinkat(fd_.get(), fresh.c_str(), 0);
		fail("cannot write", path_.c_str(), err);
		return 2;
	}
	return 0;
}

// failed holds n bytes of NUL-ended names in the order of comparenaming, none of them planned: an
// equal name would be put twice, and merge refuses a repeated name.
int treerecords::settle(const char *failed, std::size_t n)
{
	if (n == 0) {
		if (renameat(fd_.get(), currentnew, fd_.get(), sprites) == 0)
			return 0;
		fail("cannot write", path_.c_str(), errno);
		return 2;
	}
	// Those that could not be removed stay recorded, beside the planned ones.
	uniquefd current(openat(fd_.get(), currentnew, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
	if (!current.ok()) {
		fail("cannot read", path_.c_str(), errno);
		return 2;
	}
	int status = rewrite(sprites, [&](namewriter &out) {
		namereader planned(current.get());
		bytestring p;
		// The first read takes the tag and the second the first sprite; if either finds nothing,
		// more is false and just the failed names are written.
		bool more = planned.next(p) && planned.next(p); // past the tag
		out.put(tag, sizeof tag - 1);
		for (std::size_t at = 0; more || at < n;) {
			std::size_t len = at < n ? std::strlen(failed + at) : 0;
			// With b planned and a failed, c is above 0 and a is written first, then b, which
			// keeps the order merge demands.
			int c = !more ? 1 : at >= n ? -1 : comparenaming(p.c_str(), p.size(), failed + at, len);
			if (c <= 0) {
				out.put(p.c_str(), p.size());
				more = planned.next(p);
			} else {
				out.put(failed + at, len);
				at += len + 1;
			}
		}
		// A read error makes rewrite drop the new file, so a shortened list does not replace the
		// record.
		return planned.err();
	});
	unlinkat(fd_.get(), currentnew, 0);
	return status;
}

// names holds NUL-ended names in whatever order, repeats allowed. Recorded "a", "c" with new "b",
// "a" come out as a, b, c.
int treerecords::addsprites(const bytestring &names)
{
	bytestring all;
	if (int status = readall(sprites, all, true))
		return status;
	all.append(names);
	// Every name's place, sorted as the records keep them, each once.
	std::size_t count = 0;
	for (std::size_t at = 0; at < all.size(); at += std::strlen(all.c_str() + at) + 1)
		++count;
	// One more than needed, so that malloc is not asked for 0 bytes, where it may return null
	// without having failed.
	auto *at = static_cast<std::size_t *>(std::malloc((count + 1) * sizeof(std::size_t)));
	if (at == nullptr || all.failed()) {
		std::free(at);
		fail("cannot keep", path_.c_str(), ENOMEM);
		return 2;
	}
	// at holds offsets into all, here 0, 2, 4 and 6 for four names of one letter, and sorting
	// moves these and not the text.
	for (std::size_t i = 0, p = 0; i < count; ++i, p += std::strlen(all.c_str() + p) + 1)
		at[i] = p;
	const char *base = all.c_str();
	std::sort(at, at + count, [base](std::size_t a, std::size_t b) {
		return comparenaming(base + a, std::strlen(base + a), base + b, std::strlen(base + b)) < 0;
	});
	int status = rewrite(sprites, [&](namewriter &out) {
		out.put(tag, sizeof tag - 1);
		for (std::size_t i = 0; i < count; ++i)
			if (i == 0 || std::strcmp(base + at[i], base + at[i - 1]) != 0)
				out.put(base + at[i], std::strlen(base + at[i]));
		return 0;
	});
	std::free(at);
	return status;
}

// Without the current list the record stays the union that publish put in place, so sprites not
// removed are still known.
void treerecords::keepall() { unlinkat(fd_.get(), currentnew, 0); }

// Fills out with the record's names, each followed by a NUL. A missing record gives 0 and an empty
// out; skiptag leaves out the first name.
int treerecords::readall(const char *name, bytestring &out, bool skiptag) const
{
	out.clear();
	uniquefd fd(-1);
	if (int status = openrecord(name, fd))
		return status;
	if (!fd.ok())
		return 0;
	namereader r(fd.get());
	bytestring one;
	for (bool first = true; r.next(one); first = false)
		if (!(first && skiptag))
			out.append(one).push('\0');
	if (r.err() != 0 || out.failed()) {
		fail("cannot read", path_.c_str(), r.err() != 0 ? r.err() : ENOMEM);
		return 2;
	}
	return 0;
}

int treerecords::dropfolders(const namelist &removed)
{
	// Nothing removed leaves the record as it is, and creates none where there was none.
	if (removed.size() == 0)
		return 0;
	bytestring all;
	if (int status = readall("folders", all, false))
		return status;
	// The appending descriptor would go on writing to the old file.
	folders_.reset(-1);
	return rewrite("folders", [&](namewriter &out) {
		for (std::size_t at = 0; at < all.size();) {
			const char *rel = all.c_str() + at;
			std::size_t len = std::strlen(rel);
			at += len + 1;
			if (!removed.has(rel))
				out.put(rel, len);
		}
		return 0;
	});
}

// Worked out once and kept, so that open, programbegins and programdone use the same text.
const bytestring &treerecords::program()
{
	if (program_.empty())
		programidentity(program_);
	return program_;
}

// Writes the three names that open reads back from "pending": the identity, the seconds and the
// nanoseconds of the start.
int treerecords::programbegins(const struct timespec &start)
{
	if (resumes_)
		return 0; // since the start of the run it resumes
	const bytestring &now = program();
	char sec[24], nsec[24];
	const char *s = decimal(static_cast<unsigned long long>(start.tv_sec), sec);
	const char *n = decimal(static_cast<unsigned long long>(start.tv_nsec), nsec);
	return rewrite("pending", [&](namewriter &out) {
		out.put(now.c_str(), now.size());
		out.put(s, std::strlen(s));
		out.put(n, std::strlen(n));
		return now.failed() ? ENOMEM : 0;
	});
}

int treerecords::programdone()
{
	const bytestring &now = program();
	int status = rewrite("program", [&now](namewriter &out) {
		out.put(now.c_str(), now.size());
		return now.failed() ? ENOMEM : 0;
	});
	// "program" is in place before "pending" goes. A run stopped between the two does no harm:
	// open finds the program unchanged and returns before it reads "pending".
	if (status == 0)
		unlinkat(fd_.get(), "pending", 0);
	return status;
}

int treerecords::removeall(bool dryrun)
{
	if (!fd_.ok())
		return 0;
	// The folders above that the runs made, read before their record goes.
	bytestring parents;
	uniquefd fd(-1);
	// A "parents" record that is refused ends the call before anything is removed.
	if (int status = openrecord("parents", fd))
		return status;
	if (fd.ok()) {
		namereader r(fd.get());
		bytestring one;
		while (r.next(one))
			parents.append(one).push('\0');
	}
	if (dryrun) {
		line(STDOUT_FILENO).text("deleting ").text(path_.c_str()).text("/").send();
		return 0;
	}
	// Just the names used here are unlinked. Another file in the folder stays, and the ENOTEMPTY
	// it causes below is not an error.
	for (const char *name : {sprites, "folders", "parents", "program", "pending", unionnew, currentnew, ".program.new",
				 ".folders.new", ".pending.new", ".sprites.new"})
		unlinkat(fd_.get(), name, 0);
	bytestring parent;
	parent.append(parent_);
	uniquefd up(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	// A run waiting for the lock in open sees this removal by the link count and makes or looks
	// for the folder anew.
	if (up.ok() && unlinkat(up.get(), name_, AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
		fail("cannot remove", path_.c_str(), errno);
		return 2;
	}
	// Deepest first: they were recorded from the top down. rmdir takes an
	// empty folder only, never a link.
	for (std::size_t end = parents.size(); end > 0;) {
		// Steps back to the byte after the previous NUL. For "/a", "/a/b" end is 8 and start stops
		// at 3, so "/a/b" goes first, then end 3 leads to start 0 and "/a". A folder that still
		// holds something stays, as the failed rmdir is ignored.
		std::size_t start = end - 1;
		while (start > 0 && parents.c_str()[start - 1] != '\0')
			--start;
		rmdir(parents.c_str() + start);
		end = start;
	}
	return 0;
}
