#include "streamedOutputs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t headlen = 8 + 2;               // a record's number and length
constexpr std::uint64_t wherebits = (1ull << 40) - 1; // a slot's place of its record, plus one

// The 24 bits of a hash that its slot keeps; its top 8 chose the table.
std::uint32_t slotbits(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32) & 0xffffff; }

// Where in a table of size slots the search for bits starts.
std::size_t start(std::uint32_t bits, std::uint32_t size)
{
	return static_cast<std::size_t>((static_cast<std::uint64_t>(bits) * size) >> 24);
}

} // namespace

streamedoutputs::streamedoutputs(pathhashfn hash, std::size_t inmemory) : key_(drawkey()), hash_(hash), inmemory_(inmemory) {}

streamedoutputs::~streamedoutputs()
{
	for (table &t : tables_)
		std::free(t.slots);
	std::free(buf_);
}

int streamedoutputs::seen(const char *output, unsigned long long number, unsigned long long &first)
{
	first = 0;
	char norm[PATH_MAX];
	if (failure_ != 0 || !normalise(output, norm))
		return failure_; // a path too long to be written has no second
	std::uint64_t h = hash_(key_, norm);
	std::size_t len = std::strlen(norm);
	table &t = tables_[h >> 56];
	if ((static_cast<std::uint64_t>(t.used) + 1) * 5 > static_cast<std::uint64_t>(t.size) * 4 && (failure_ = grow(t)) != 0)
		return failure_;
	const std::uint32_t bits = slotbits(h);
	std::size_t j = start(bits, t.size);
	for (; t.slots[j] != 0; j = j + 1 == t.size ? 0 : j + 1) {
		if (t.slots[j] >> 40 != bits)
			continue;
		if ((failure_ = match((t.slots[j] & wherebits) - 1, norm, len, first)) != 0 || first != 0)
			return failure_;
	}
	std::uint64_t where = 0;
	if ((failure_ = keep(norm, len, number, where)) != 0)
		return failure_;
	t.slots[j] = static_cast<std::uint64_t>(bits) << 40 | (where + 1);
	++t.used;
	return 0;
}

// A half larger, or 16 slots to begin with; ENOMEM past 2^32 slots.
int streamedoutputs::grow(table &t)
{
	std::uint64_t size = t.size < 16 ? 16 : t.size + t.size / 2;
	auto *slots = size > UINT32_MAX ? nullptr : static_cast<std::uint64_t *>(std::calloc(size, sizeof(std::uint64_t)));
	if (slots == nullptr)
		return ENOMEM;
	for (std::uint32_t i = 0; i < t.size; ++i) {
		if (t.slots[i] == 0)
			continue;
		std::size_t j = start(static_cast<std::uint32_t>(t.slots[i] >> 40), static_cast<std::uint32_t>(size));
		while (slots[j] != 0)
			j = j + 1 == size ? 0 : j + 1;
		slots[j] = t.slots[i];
	}
	std::free(t.slots);
	t.slots = slots;
	t.size = static_cast<std::uint32_t>(size);
	return 0;
}

// Appends the record of path, and gives where it starts.
int streamedoutputs::keep(const char *path, std::size_t len, unsigned long long number, std::uint64_t &where)
{
	const std::size_t need = headlen + len;
	if (len_ + need > cap_ && cap_ >= inmemory_ && !nofile_ && !flush())
		nofile_ = true; // the buffer grows from here on
	if (len_ + need > cap_) {
		std::size_t cap = cap_ != 0 ? cap_ * 2 : inmemory_ < 65536 ? inmemory_ | 64 : 65536;
		while (cap < len_ + need)
			cap *= 2;
		auto *grown = static_cast<char *>(std::realloc(buf_, cap));
		if (grown == nullptr)
			return ENOMEM;
		buf_ = grown;
		cap_ = cap;
	}
	where = flushed_ + len_;
	if (where > wherebits - 1)
		return EFBIG;
	auto pathlen = static_cast<std::uint16_t>(len);
	std::memcpy(buf_ + len_, &number, 8);
	std::memcpy(buf_ + len_ + 8, &pathlen, 2);
	std::memcpy(buf_ + len_ + headlen, path, len);
	len_ += need;
	return 0;
}

// The buffer's records to the file, made at the first call; false where it
// cannot be made or written, the records then staying in memory.
bool streamedoutputs::flush()
{
	if (!file_.ok()) {
		const char *dir = std::getenv("TMPDIR");
		if (dir == nullptr || dir[0] != '/')
			dir = "/tmp";
		file_.reset(open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
		if (!file_.ok())
			return false;
	}
	std::size_t done = 0;
	while (done < len_) {
		ssize_t n = pwrite(file_.get(), buf_ + done, len_ - done, static_cast<off_t>(flushed_ + done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false; // no flush comes after this one
		done += static_cast<std::size_t>(n);
	}
	flushed_ += len_;
	len_ = 0;
	return true;
}

// In number, the entry's whose record starts at where, if its path is path;
// otherwise 0.
int streamedoutputs::match(std::uint64_t where, const char *path, std::size_t len, unsigned long long &number)
{
	number = 0;
	char record[headlen + PATH_MAX];
	const char *r = record;
	if (where >= flushed_) {
		r = buf_ + (where - flushed_);
	} else {
		// As many bytes as the record holds if its path is path's
		// length; a shorter last record ends the file before that.
		std::size_t done = 0;
		for (ssize_t n = 1; n != 0 && done < headlen + len;) {
			n = pread(file_.get(), record + done, headlen + len - done, static_cast<off_t>(where + done));
			if (n < 0 && errno != EINTR)
				return errno;
			done += n > 0 ? static_cast<std::size_t>(n) : 0;
		}
		if (done < headlen)
			return EIO;
	}
	unsigned long long kept;
	std::uint16_t pathlen;
	std::memcpy(&kept, r, 8);
	std::memcpy(&pathlen, r + 8, 2);
	if (pathlen == len && std::memcmp(r + headlen, path, len) == 0)
		number = kept;
	return 0;
}
