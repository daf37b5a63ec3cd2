#include "listScan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

listblocks::~listblocks() { std::free(blocks_); }

void listblocks::clear(std::size_t every)
{
	n_ = 0;
	entries_ = 0;
	every_ = every > 0 ? every : 1;
}

bool listblocks::add(off_t at, unsigned long long before)
{
	if (n_ == cap_) {
		std::size_t cap = cap_ == 0 ? 64 : cap_ * 2;
		auto *grown = static_cast<listblock *>(std::realloc(blocks_, cap * sizeof *blocks_));
		if (grown == nullptr)
			return false;
		blocks_ = grown;
		cap_ = cap;
	}
	blocks_[n_++] = {at, before, 0, 0, false};
	return true;
}

bool listblocks::end(off_t at, unsigned long long entries)
{
	entries_ = entries;
	return add(at, 0);
}

namespace {

// The scan's count: each entry found, with where the next block starts
// once a block is full, added only when an entry follows it.
struct counter {
	listblocks &out;
	unsigned long long entries = 0;
	bool pending = false;
	off_t nextat = 0;
	unsigned long long nextbefore = 0;

	// An entry that ends right before at, with units entries or lines
	// before at.
	bool ended(off_t at, unsigned long long units)
	{
		if (pending && !out.add(nextat, nextbefore))
			return false;
		pending = ++entries % out.every() == 0;
		nextat = at;
		nextbefore = units;
		return true;
	}
};

} // namespace

int scanlist(int fd, off_t at, const listformat &format, std::size_t every, listblocks &out)
{
	out.clear(every);
	if (!out.add(at, 0))
		return ENOMEM;
	counter count{out};
	char buf[65536];
	off_t pos = at;
	const std::size_t per = format.sized ? 1 : 4; // the NUL bytes of an entry with -0
	std::size_t nuls = 0;
	bool tail = false;                 // -0: bytes after the last whole entry
	bool blank = true, cr = false;     // lines: the line so far is blank; its last byte was a carriage return
	unsigned long long lines = 0;
	int err = 0;
	for (;;) {
		ssize_t got = pread(fd, buf, sizeof buf, pos);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0) {
			err = errno;
			break;
		}
		if (got == 0)
			break;
		const std::size_t n = static_cast<std::size_t>(got);
		if (format.nul) {
			for (const char *p = buf, *e = buf + n; p < e;) {
				const char *z = static_cast<const char *>(std::memchr(p, '\0', static_cast<std::size_t>(e - p)));
				tail = tail || z != p;
				if (z == nullptr)
					break;
				p = z + 1;
				if (++nuls < per) {
					tail = true;
					continue;
				}
				nuls = 0;
				tail = false;
				off_t end = pos + (p - buf);
				if (!count.ended(end, count.entries + 1))
					return ENOMEM;
			}
		} else {
			for (std::size_t i = 0; i < n;) {
				if (!blank) { // an entry: on to its line's end
					const void *nl = std::memchr(buf + i, '\n', n - i);
					if (nl == nullptr)
						break;
					i = static_cast<std::size_t>(static_cast<const char *>(nl) - buf);
				}
				char c = buf[i++];
				if (cr) {
					cr = false;
					blank = blank && c == '\n'; // a carriage return inside a line
				}
				if (c == '\n') {
					++lines;
					if (!blank && !count.ended(pos + static_cast<off_t>(i), lines))
						return ENOMEM;
					blank = true;
				} else if (c == '\r') {
					cr = true;
				} else if (format.sized || (c != ' ' && c != '\t')) {
					blank = false;
				}
			}
		}
		pos += got;
	}
	// The last entry's rest: a line without its newline, or an entry of
	// fewer fields, which the reader refuses.
	if (err == 0 && (format.nul ? nuls > 0 || tail : !blank) && !count.ended(pos, 0))
		return ENOMEM;
	if (!out.end(pos, count.entries))
		return ENOMEM;
	return err;
}
