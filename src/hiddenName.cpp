#include "hiddenName.h"

#include "outputPath.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// The process's id, asked of the kernel once: it never changes, as the
// programs never fork.
unsigned processid()
{
	static std::atomic<unsigned> pid{0};
	unsigned p = pid.load(std::memory_order_relaxed);
	if (p == 0) {
		p = static_cast<unsigned>(getpid());
		pid.store(p, std::memory_order_relaxed);
	}
	return p;
}

constexpr char prefix[] = ".", suffix[] = ".tilewright-";
constexpr std::size_t room = NAME_MAX - (sizeof prefix - 1) - (sizeof suffix - 1) - 8;

// How much of name a hidden name keeps: all of it, or as much as fits, never
// cut in the middle of a UTF-8 character.
std::size_t kept(const char *name)
{
	std::size_t n = std::strlen(name);
	if (n > room) {
		// Back to the start of the character that would be cut: UTF-8's
		// continuation bytes are 10xxxxxx.
		n = room;
		while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xc0) == 0x80)
			--n;
	}
	return n;
}

} // namespace

// Whether s starts with the n bytes at prefix. A plain loop, as copyname():
// tilewright links this file, and binds no string routine it can do without.
static bool startswith(const char *s, const char *prefix, std::size_t n)
{
	for (std::size_t i = 0; i < n; ++i)
		if (s[i] != prefix[i])
			return false;
	return true;
}

bool ishiddenname(const char *entry, const char *name)
{
	std::size_t n = kept(name);
	if (entry[0] != '.' || !startswith(entry + 1, name, n) || !startswith(entry + 1 + n, suffix, sizeof suffix - 1))
		return false;
	const char *digits = entry + 1 + n + sizeof suffix - 1;
	for (int i = 0; i < 8; ++i)
		if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f')))
			return false;
	return digits[8] == '\0';
}

void hiddenname(char (&buf)[NAME_MAX + 1], const char *name, unsigned attempt)
{
	static constexpr char hex[] = "0123456789abcdef";
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	auto x = static_cast<unsigned>(now.tv_nsec) ^ (processid() * 2654435761u) ^
		 (attempt * 40503u);
	std::size_t n = kept(name);
	char *p = copyname(buf, prefix, sizeof prefix - 1);
	p = copyname(p, name, n);
	p = copyname(p, suffix, sizeof suffix - 1);
	for (int i = 0; i < 8; ++i, x >>= 4)
		*p++ = hex[x & 0xf];
	*p = '\0';
}
