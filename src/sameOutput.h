// Finding the entries of a batch that would write one sprite: two threads
// writing one path would leave a random winner, so the batch refuses them.
//
// Paths are compared as spelled, after a lexical normalisation
// (normalise()): "a.spr", "./a.spr", "x//a.spr/" less its slash, and
// "x/../a.spr" all name one file. A symbolic link or hard link, a bind mount,
// or an absolute path against a relative one are not seen through; a link
// among the folders makes "link/../a.spr" look like "a.spr" when it is not.
//
// A list that can be read twice, a file, is looked at twice before its first
// entry is taken: the first look keeps 8 bytes an entry, a keyed hash of its
// normalised output (keyedHash.h); only the few outputs whose hash came
// twice are kept whole, on the second look, and compared exactly, so that
// two paths whose hashes merely collide are never refused. A list read once,
// from a pipe, is checked as it comes (streamedOutputs.h).
#pragma once

#include "keyedHash.h"

#include <climits>
#include <cstddef>
#include <cstdint>

// path with "." components, repeated slashes and a trailing slash dropped,
// and each "NAME/.." removed, in out; "." for a path that comes to nothing.
// A leading ".." stays, and "/.." is "/". Returns false when out cannot hold
// it, which no path of PATH_MAX bytes reaches.
bool normalise(const char *path, char (&out)[PATH_MAX]);

// A 64-bit hash of a normalised path under key: its SipHash. The sets take
// the hash as a parameter, so that a test can make every path collide.
using pathhashfn = std::uint64_t (*)(const hashkey &key, const char *normalised);
std::uint64_t pathhash(const hashkey &key, const char *normalised);

class outputset {
public:
	explicit outputset(pathhashfn hash = pathhash) : key_(drawkey()), hash_(hash) {}
	~outputset();
	outputset(const outputset &) = delete;
	outputset &operator=(const outputset &) = delete;

	// Each of these returns 0, or ENOMEM when memory ran out: the set can
	// then tell nothing.
	//
	// The first look, one call for each entry's output; or, where the
	// entries are looked at on several threads at once, prepare() for n
	// entries, and put() for each output, from any thread, in its entry's
	// place among them (an entry without one, say refused, leaves it
	// empty).
	int add(const char *output);
	int prepare(std::size_t n);
	void put(std::size_t i, const char *output);
	// After the first look: keeps only the hashes that came more than once.
	// Returns whether there are any.
	bool settle();
	// The second look, one call for each entry again: an output whose hash
	// came more than once is kept whole, with the entry's number.
	int recheck(const char *output, unsigned long long number);
	// After the second look: the entries kept, sorted by their normalised
	// output, then number; those of one output that came once are dropped.
	// The rest, every one refused, is read with size() and the accessors.
	int group();
	std::size_t size() const { return nkept_; }
	const char *output(std::size_t i) const { return kept_[i].path; } // normalised
	unsigned long long number(std::size_t i) const { return kept_[i].number; }
	// Whether entry number is among those kept.
	bool refused(unsigned long long number) const;

private:
	struct entry {
		unsigned long long number;
		char *path;
	};

	std::uint64_t hashof(const char *output) const;

	hashkey key_;
	pathhashfn hash_;
	std::uint64_t *hashes_ = nullptr;
	std::size_t nhashes_ = 0, cap_ = 0;
	entry *kept_ = nullptr;
	std::size_t nkept_ = 0, keptcap_ = 0;
	unsigned long long *refused_ = nullptr; // sorted
	std::size_t nrefused_ = 0;
};
