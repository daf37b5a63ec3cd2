/*
 * Turns bytes into a 64-bit hash that depends on a key from drawkey(). siphash() seeds its state
 * from the key, feeds the input through word() eight bytes at a time, then mixes and folds the
 * state. Hashes compare only under one key.
 */
#include "keyedHash.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace {

// b must be 1 to 63: a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// n is at most 8; 0 reads nothing and gives 0.
std::uint64_t littleendian(const unsigned char *p, std::size_t n)
{
	std::uint64_t w = 0;
	for (std::size_t i = 0; i < n; ++i)
		w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
	return w;
}

struct sipstate {
	std::uint64_t v0, v1, v2, v3;

	void rounds(int n)
	{
		for (int i = 0; i < n; ++i) {
			v0 += v1;
			v1 = rotl(v1, 13);
			v1 ^= v0;
			v0 = rotl(v0, 32);
			v2 += v3;
			v3 = rotl(v3, 16);
			v3 ^= v2;
			v0 += v3;
			v3 = rotl(v3, 21);
			v3 ^= v0;
			v2 += v1;
			v1 = rotl(v1, 17);
			v1 ^= v2;
			v2 = rotl(v2, 32);
		}
	}
	void word(std::uint64_t m)
	{
		v3 ^= m;
		rounds(2);
		v0 ^= m;
	}
};

} // namespace

hashkey drawkey()
{
	hashkey key;
	unsigned char bytes[16];
	ssize_t got;
	do
		got = getrandom(bytes, sizeof bytes, 0);
	while (got < 0 && errno == EINTR);
	if (got == static_cast<ssize_t>(sizeof bytes)) {
		key.k0 = littleendian(bytes, 8);
		key.k1 = littleendian(bytes + 8, 8);
		return key;
	}
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	// Nanoseconds stay below 2^30, so the seconds, rotated into the high half, do not overlap
	// them.
	key.k0 = static_cast<std::uint64_t>(t.tv_nsec) ^ rotl(static_cast<std::uint64_t>(t.tv_sec), 32);
	key.k1 = static_cast<std::uint64_t>(getpid()) ^ reinterpret_cast<std::uintptr_t>(&key);
	return key;
}

std::uint64_t siphash(const hashkey &key, const void *p, std::size_t n)
{
	sipstate s = {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
		      key.k1 ^ 0x7465646279746573ull};
	const auto *b = static_cast<const unsigned char *>(p);
	std::size_t whole = n - n % 8;
	for (std::size_t i = 0; i < whole; i += 8)
		s.word(littleendian(b + i, 8));
	// Runs even with no bytes left over: for n = 11, three bytes fill bits 0 to 23 and the length
	// 11 the top byte.
	s.word(littleendian(b + whole, n % 8) | static_cast<std::uint64_t>(n) << 56);
	s.v2 ^= 0xff;
	s.rounds(4);
	return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
