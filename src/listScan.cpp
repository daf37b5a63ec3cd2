#include "listScan.h"

#include "growArray.h"

#include <bit>
#include <cerrno>
#include <cstdint>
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
	if (!growarray(blocks_, n_, cap_, 64))
		return false;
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

namespace {

// A high bit in each byte of w that is 0: exact, unlike the quicker test
// for whether there is any, whose carries mark a 1 after a 0 too.
std::uint64_t zerobytes(std::uint64_t w)
{
	constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
	return ~(((w & low7) + low7) | w | low7);
}

// -0: every per-th NUL byte ends an entry, and every per * every-th one a
// block. The NUL bytes are counted eight at a time, and only a block's last
// one is looked for within its word: the bytes of a -0 list are read about
// ten times as fast as by looking for each NUL.
struct nulscan {
	listblocks &out;
	std::size_t per, every;
	unsigned long long nuls = 0, next; // the NUL bytes so far, and the count that ends the next block
	bool tail = false;                 // bytes after the last whole entry

	nulscan(listblocks &o, std::size_t p, std::size_t e) : out(o), per(p), every(e), next(p * e) {}

	// The n bytes at p, which start at the list's offset at.
	bool scan(const char *p, std::size_t n, off_t at)
	{
		std::size_t i = 0;
		for (; i + 8 <= n; i += 8) {
			std::uint64_t w;
			std::memcpy(&w, p + i, 8);
			std::uint64_t z = zerobytes(w);
			// Little-endian order of the bytes, so that the lowest bit is
			// the first byte.
			if constexpr (std::endian::native == std::endian::big)
				z = __builtin_bswap64(z);
			// How many: each zero byte's bit moved to the bottom of its
			// byte, and the bytes summed by one multiplication (not
			// std::popcount, which without -mpopcnt is libgcc's).
			unsigned c = static_cast<unsigned>(((z >> 7) * 0x0101010101010101ull) >> 56);
			while (c > 0 && nuls + c >= next) {
				for (unsigned long long k = next - nuls; k > 1; --k)
					z &= z - 1;
				unsigned byte = static_cast<unsigned>(std::countr_zero(z)) / 8;
				z &= z - 1;
				c -= static_cast<unsigned>(next - nuls);
				nuls = next;
				next += per * every;
				if (!out.add(at + static_cast<off_t>(i + byte + 1), nuls / per))
					return false;
			}
			nuls += c;
		}
		for (; i < n; ++i) {
			if (p[i] != '\0')
				continue;
			if (++nuls == next) {
				next += per * every;
				if (!out.add(at + static_cast<off_t>(i + 1), nuls / per))
					return false;
			}
		}
		if (n > 0)
			tail = p[n - 1] != '\0' || nuls % per != 0;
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
	const std::size_t per = format.sized ? 1 : 4; // the NUL bytes of an entry with -0
	nulscan nuls(out, per, every);
	char buf[16384];
	off_t pos = at;
	bool blank = true, cr = false; // lines: the line so far is blank; its last byte was a carriage return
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
			if (!nuls.scan(buf, n, pos))
				return ENOMEM;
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
	unsigned long long entries = count.entries;
	if (format.nul) {
		// The bytes after the last whole entry are one more; a block's
		// mark that nothing follows is the end's.
		entries = nuls.nuls / per + nuls.tail;
		if (out.marks() > 1 && out.lastmark() == pos)
			out.drop();
	} else if (err == 0 && !blank) {
		// The last line's rest, without its newline.
		if (!count.ended(pos, 0))
			return ENOMEM;
		entries = count.entries;
	}
	if (!out.end(pos, entries))
		return ENOMEM;
	return err;
}
