#include "sheetTree.h"

#include "growArray.h"
#include "messages.h"
#include "scratchFile.h"
#include "targetFolder.h"
#include "uniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <new>
#include <unistd.h>

struct sheettree::operand {
	std::size_t shown, shownlen, naming, naminglen; // in opnames_
	int fd;    // a folder operand's own, O_PATH; -1 for a file
	std::size_t index; // among the command line's operands
};

struct sheettree::folder {
	unsigned op;
	std::size_t rel, rellen;       // in paths_: the path below the operand's folder
	std::size_t naming, naminglen; // in paths_, once sorted
	dev_t dev;
	ino_t ino;
	bool file;  // a file operand, which is a sheet of its own
	bool holds; // holds a sheet, as holdssheets() noted
	bool unread; // the search could not read it, and said so
	bool listed; // its sheets' names are in names_, the bytes [names, names + nameslen)
	off_t names;
	std::size_t nameslen;
};

struct sheettree::pending {
	unsigned op;
	std::size_t rel, rellen; // in paths_
};

// The folders searched, and those above them, by device and inode.
struct sheettree::identity {
	dev_t dev;
	ino_t ino;
	int how; // 0: a free slot; above or searched
};

namespace {

constexpr int above = 1, searched = 2;

std::size_t slotof(const struct stat &st, std::size_t cap)
{
	auto h = (static_cast<std::uint64_t>(st.st_dev) * 0x9e3779b97f4a7c15ull) ^ static_cast<std::uint64_t>(st.st_ino);
	h ^= h >> 29;
	h *= 0xbf58476d1ce4e5b9ull;
	return static_cast<std::size_t>(h ^ (h >> 32)) & (cap - 1);
}

// What an entry of a folder is, by its d_type, and for a link or a type
// the file system does not say, by a look at it: a folder (reached without
// a link), a link to a folder, or anything else. A link that leads nowhere
// is anything else: a sheet that fails to open, if its name matches.
enum class kind { folder, linktofolder, other };

kind kindof(int dir, const char *name, unsigned char type, struct stat &st)
{
	if (type == DT_UNKNOWN) {
		if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
			return kind::other;
		type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
	}
	if (type == DT_DIR)
		return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) ? kind::folder : kind::other;
	if (type == DT_LNK)
		return fstatat(dir, name, &st, 0) == 0 && S_ISDIR(st.st_mode) ? kind::linktofolder : kind::other;
	return kind::other;
}

