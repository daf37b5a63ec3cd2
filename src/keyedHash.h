// A keyed hash of a name, for the sets of outputs (sameOutput.h): SipHash-2-4
// under a 128-bit key that each set draws from the kernel when it is made.
// An unkeyed hash lets anyone work out offline a list of paths that all
// collide, which a set then spends its memory and time on; under a key no
// list knows, colliding paths are as rare as chance makes them (about one
// pair in 2^64 / n^2), and the sets confirm every match with the path itself
// all the same, so that a collision never refuses an entry.
#pragma once

#include <cstddef>
#include <cstdint>

struct hashkey {
	std::uint64_t k0 = 0, k1 = 0;
};

// A key from getrandom(2); where the kernel gives none (before Linux 3.17,
// or under a filter that refuses the call), one made of the clock, the
// process id and an address, which no list written beforehand can know
// either.
hashkey drawkey();

// SipHash-2-4 of the n bytes at p, as the algorithm's authors define it:
// the bytes read as little-endian words on every architecture.
std::uint64_t siphash(const hashkey &key, const void *p, std::size_t n);
