#include "treeRemoval.h"

#include "hiddenName.h"
#include "messages.h"
#include "spriteHeader.h"
#include "treeEntries.h"
#include "treeRecords.h"
#include "scratchFile.h"
#include "uniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder at rel (n bytes) below dir, opened beneath it one component at
// a time, never through a link; flags for the last. -1 with errno.
int openbelow(int dir, const char *rel, std::size_t n, int flags)
{
	uniquefd fd(-1);
	std::size_t failed = 0;
	if (int err = walkbeneath(dir, rel, n, false, nullptr, failed, flags, &fd)) {
		errno = err;
		return -1;
	}
	return fd.release();
}

// Whether name in the folder open on dir is a sprite: a regular file that
// starts with the identifier. Opened without waiting, so that a FIFO put
// there holds nothing up.
bool isspritefile(int dir, const char *name)
{
	uniquefd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	struct stat st;
	char head[widthoffset]; // the identifier and its two zero bytes
	return fd.ok() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
	       pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
	       std::memcmp(head, identifier, sizeof identifier) == 0 && head[widthoffset - 1] == '\0';
}

constexpr char hiddenend[] = ".tilewright-";
constexpr std::size_t hiddentail = sizeof hiddenend - 1 + 8; // ".tilewright-" and eight hex digits

} // namespace

void treeremoval::say(const char *rel, std::size_t n, const char *name, bool folder)
{
	line l(STDOUT_FILENO);
	l.text("deleting ").text(shown_);
	if (shown_[0] != '\0' && shown_[std::strlen(shown_) - 1] != '/')
		l.text("/");
	bytestring r;
	r.append(rel, n);
	l.text(r.c_str());
	if (n != 0 && name != nullptr)
		l.text("/");
	l.text(name != nullptr ? name : "").text(folder ? "/" : "").send();
}

void treeremoval::sprite(const char *naming, std::size_t n)
{
	const void *slash = memrchr(naming, '/', n);
	std::size_t f = slash != nullptr ? static_cast<std::size_t>(static_cast<const char *>(slash) - naming) : 0;
	if (!started_ || f != folder_.size() || std::memcmp(naming, folder_.c_str(), f) != 0) {
		flush();
		folder_.clear();
		folder_.append(naming, f);
		started_ = true;
	}
	bytestring name;
	name.append(naming + f + (slash != nullptr), n - f - (slash != nullptr)).append(".spr");
	names_.add(name.c_str(), name.size());
}

// The sprites of one folder, and the hidden files beside them.
void treeremoval::flush()
{
	if (!started_ || names_.size() == 0)
		return;
	uniquefd fd(dir_ >= 0 ? openbelow(dir_, folder_.c_str(), folder_.size(), O_RDONLY) : -1);
	if (!fd.ok()) {
		// A folder that is not there holds nothing to remove.
		names_.clear();
		return;
	}
	bool removed = false;
	for (std::size_t i = 0; i < names_.size(); ++i) {
		const char *name = names_.name(i);
		if (!isspritefile(fd.get(), name))
			continue;
		if (dryrun_) {
			say(folder_.c_str(), folder_.size(), name, false);
			continue;
		}
		if (unlinkat(fd.get(), name, 0) == 0) {
			removed = true;
			continue;
		}
		if (errno == ENOENT)
			continue;
		bytestring shown;
		shown.append(shown_).push('/').append(folder_);
		if (!folder_.empty())
			shown.push('/');
		shown.append(name);
		fail("cannot remove", shown.c_str(), errno);
		bytestring naming;
		naming.append(folder_);
		if (!naming.empty())
			naming.push('/');
		naming.append(name, names_.length(i) - 4);
		failed_.append(naming).push('\0');
	}
	// The hidden files beside them, each found by the sprite it is for,
	// taken in byte order.
	names_.sort();
	namelist hidden;
	alignas(dirent64) char buf[32768];
	for (ssize_t got; (got = getdents64(fd.get(), buf, sizeof buf)) > 0;) {
		for (ssize_t at = 0; at < got;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			at += d->d_reclen;
			const char *entry = d->d_name;
			std::size_t len = std::strlen(entry);
			if (entry[0] != '.' || len <= hiddentail + 1 ||
			    std::memcmp(entry + len - hiddentail, hiddenend, sizeof hiddenend - 1) != 0)
				continue;
			bytestring name;
			name.append(entry + 1, len - hiddentail - 1);
			// By its name; a long one, cut to fit, by each sprite's cut.
			std::size_t lo = 0;
			bool mine = names_.has(name.c_str(), &lo) && ishiddenname(entry, names_.name(lo));
			for (std::size_t i = 0; !mine && name.size() >= NAME_MAX / 2 && i < names_.size(); ++i)
				mine = ishiddenname(entry, names_.name(i));
			if (mine)
				hidden.add(entry, len);
		}
	}
	hidden.sort();
	for (std::size_t i = 0; i < hidden.size(); ++i) {
		if (dryrun_)
			say(folder_.c_str(), folder_.size(), hidden.name(i), false);
		else if (unlinkat(fd.get(), hidden.name(i), 0) == 0)
			removed = true;
	}
	if (removed)
		emptied_.add(folder_.c_str(), folder_.size());
	names_.clear();
}