// Calls each(name, type) for every entry of the folder open on fd but "."
// and ".."; stops early where each says false. Returns 0 or the reason the
// folder could not be read.
template <class F> int eachentry(int fd, F each)
{
	alignas(dirent64) char buf[32768];
	for (;;) {
		ssize_t n = getdents64(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno;
		if (n == 0)
			return 0;
		for (ssize_t at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			at += d->d_reclen;
			const char *name = d->d_name;
			if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
				continue;
			if (!each(name, d->d_type))
				return 0;
		}
	}
}

bool sameidentity(const struct stat &a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

} // namespace

namelist::~namelist()
{
	std::free(items_);
	std::free(at_);
	std::free(len_);
	std::free(tag_);
}

void namelist::clear()
{
	bytes_.clear();
	count_ = 0;
	failed_ = false;
}

void namelist::add(const char *name, std::size_t n, std::size_t tag)
{
	if (count_ == cap_) {
		std::size_t cap = cap_ == 0 ? 64 : cap_ * 2;
		bool ok = true;
		for (std::size_t **a : {&at_, &len_, &tag_}) {
			auto *p = static_cast<std::size_t *>(std::realloc(*a, cap * sizeof **a));
			ok = ok && p != nullptr;
			if (p != nullptr)
				*a = p;
		}
		auto *items = static_cast<item *>(std::realloc(items_, cap * sizeof *items_));
		if (items != nullptr)
			items_ = items;
		if (!ok || items == nullptr) {
			failed_ = true;
			return;
		}
		cap_ = cap;
	}
	at_[count_] = bytes_.size();
	len_[count_] = n;
	tag_[count_++] = tag;
	bytes_.append(name, n).push('\0');
}

void namelist::sort()
{
	const char *base = bytes_.c_str();
	for (std::size_t i = 0; i < count_; ++i)
		items_[i] = {at_[i], tag_[i]};
	std::sort(items_, items_ + count_, [base](const item &a, const item &b) {
		int c = std::strcmp(base + a.at, base + b.at);
		return c != 0 ? c < 0 : a.tag < b.tag;
	});
	for (std::size_t i = 0; i < count_; ++i) {
		at_[i] = items_[i].at;
		tag_[i] = items_[i].tag;
		len_[i] = std::strlen(base + at_[i]);
	}
}

bool namelist::has(const char *name, std::size_t *at) const
{
	std::size_t lo = 0, hi = count_;
	while (lo < hi) {
		std::size_t mid = (lo + hi) / 2;
		if (std::strcmp(this->name(mid), name) < 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (at != nullptr)
		*at = lo;
	return lo < count_ && std::strcmp(this->name(lo), name) == 0;
}

sheettree::~sheettree()
{
	for (unsigned i = 0; i < nops_; ++i)
		if (ops_[i].fd >= 0)
			close(ops_[i].fd);
	std::free(ops_);
	std::free(folders_);
	std::free(links_);
	std::free(seen_);
	std::free(skips_);
	std::free(globs_);
	std::free(suffixes_);
}

bool sheettree::outofmemory()
{
	if (!failed_)
		line().text(progname).text(": cannot keep the folders searched: ").text(std::strerror(ENOMEM)).send();
	failed_ = true;
	return false;
}

bool sheettree::addpattern(const char *glob)
{
	auto *g = static_cast<const char **>(std::realloc(globs_, (nglobs_ + 1) * sizeof *globs_));
	if (g == nullptr)
		return outofmemory();
	globs_ = g;
	auto *x = static_cast<std::size_t *>(std::realloc(suffixes_, (nglobs_ + 1) * sizeof *suffixes_));
	if (x == nullptr)
		return outofmemory();
	suffixes_ = x;
	// "*SUFFIX", whose SUFFIX holds none of fnmatch's special bytes,
	// matches what ends in SUFFIX, without fnmatch's cost on every name.
	std::size_t n = 0;
	if (glob[0] == '*' && glob[1] != '\0' && std::strpbrk(glob + 1, "*?[\\") == nullptr)
		n = std::strlen(glob + 1);
	suffixes_[nglobs_] = n;
	globs_[nglobs_++] = glob;
	return true;
}

bool sheettree::skip(const struct stat &st)
{
	auto *s = static_cast<struct stat *>(std::realloc(skips_, (nskips_ + 1) * sizeof *skips_));
	if (s == nullptr)
		return outofmemory();
	skips_ = s;
	skips_[nskips_++] = st;
	return true;
}

bool sheettree::skipped(const struct stat &st) const
{
	for (int i = 0; i < nskips_; ++i)
		if (sameidentity(st, skips_[i].st_dev, skips_[i].st_ino))
			return true;
	return false;
}

namespace {

bool endswith(const char *name, const char *suffix, std::size_t n)
{
	std::size_t len = std::strlen(name);
	return len >= n && std::memcmp(name + len - n, suffix, n) == 0;
}

} // namespace

bool sheettree::matches(const char *name) const
{
	if (nglobs_ == 0)
		return endswith(name, ".png", 4); // "*.png"
	for (int i = 0; i < nglobs_; ++i)
		if (suffixes_[i] != 0 ? endswith(name, globs_[i] + 1, suffixes_[i]) : fnmatch(globs_[i], name, 0) == 0)
			return true;
	return false;
}

int sheettree::marked(const struct stat &st) const
{
	if (capseen_ == 0)
		return 0;
	for (std::size_t at = slotof(st, capseen_); seen_[at].how != 0; at = (at + 1) & (capseen_ - 1))
		if (seen_[at].dev == st.st_dev && seen_[at].ino == st.st_ino)
			return seen_[at].how;
	return 0;
}

bool sheettree::mark(const struct stat &st, int how)
{
	if ((nseen_ + 1) * 2 > capseen_) {
		std::size_t cap = capseen_ == 0 ? 256 : capseen_ * 2;
		auto *s = static_cast<identity *>(std::calloc(cap, sizeof(identity)));
		if (s == nullptr)
			return outofmemory();
		for (std::size_t i = 0; i < capseen_; ++i) {
			if (seen_[i].how == 0)
				continue;
			struct stat k {};
			k.st_dev = seen_[i].dev;
			k.st_ino = seen_[i].ino;
			std::size_t at = slotof(k, cap);
			while (s[at].how != 0)
				at = (at + 1) & (cap - 1);
			s[at] = seen_[i];
		}
		std::free(seen_);
		seen_ = s;
		capseen_ = cap;
	}
	std::size_t at = slotof(st, capseen_);
	for (; seen_[at].how != 0; at = (at + 1) & (capseen_ - 1)) {
		if (seen_[at].dev == st.st_dev && seen_[at].ino == st.st_ino) {
			seen_[at].how = how > seen_[at].how ? how : seen_[at].how;
			return true;
		}
	}
	seen_[at] = {st.st_dev, st.st_ino, how};
	++nseen_;
	return true;
}

// Every folder above the one open on fd, up to the top, as above: a link to
// one of them leads to a folder that holds one searched. Stops at the first
// one noted already, whose own are noted too.
bool sheettree::markabove(int fd)
{
	uniquefd at(-1);
	for (int dir = fd;;) {
		struct stat self, up;
		int parent = openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (parent < 0)
			return true; // nothing more to note; a link there is then followed
		at.reset(parent);
		if (fstat(dir, &self) != 0 || fstat(parent, &up) != 0 || sameidentity(self, up.st_dev, up.st_ino) ||
		    marked(up) != 0)
			return true;
		if (!mark(up, above))
			return false;
		dir = parent;
	}
}

void sheettree::cannot(const char *what, unsigned op, const char *rel, std::size_t n, int err) const
{
	bytestring path;
	const operand &o = ops_[op];
	path.append(opnames_.c_str() + o.shown, o.shownlen);
	if (n != 0)
		path.push('/').append(rel, n);
	fail(what, path.c_str(), err == ESTALE ? "it changed while it was searched" : reasontext(err));
}

bool sheettree::addoperand(const char *arg, std::size_t index)
{
	std::size_t len = std::strlen(arg);
	// The marker, "/./" inside or "/." at the end; the first one counts.
	const char *marker = nullptr;
	for (const char *p = std::strstr(arg, "/."); p != nullptr; p = std::strstr(p + 1, "/.")) {
		if (p[2] == '/' || p[2] == '\0') {
			marker = p;
			break;
		}
	}
	bytestring shown, naming;
	const char *after = nullptr;
	if (marker != nullptr) {
		shown.append(arg, static_cast<std::size_t>(marker - arg));
		after = marker + (marker[2] == '\0' ? 2 : 3);
		while (*after == '/')
			++after;
		if (shown.empty() || *after != '\0')
			shown.push('/');
		shown.append(after);
	} else {
		shown.append(arg, len);
	}
	while (shown.size() > 1 && shown.back() == '/')
		shown.truncate(shown.size() - 1);
	if (marker != nullptr && !byshown_) {
		naming.append(after);
	} else {
		// The whole path, less its leading "./" components, as under -t.
		const char *p = shown.c_str();
		while (p[0] == '.' && p[1] == '/') {
			p += 2;
			while (*p == '/')
				++p;
		}
		if (!(p[0] == '.' && p[1] == '\0'))
			naming.append(p);
	}
	while (!naming.empty() && naming.back() == '/')
		naming.truncate(naming.size() - 1);
	operand o{opnames_.size(), shown.size(), 0, naming.size(), -1, index};
	opnames_.append(shown);
	o.naming = opnames_.size();
	opnames_.append(naming);
	if (opnames_.failed() || shown.failed() || naming.failed())
		return outofmemory();
	auto *ops = static_cast<operand *>(std::realloc(ops_, (nops_ + 1) * sizeof *ops_));
	if (ops == nullptr)
		return outofmemory();
	ops_ = ops;
	ops_[nops_++] = o;
	return true;
}

bool sheettree::addfolder(unsigned op, const char *rel, std::size_t n, const struct stat &st, bool file)
{
	if (!growarray(folders_, nfolders_, capfolders_, 16))
		return outofmemory();
	std::size_t at = paths_.size();
	paths_.append(rel, n);
	if (paths_.failed())
		return outofmemory();
	folders_[nfolders_++] = {op, at, n, 0, 0, st.st_dev, st.st_ino, file, false, false, false, 0, 0};
	return file || mark(st, searched);
}

bool sheettree::addlink(unsigned op, const char *rel, std::size_t n)
{
	if (!growarray(links_, nlinks_, caplinks_, 16))
		return outofmemory();
	std::size_t at = paths_.size();
	paths_.append(rel, n);
	if (paths_.failed())
		return outofmemory();
	links_[nlinks_++] = {op, at, n};
	return true;
}

int sheettree::open(unsigned op, const char *rel, std::size_t n, int flags, int &fd) const
{
	// The operand's own folder, reopened as asked, or each component below
	// it in turn, links followed: the search took some folders through them.
	int dir = ops_[op].fd;
	if (n == 0) {
		fd = openat(dir, ".", flags | O_DIRECTORY | O_CLOEXEC);
		return fd < 0 ? errno : 0;
	}
	uniquefd at(-1);
	for (std::size_t i = 0; i < n; ++i) {
		std::size_t start = i;
		while (i < n && rel[i] != '/')
			++i;
		char name[NAME_MAX + 1];
		if (i - start > NAME_MAX)
			return ENAMETOOLONG;
		std::memcpy(name, rel + start, i - start);
		name[i - start] = '\0';
		int next = openat(dir, name, (i >= n ? flags : O_PATH) | O_DIRECTORY | O_CLOEXEC);
		if (next < 0)
			return errno;
		at.reset(next);
		dir = next;
	}
	fd = at.release();
	return 0;
}

// Folder f opened with flags into fd, one component at a time from its
// operand's folder, and checked to be the folder the search found. Returns 0,
// or the reason (ESTALE: another folder is there now).
int sheettree::openchecked(const folder &f, int flags, uniquefd &fd) const
{
	int raw = -1;
	int err = open(f.op, paths_.c_str() + f.rel, f.rellen, flags, raw);
	fd.reset(raw);
	struct stat st;
	if (err == 0 && fstat(raw, &st) != 0)
		err = errno;
	if (err == 0 && !sameidentity(st, f.dev, f.ino))
		err = ESTALE;
	return err;
}

// Searches the folders from first on, as they are added: each real folder
// below, and the links to folders for the next round. ok goes false for a
// folder that could not be read. False when memory ran out.
bool sheettree::searchfrom(std::size_t first, bool &ok)
{
	bytestring rel;
	for (std::size_t i = first; i < nfolders_; ++i) {
		folder f = folders_[i];
		if (f.file)
			continue;
		uniquefd held(-1);
		int err = openchecked(f, O_RDONLY, held);
		int fd = held.get();
		const off_t names = namesat_;
		if (err == 0) {
			err = eachentry(fd, [&](const char *name, unsigned char type) {
				if (name[0] == '.')
					return true;
				struct stat child;
				kind k = kindof(fd, name, type, child);
				if (k == kind::other && namesout_ != nullptr && matches(name)) {
					std::size_t n = std::strlen(name);
					namesout_->put(name, n);
					namesat_ += static_cast<off_t>(n + 1);
				}
				if (k == kind::other || skipped(child))
					return true;
				rel.clear();
				rel.append(paths_.c_str() + f.rel, f.rellen);
				if (!rel.empty())
					rel.push('/');
				rel.append(name);
				if (rel.failed())
					return outofmemory();
				if (k == kind::linktofolder)
					return addlink(f.op, rel.c_str(), rel.size());
				if (marked(child) == searched)
					return true;
				return addfolder(f.op, rel.c_str(), rel.size(), child, false);
			});
		}
		if (failed_)
			return false;
		if (err != 0) {
			cannot("cannot read", f.op, paths_.c_str() + f.rel, f.rellen, err);
			folders_[i].unread = true;
			ok = false;
		} else if (namesout_ != nullptr) {
			folders_[i].listed = true;
			folders_[i].names = names;
			folders_[i].nameslen = static_cast<std::size_t>(namesat_ - names);
		}
	}
	return true;
}

// The links waiting, round after round, each in byte order of its path.
bool sheettree::followlinks(bool &ok)
{
	while (nlinks_ > 0) {
		pending *round = links_;
		std::size_t n = nlinks_;
		links_ = nullptr;
		nlinks_ = caplinks_ = 0;
		const char *base = paths_.c_str();
		const operand *ops = ops_;
		std::sort(round, round + n, [base, ops](const pending &a, const pending &b) {
			if (a.op != b.op)
				return ops[a.op].index < ops[b.op].index;
			int c = std::memcmp(base + a.rel, base + b.rel, a.rellen < b.rellen ? a.rellen : b.rellen);
			return c != 0 ? c < 0 : a.rellen < b.rellen;
		});
		bool kept = true;
		for (std::size_t i = 0; kept && i < n; ++i) {
			int fd = -1;
			int err = open(round[i].op, paths_.c_str() + round[i].rel, round[i].rellen, O_PATH, fd);
			uniquefd held(fd);
			struct stat st;
			if (err == 0 && fstat(fd, &st) != 0)
				err = errno;
			if (err != 0) {
				cannot("cannot open", round[i].op, paths_.c_str() + round[i].rel, round[i].rellen, err);
				ok = false;
				continue;
			}
			if (skipped(st) || marked(st) != 0)
				continue;
			// A copy: adding the folder may move paths_.
			bytestring rel;
			rel.append(paths_.c_str() + round[i].rel, round[i].rellen);
			kept = !rel.failed() && addfolder(round[i].op, rel.c_str(), rel.size(), st, false) && markabove(fd) &&
			       searchfrom(nfolders_ - 1, ok);
		}
		std::free(round);
		if (!kept)
			return false;
	}
	return true;
}

bool sheettree::addoperands(char *const *operands, int n)
{
	for (int i = 0; i < n; ++i)
		if (!addoperand(operands[i], static_cast<std::size_t>(i)))
			return false;
	return true;
}

bool sheettree::search()
{
	bool ok = true;
	// Where no unnamed file can be made, or its writes fail, the plan reads
	// each folder again instead.
	void *room = scratchfile(names_) == 0 ? std::malloc(sizeof(namewriter)) : nullptr;
	if (room != nullptr)
		namesout_ = new (room) namewriter(names_.get());
	for (unsigned op = 0; op < nops_; ++op) {
		operand &o = ops_[op];
		const char *shown = opnames_.c_str() + o.shown;
		bytestring path; // the operand's shown path, NUL-terminated on its own
		path.append(shown, o.shownlen);
		if (path.failed())
			return outofmemory();
		int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		struct stat st;
		if (fd < 0 && errno == ENOTDIR && stat(path.c_str(), &st) == 0) {
			if (!addfolder(op, "", 0, st, true))
				return false;
			continue;
		}
		if (fd < 0 || fstat(fd, &st) != 0) {
			fail("cannot open", path.c_str(), errno);
			if (fd >= 0)
				close(fd);
			ok = false;
			operandfailed_ = true;
			continue;
		}
		if (skipped(st) || marked(st) == searched) {
			close(fd); // found already, or the sprites' own: no folder of its own to search
			continue;
		}
		o.fd = fd;
		if (!addfolder(op, "", 0, st, false) || !markabove(fd))
			return false;
	}
	bool searched = searchfrom(0, ok) && followlinks(ok);
	if (namesout_ != nullptr) {
		namesfailed_ = namesout_->flush() != 0;
		namesout_->~namewriter();
		std::free(namesout_);
		namesout_ = nullptr;
	}
	if (!searched)
		return false;
	sortfolders();
	return ok && !failed_;
}

void sheettree::sortfolders()
{
	// Each folder's naming path, after the paths below the operands.
	for (std::size_t i = 0; i < nfolders_; ++i) {
		folder &f = folders_[i];
		const operand &o = ops_[f.op];
		f.naming = paths_.size();
		const char *opnaming = opnames_.c_str() + o.naming;
		if (f.file) {
			// The folder of the operand's naming path; its name is the sheet.
			const char *slash = static_cast<const char *>(memrchr(opnaming, '/', o.naminglen));
			paths_.append(opnaming, slash != nullptr ? static_cast<std::size_t>(slash - opnaming) : 0);
		} else {
			paths_.append(opnaming, o.naminglen);
			if (o.naminglen != 0 && f.rellen != 0)
				paths_.push('/');
			paths_.append(paths_.c_str() + f.rel, f.rellen);
		}
		f.naminglen = paths_.size() - f.naming;
	}
	if (paths_.failed()) {
		outofmemory();
		return;
	}
	const char *base = paths_.c_str();
	std::sort(folders_, folders_ + nfolders_, [base, this](const folder &a, const folder &b) {
		std::size_t n = a.naminglen < b.naminglen ? a.naminglen : b.naminglen;
		int c = std::memcmp(base + a.naming, base + b.naming, n);
		if (c != 0 || a.naminglen != b.naminglen)
			return c != 0 ? c < 0 : a.naminglen < b.naminglen;
		if (a.op != b.op)
			return ops_[a.op].index < ops_[b.op].index;
		return a.rel < b.rel;
	});
}

const char *sheettree::naming(std::size_t i) const { return paths_.c_str() + folders_[i].naming; }
std::size_t sheettree::naminglen(std::size_t i) const { return folders_[i].naminglen; }
bool sheettree::isfile(std::size_t i) const { return folders_[i].file; }
bool sheettree::readable(std::size_t i) const { return !folders_[i].unread; }
std::size_t sheettree::operandof(std::size_t i) const { return ops_[folders_[i].op].index; }

std::size_t sheettree::newpart(std::size_t i, std::size_t shownlen) const
{
	const folder &f = folders_[i];
	if (f.file || f.rellen == 0)
		return 0;
	const void *slash = memrchr(paths_.c_str() + f.rel, '/', f.rellen);
	std::size_t last = slash != nullptr ? f.rellen - (static_cast<const char *>(slash) - (paths_.c_str() + f.rel)) - 1 : f.rellen;
	return shownlen - last;
}

void sheettree::shown(std::size_t i, bytestring &out) const
{
	const folder &f = folders_[i];
	const operand &o = ops_[f.op];
	const char *s = opnames_.c_str() + o.shown;
	if (f.file) {
		const char *slash = static_cast<const char *>(memrchr(s, '/', o.shownlen));
		if (slash == s)
			out.push('/');
		else if (slash != nullptr)
			out.append(s, static_cast<std::size_t>(slash - s));
		return;
	}
	out.append(s, o.shownlen);
	if (f.rellen != 0) {
		if (out.back() != '/')
			out.push('/');
		out.append(paths_.c_str() + f.rel, f.rellen);
	}
}

int sheettree::openfolder(std::size_t i, uniquefd &out) const
{
	const folder &f = folders_[i];
	return f.file ? ENOTDIR : openchecked(f, O_PATH, out);
}

int sheettree::sheets(std::size_t i, namelist &out) const
{
	out.clear();
	const folder &f = folders_[i];
	if (f.file) {
		const operand &o = ops_[f.op];
		const char *s = opnames_.c_str() + o.shown;
		const char *slash = static_cast<const char *>(memrchr(s, '/', o.shownlen));
		const char *name = slash != nullptr ? slash + 1 : s;
		out.add(name, static_cast<std::size_t>(s + o.shownlen - name));
		return out.failed() ? ENOMEM : 0;
	}
	int err = 0;
	if (f.listed && !namesfailed_) {
		// The names the search wrote down, NUL after each.
		char *buf = static_cast<char *>(std::malloc(f.nameslen > 0 ? f.nameslen : 1));
		if (buf == nullptr)
			return ENOMEM;
		for (std::size_t got = 0; err == 0 && got < f.nameslen;) {
			ssize_t n = pread(names_.get(), buf + got, f.nameslen - got, f.names + static_cast<off_t>(got));
			if (n < 0 && errno != EINTR)
				err = errno;
			else if (n == 0)
				err = EIO; // shorter than it was written
			else if (n > 0)
				got += static_cast<std::size_t>(n);
		}
		for (std::size_t at = 0; err == 0 && at < f.nameslen;) {
			std::size_t n = std::strlen(buf + at);
			out.add(buf + at, n);
			at += n + 1;
		}
		std::free(buf);
	} else {
		uniquefd held(-1);
		err = openchecked(f, O_RDONLY, held);
		int fd = held.get();
		if (err == 0) {
			err = eachentry(fd, [&](const char *name, unsigned char type) {
				struct stat ignored;
				if (name[0] != '.' && matches(name) && kindof(fd, name, type, ignored) == kind::other)
					out.add(name, std::strlen(name));
				return true;
			});
		}
	}
	if (err == 0 && out.failed())
		err = ENOMEM;
	if (err == 0)
		out.sort();
	return err;
}

void sheettree::describe(bytestring &out) const
{
	for (unsigned i = 0; i < nops_; ++i) {
		if (i > 0)
			out.append(i + 1 == nops_ ? " or " : ", ");
		out.append(opnames_.c_str() + ops_[i].shown, ops_[i].shownlen);
	}
}

void sheettree::holdssheets(std::size_t i) { folders_[i].holds = true; }
bool sheettree::holdssheet(std::size_t i) const { return folders_[i].holds; }

// The operands are kept in command-line order, one for each.
bool sheettree::isfolder(std::size_t op) const { return ops_[op].fd >= 0; }

void sheettree::operandpath(std::size_t op, bytestring &out) const
{
	out.append(opnames_.c_str() + ops_[op].shown, ops_[op].shownlen);
}

void sheettree::describeglobs(bytestring &out) const
{
	if (nglobs_ == 0)
		out.append("*.png");
	for (int i = 0; i < nglobs_; ++i) {
		if (i > 0)
			out.append(i + 1 == nglobs_ ? " or " : ", ");
		out.append(globs_[i]);
	}
}

bool sheettree::holdssheets(const char *abs, std::size_t n, const char *cwd, std::size_t cwdlen) const
{
	bytestring path, full;
	for (std::size_t i = 0; i < nfolders_; ++i) {
		if (!folders_[i].holds)
			continue;
		path.clear();
		full.clear();
		shown(i, path);
		abspath(full, cwd, cwdlen, path.c_str(), path.size());
		if (full.size() >= n && std::memcmp(full.c_str(), abs, n) == 0 && (full.size() == n || full.c_str()[n] == '/'))
			return true;
	}
	return false;
}

const char *sheettree::namingproblem(bytestring &what) const
{
	bytestring naming;
	for (unsigned i = 0; i < nops_; ++i) {
		naming.clear();
		naming.append(opnames_.c_str() + ops_[i].naming, ops_[i].naminglen);
		if (const char *why = targetproblem(naming.c_str())) {
			what.append(opnames_.c_str() + ops_[i].shown, ops_[i].shownlen);
			return why;
		}
	}
	return nullptr;
}
