/*
 * Builds and queries the table of frame sizes. addfile() and addoption() parse their input and
 * both end in add(), which overwrites an entry with the same key, so the order of those calls
 * decides which size wins. setbase() has to come before them, because relative paths are joined to
 * base_. foldersize() and sheetsize() mark the entries they match as used, and reportunused() goes
 * by those marks, so it belongs after the last look-up. Entries hold offsets into keys_, which
 * grows as paths are appended.
 */
#include "sizeTable.h"

#include "batchOptions.h"
#include "frameSizeFile.h"
#include "growArray.h"
#include "messages.h"
#include "uniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::uint64_t hashof(const char *s, std::size_t n)
{
	std::uint64_t h = 14695981039346656037ull; // FNV-1a
	// Without the cast, a byte above 127 would be sign-extended where char is signed and would
	// change the high bits of the hash.
	for (std::size_t i = 0; i < n; ++i)
		h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
	return h;
}

// The whole of the file open on fd, appended to out. Returns 0 or the reason.
int readall(int fd, bytestring &out)
{
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno;
		// A failed append is noticed only here, once the input has been read to its end.
		if (n == 0)
			return out.failed() ? ENOMEM : 0;
		out.append(buf, static_cast<std::size_t>(n));
	}
}

// "tilewright-batch: FILE:LINE: " or "tilewright-batch: --size-of=...: ".
line &where(line &l, const char *source, unsigned long long number)
{
	l.text(progname).text(": ").escaped(source);
	if (number != 0)
		l.text(":").number(number);
	return l.text(": ");
}

} // namespace

// What one file's lines go to: readsizefile()'s callback.
struct sizetable::context {
	sizetable *table;
	unsigned source;
	const char *folder;
	std::size_t folderlen;
	unsigned long long rejected;

	static void take(void *ctx, const sizeentry &e)
	{
		auto &c = *static_cast<context *>(ctx);
		// add() also returns false when memory ran out, so rejected may count that too; addfile()
		// therefore tests failed_ before it looks at the count.
		if (!c.table->add(c.source, e.path, e.pathlen, c.folder, c.folderlen, e.width, e.height, e.line))
			++c.rejected;
	}
};

sizetable::~sizetable()
{
	std::free(entries_);
	std::free(slots_);
	std::free(sources_);
}

void sizetable::setbase(const char *cwd, std::size_t n)
{
	base_.clear();
	base_.append(cwd, n);
}

void sizetable::outofmemory()
{
	if (!failed_)
		line().text(progname).text(": cannot keep the frame sizes: ").text(std::strerror(ENOMEM)).send();
	failed_ = true;
}

bool sizetable::addsource(const char *shown)
{
	auto **sources = static_cast<const char **>(std::realloc(sources_, (nsources_ + 1) * sizeof *sources_));
	if (sources == nullptr) {
		outofmemory();
		return false;
	}
	sources_ = sources;
	// Only the pointer is kept: the caller's string has to live as long as the table, whose
	// messages print it.
	sources_[nsources_++] = shown;
	return true;
}