void treeremoval::folders(const char *made, std::size_t n, bool all)
{
	flush();
	started_ = false;
	if (dryrun_ || dir_ < 0)
		return;
	// The folders that may go: every one made, or those above each folder
	// emptied that a run made.
	namelist mine, candidates;
	for (std::size_t at = 0; at < n;) {
		std::size_t len = std::strlen(made + at);
		if (len != 0)
			mine.add(made + at, len);
		at += len + 1;
	}
	mine.sort();
	if (all) {
		for (std::size_t i = 0; i < mine.size(); ++i)
			candidates.add(mine.name(i), mine.length(i));
	} else {
		for (std::size_t i = 0; i < emptied_.size(); ++i) {
			bytestring rel;
			rel.append(emptied_.name(i), emptied_.length(i));
			while (!rel.empty()) {
				if (mine.has(rel.c_str()))
					candidates.add(rel.c_str(), rel.size());
				const char *slash = std::strrchr(rel.c_str(), '/');
				rel.truncate(slash != nullptr ? static_cast<std::size_t>(slash - rel.c_str()) : 0);
			}
		}
	}
	candidates.sort();
	// Deepest first: a folder sorts after the one above it.
	for (std::size_t i = candidates.size(); i > 0; --i) {
		const char *rel = candidates.name(i - 1);
		if (i < candidates.size() && std::strcmp(rel, candidates.name(i)) == 0)
			continue;
		const char *slash = std::strrchr(rel, '/');
		std::size_t up = slash != nullptr ? static_cast<std::size_t>(slash - rel) : 0;
		uniquefd parent(openbelow(dir_, rel, up, O_PATH));
		if (parent.ok() && unlinkat(parent.get(), slash != nullptr ? slash + 1 : rel, AT_REMOVEDIR) == 0)
			removed_.add(rel, candidates.length(i - 1));
	}
	removed_.sort();
}

// --delete, after the run: the recorded sprites whose sheets went, as
// merge() found them, unless a folder of the tree could not be read, which
// would take the sprites of every sheet in it (rsync's rule). Returns the
// status to end with, at least status.
int deletegone(treerecords &records, int dir, const char *target, bool dryrun, bool complete, int status)
{
	if (!complete) {
		line().text(progname).text(": not deleting anything: a folder of the tree could not be read").send();
		return 2;
	}
	if (!records.anygone())
		return dryrun ? status : records.settle("", 0) != 0 ? 2 : status;
	treeremoval gone(dir, target, dryrun);
	namereader names(records.gone());
	bytestring name, made;
	while (names.next(name))
		gone.sprite(name.c_str(), name.size());
	if (int s = records.readall("folders", made, false))
		return s;
	gone.folders(made.c_str(), made.size(), false);
	if (dryrun)
		return status;
	if (int s = records.dropfolders(gone.removedfolders()))
		return s;
	if (int s = records.settle(gone.failed().c_str(), gone.failed().size()))
		return s;
	return gone.anyfailed() || names.err() != 0 ? 2 : status;
}

// --clean: every sprite the records name, the hidden files beside them, the
// folders the runs made, the records, and the folders above that the runs
// made, each folder once it is empty. Returns the status to end with.
int cleantree(const char *target, const char *state, bool dry)
{
	bytestring cwd;
	if (!currentfolder(cwd)) {
		fail("cannot find", ".", errno);
		return 2;
	}
	treerecords records;
	if (int status = records.locate(target, state, cwd))
		return status;
	if (int status = records.open(false, !dry, target))
		return status;
	if (!records.exists())
		return 0; // no run made anything to remove
	uniquefd dir(open(target, O_PATH | O_DIRECTORY | O_CLOEXEC));
	treeremoval all(dir.get(), target, dry);
	bytestring names, made;
	if (int status = records.readall("sprites", names, true))
		return status;
	for (std::size_t at = 0; at < names.size();) {
		std::size_t len = std::strlen(names.c_str() + at);
		all.sprite(names.c_str() + at, len);
		at += len + 1;
	}
	if (int status = records.readall("folders", made, false))
		return status;
	all.folders(made.c_str(), made.size(), true);
	dir.reset(-1);
	if (all.anyfailed())
		return 2; // the records stay, for the next --clean
	return records.removeall(dry);
}
