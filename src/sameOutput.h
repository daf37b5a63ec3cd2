// Finding the entries of a batch that would write one sprite: two threads
// writing one path would leave a random winner, so the batch refuses them.
//
// Paths are compared as spelled, after a lexical normalisation
// (normalise()): "a.spr", "./a.spr", "x//a.spr/" less its slash, and
// "x/../a.spr" all name one file. A symbolic link or hard link, a bind mount,
// or an absolute path against a relative one are not seen through; a link
// among the folders makes "link/../a.spr" look like "a.spr" when it is not.
//
// Memory stays small with a long list: the first look keeps 8 bytes an
// entry, a hash of its normalised output; only the few outputs whose hash
// came twice are kept whole, on a second look, to be compared exactly.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// path with "." components, repeated slashes and a trailing slash dropped,
// and each "NAME/.." removed, in out; "." for a path that comes to nothing.
// A leading ".." stays, and "/.." is "/". Returns false when out cannot hold
// it, which no path of PATH_MAX bytes reaches.
bool normalise(const char *path, char (&out)[PATH_MAX]);

// A 64-bit hash of a normalised path.
std::uint64_t pathhash(const char *normalised);

class outputset {
public:
	outputset() = default;
	~outputset();
	outputset(const outputset &) = delete;
	outputset &operator=(const outputset &) = delete;

	// The first look, one call for each entry's output. False when memory
	// ran out: the set can then tell nothing.
	bool add(const char *output);
	// After the first look: keeps only the hashes that came more than once.
	// Returns whether there are any.
	bool settle();
	// The second look, one call for each entry again: an output whose hash
	// came more than once is kept whole, with the entry's number. False
	// when memory ran out.
	bool recheck(const char *output, unsigned long long number);
	// After the second look: the entries kept, sorted by their normalised
	// output, then number; those of one output that came once are dropped.
	// The rest, every one refused, is read with size() and the accessors.
	void group();
	std::size_t size() const { return nkept_; }
	const char *output(std::size_t i) const { return kept_[i].path; } // normalised
	unsigned long long number(std::size_t i) const { return kept_[i].number; }
	// Whether entry number is among those kept.
	bool refused(unsigned long long number) const;

	// For a list read only once, as from a pipe: the number of an earlier
	// entry whose output has this one's hash, or 0 after recording this one.
	// Returns 0 too when memory ran out, setting full().
	unsigned long long seen(const char *output, unsigned long long number);
	bool full() const { return full_; }

private:
	struct entry {
		unsigned long long number;
		char *path;
	};

	std::uint64_t *hashes_ = nullptr;
	std::size_t nhashes_ = 0, cap_ = 0;
	entry *kept_ = nullptr;
	std::size_t nkept_ = 0, keptcap_ = 0;
	unsigned long long *refused_ = nullptr; // sorted
	std::size_t nrefused_ = 0;
	// seen(): an open-addressing table of hashes and numbers, half full at most.
	struct slot {
		std::uint64_t hash;
		unsigned long long number; // 0: free
	};
	slot *table_ = nullptr;
	std::size_t tablesize_ = 0, used_ = 0;
	bool full_ = false;
};