int sizetable::addfile(const char *path)
{
	bool stdinput = std::strcmp(path, "-") == 0;
	uniquefd fd(stdinput ? -1 : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
	if (!stdinput && !fd.ok()) {
		fail("cannot open", path, errno);
		return 2;
	}
	bytestring text;
	if (int err = readall(stdinput ? STDIN_FILENO : fd.get(), text)) {
		fail("cannot read", path, err);
		return 2;
	}
	if (!addsource(path))
		return 2;
	// The file's own folder, which its relative paths start from.
	bytestring folder;
	const char *slash = std::strrchr(path, '/');
	if (stdinput || slash == nullptr)
		folder.append(base_);
	else
		abspath(folder, base_.c_str(), base_.size(), path, static_cast<std::size_t>(slash - path) + 1);
	context c{this, nsources_ - 1, folder.c_str(), folder.size(), 0};
	// take() raises c.rejected while readsizefile() runs. C++17 evaluates the right side of +=
	// first, so those counts are kept and the returned number is added to them.
	c.rejected += readsizefile(text.c_str(), text.size(), path, context::take, &c);
	if (failed_ || folder.failed())
		return 2;
	return c.rejected != 0 ? 1 : 0;
}

int sizetable::addoption(const char *arg, const char *value)
{
	// The last '=' splits the value, so a path may hold one: "a=b/=32x48" gives the path "a=b/".
	const char *eq = std::strrchr(value, '=');
	const char *x = eq != nullptr ? std::strchr(eq + 1, 'x') : nullptr;
	// An empty path is refused here because add() reads the path's last byte.
	if (eq == nullptr || eq == value || x == nullptr) {
		line l;
		where(l, arg, 0).text("give PATH=WIDTHxHEIGHT").send();
		return 1;
	}
	std::int32_t width = 0, height = 0;
	if (!readwxh(arg, eq + 1, x, width, height))
		return 1;
	if (!addsource(arg))
		return 2;
	if (!add(nsources_ - 1, value, static_cast<std::size_t>(eq - value), base_.c_str(), base_.size(), width, height, 0))
		return failed_ ? 2 : 1;
	return 0;
}

bool sizetable::grow()
{
	if (!growarray(entries_, count_, cap_, 64))
		return false;
	// At least half of the slots stay free, so every probe reaches a free one and ends. With 128
	// slots the 65th entry (65 * 2 = 130) doubles the table.
	if ((count_ + 1) * 2 <= nslots_)
		return true;
	// The size stays a power of two, which lets & (n - 1) stand for the remainder.
	std::size_t n = nslots_ == 0 ? 128 : nslots_ * 2;
	auto *slots = static_cast<std::uint32_t *>(std::calloc(n, sizeof(std::uint32_t)));
	if (slots == nullptr)
		return false;
	// A key's slot depends on the table's size, so each is placed anew. The old slots are freed
	// only afterwards; a failed calloc leaves them in use.
	for (std::size_t i = 0; i < count_; ++i) {
		std::size_t at = hashof(keys_.c_str() + entries_[i].key, entries_[i].keylen) & (n - 1);
		while (slots[at] != 0)
			at = (at + 1) & (n - 1);
		slots[at] = static_cast<std::uint32_t>(i + 1);
	}
	std::free(slots_);
	slots_ = slots;
	nslots_ = n;
	return true;
}

const sizetable::entry *sizetable::find(const char *key, std::size_t n) const
{
	if (nslots_ == 0)
		return nullptr;
	for (std::size_t at = hashof(key, n) & (nslots_ - 1); slots_[at] != 0; at = (at + 1) & (nslots_ - 1)) {
		const entry &e = entries_[slots_[at] - 1];
		if (e.keylen == n && std::memcmp(keys_.c_str() + e.key, key, n) == 0)
			return &e;
	}
	return nullptr;
}

sizetable::entry *sizetable::find(const char *key, std::size_t n)
{
	return const_cast<entry *>(static_cast<const sizetable *>(this)->find(key, n));
}

bool sizetable::add(unsigned source, const char *path, std::size_t pathlen, const char *folder, std::size_t folderlen,
		    std::int32_t width, std::int32_t height, unsigned long long number)
{
	scratch_.clear();
	abspath(scratch_, folder, folderlen, path, pathlen);
	// The slash at the end keeps a folder's key apart from a sheet's: in folder "/w", "ui/"
	// becomes "/w/ui/". The root already ends in one and gets no second.
	if (path[pathlen - 1] == '/' && scratch_.back() != '/')
		scratch_.push('/');
	if (scratch_.failed()) {
		outofmemory();
		return false;
	}
	if (entry *e = find(scratch_.c_str(), scratch_.size())) {
		// Each call of addfile() or addoption() has its own source index, so this catches repeats
		// within one file only; the first line's size stays.
		if (e->source == source && number != 0) {
			line l;
			where(l, sources_[source], number).quoted(path, pathlen).text(" has a size on line ").number(e->line).text(" too").send();
			return false;
		}
		// A later file, or --size-of, wins for the same path.
		*e = {e->key, e->keylen, keys_.size(), pathlen, width, height, source, number, false};
		// The new spelling lands where e->path already points. The key is left alone, so the
		// entry's slot remains right.
		keys_.append(path, pathlen);
		if (keys_.failed())
			outofmemory();
		return !failed_;
	}
	if (!grow()) {
		outofmemory();
		return false;
	}
	std::size_t key = keys_.size();
	// Key and spelling lie back to back: a 6-byte key at offset 100 puts the path at 106.
	keys_.append(scratch_).append(path, pathlen);
	if (keys_.failed()) {
		outofmemory();
		return false;
	}
	entries_[count_] = {key, scratch_.size(), key + scratch_.size(), pathlen, width, height, source, number, false};
	// The slot is worked out after grow(), which may have changed nslots_.
	std::size_t at = hashof(scratch_.c_str(), scratch_.size()) & (nslots_ - 1);
	while (slots_[at] != 0)
		at = (at + 1) & (nslots_ - 1);
	slots_[at] = static_cast<std::uint32_t>(++count_);
	return true;
}

bool sizetable::foldersize(const char *folder, std::size_t n, bool holdssheets, std::int32_t &width, std::int32_t &height)
{
	if (count_ == 0)
		return false;
	scratch_.clear();
	scratch_.append(folder, n);
	if (scratch_.back() != '/')
		scratch_.push('/');
	bool found = false;
	for (;;) {
		if (entry *e = find(scratch_.c_str(), scratch_.size())) {
			if (!found) {
				width = e->width;
				height = e->height;
				found = true;
			}
			// With holdssheets the walk goes on to the root to mark the entries above as well,
			// while the size stays that of the first, deepest match.
			e->used = e->used || holdssheets;
			if (!holdssheets)
				return true;
		}
		if (scratch_.size() <= 1)
			return found;
		// Up to the folder above: "/a/b/" to "/a/".
		std::size_t at = scratch_.size() - 1;
		// Starts on the closing slash and looks at the byte before it, so that slash is not found
		// again: for "/a/b/", at goes from 4 to 3.
		while (at > 0 && scratch_.c_str()[at - 1] != '/')
			--at;
		scratch_.truncate(at);
	}
}

bool sizetable::sheetsize(const char *sheet, std::size_t n, std::int32_t &width, std::int32_t &height)
{
	entry *e = count_ != 0 ? find(sheet, n) : nullptr;
	if (e == nullptr)
		return false;
	e->used = true;
	width = e->width;
	height = e->height;
	return true;
}

unsigned long long sizetable::reportunused(const char *under, bool (*holdssheets)(void *ctx, const char *path, std::size_t n),
					   void *ctx) const
{
	unsigned long long n = 0;
	for (std::size_t i = 0; i < count_; ++i) {
		const entry &e = entries_[i];
		if (e.used)
			continue;
		++n;
		// Neither string ends in a NUL of its own, since the key runs straight into the path;
		// their lengths have to go with them.
		const char *key = keys_.c_str() + e.key, *path = keys_.c_str() + e.path;
		bool folder = key[e.keylen - 1] == '/';
		line l;
		where(l, sources_[e.source], e.line).quoted(path, e.pathlen).text(folder ? " names no folder of sheets under " : " names no sheet under ").escaped(under);
		if (!folder && holdssheets(ctx, key, e.keylen)) {
			bytestring slashed;
			slashed.append(path, e.pathlen).push('/');
			l.text(", a folder without the slash that makes a folder's entry: ").escaped(slashed.c_str());
		}
		l.send();
	}
	return n;
}
