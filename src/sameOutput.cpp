#include "sameOutput.h"

#include "growArray.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

bool normalise(const char *path, char (&out)[PATH_MAX])
{
	const bool absolute = path[0] == '/';
	std::size_t n = 0;  // out[0, n) so far, without a trailing slash but the root's
	if (absolute)
		out[n++] = '/';
	std::size_t up = n; // out[0, up): the root, or the leading ".." components
	for (const char *p = path; *p != '\0';) {
		while (*p == '/')
			++p;
		const char *start = p;
		while (*p != '\0' && *p != '/')
			++p;
		std::size_t len = static_cast<std::size_t>(p - start);
		bool dotdot = len == 2 && start[0] == '.' && start[1] == '.';
		if (len == 0 || (len == 1 && start[0] == '.'))
			continue;
		if (dotdot && n > up) { // NAME/.. : NAME goes
			std::size_t k = n;
			while (k > up && out[k - 1] != '/')
				--k;
			// For "/a/b/.." k stops at 3, just past the slash, and n becomes 2, leaving "/a"; for
			// "/a/.." k reaches up, 1, and the root stays.
			n = k > up ? k - 1 : up;
			continue;
		}
		if (dotdot && absolute)
			continue; // "/.." is "/"
		bool slash = n > 0 && out[n - 1] != '/';
		// Counts the joining slash and the final NUL.
		if (n + slash + len + 1 > sizeof out)
			return false;
		if (slash)
			out[n++] = '/';
		std::memcpy(out + n, start, len);
		n += len;
		// A ".." with nothing left to cancel stays, and a later one must not remove it:
		// "a/../../b" gives "../b".
		if (dotdot)
			up = n;
	}
	if (n == 0)
		out[n++] = '.';
	out[n] = '\0';
	return true;
}

std::uint64_t pathhash(const hashkey &key, const char *normalised)
{
	return siphash(key, normalised, std::strlen(normalised));
}

namespace {

// Sorts the n hashes at a. A keyed hash's values are spread evenly, so one
// pass puts each in its bucket by its top bits, in place (as American flag
// sort does), and the buckets, a few values each, are then sorted apart:
// a sixth of std::sort's time on a list of 4,000. Hashes that all collide,
// as a test makes them, fall in one bucket, and take std::sort's time.
void sorthashes(std::uint64_t *a, std::size_t n)
{
	constexpr int mostbits = 12;
	int bits = 0;
	while (bits < mostbits && (std::size_t{1} << (bits + 2)) < n)
		++bits;
	std::size_t buckets = std::size_t{1} << bits;
	auto *start = static_cast<std::size_t *>(std::calloc(2 * buckets + 1, sizeof(std::size_t)));
	if (bits == 0 || start == nullptr) {
		std::free(start);
		std::sort(a, a + n);
		return;
	}
	std::size_t *next = start + buckets + 1;
	const int shift = 64 - bits;
	for (std::size_t i = 0; i < n; ++i)
		++start[(a[i] >> shift) + 1];
	for (std::size_t b = 0; b < buckets; ++b) {
		start[b + 1] += start[b];
		next[b] = start[b];
	}
	for (std::size_t b = 0; b < buckets; ++b) {
		while (next[b] < start[b + 1]) {
			std::uint64_t v = a[next[b]];
			std::size_t to = v >> shift;
			if (to == b) {
				++next[b];
				continue;
			}
			a[next[b]] = a[next[to]];
			a[next[to]++] = v;
		}
	}
	for (std::size_t b = 0; b < buckets; ++b)
		std::sort(a + start[b], a + start[b + 1]);
	std::free(start);
}

} // namespace

outputset::~outputset()
{
	for (std::size_t i = 0; i < nkept_; ++i)
		std::free(kept_[i].path);
	std::free(kept_);
	std::free(hashes_);
	std::free(refused_);
}

// Every hash kept is odd, so that 0 marks a place without one. Its lowest
// bit less halves nothing that matters: a match is only ever confirmed by
// the path itself.
std::uint64_t outputset::hashof(const char *output) const
{
	char norm[PATH_MAX];
	if (!normalise(output, norm))
		return 0; // too long to be written: never a second one
	return hash_(key_, norm) | 1;
}

int outputset::add(const char *output)
{
	if (!growarray(hashes_, nhashes_, cap_, 1024))
		return ENOMEM;
	hashes_[nhashes_++] = hashof(output);
	return 0;
}

int outputset::prepare(std::size_t n)
{
	std::free(hashes_);
	hashes_ = static_cast<std::uint64_t *>(std::calloc(n > 0 ? n : 1, sizeof *hashes_));
	nhashes_ = cap_ = hashes_ != nullptr ? n : 0;
	return hashes_ != nullptr ? 0 : ENOMEM;
}

void outputset::put(std::size_t i, const char *output) { hashes_[i] = hashof(output); }

bool outputset::settle()
{
	std::size_t kept = 0;
	for (std::size_t i = 0; i < nhashes_; ++i)
		if (hashes_[i] != 0)
			hashes_[kept++] = hashes_[i];
	nhashes_ = kept;
	sorthashes(hashes_, nhashes_);
	std::size_t n = 0;
	for (std::size_t i = 0; i + 1 < nhashes_; ++i)
		if (hashes_[i] == hashes_[i + 1] && (n == 0 || hashes_[n - 1] != hashes_[i]))
			hashes_[n++] = hashes_[i];
	nhashes_ = n;
	return n > 0;
}

int outputset::recheck(const char *output, unsigned long long number)
{
	char norm[PATH_MAX];
	if (!normalise(output, norm) || !std::binary_search(hashes_, hashes_ + nhashes_, hash_(key_, norm) | 1))
		return 0;
	if (!growarray(kept_, nkept_, keptcap_, 1024))
		return ENOMEM;
	char *copy = strdup(norm);
	if (copy == nullptr)
		return ENOMEM;
	kept_[nkept_++] = {number, copy};
	return 0;
}

int outputset::group()
{
	std::sort(kept_, kept_ + nkept_, [](const entry &a, const entry &b) {
		int c = std::strcmp(a.path, b.path);
		return c != 0 ? c < 0 : a.number < b.number;
	});
	// Only the outputs that came twice or more stay: a hash's other entry
	// may have been another path. Each is compared with the next before
	// either is moved or freed.
	std::size_t n = 0;
	bool sameasprevious = false;
	for (std::size_t i = 0; i < nkept_; ++i) {
		bool sameasnext = i + 1 < nkept_ && std::strcmp(kept_[i + 1].path, kept_[i].path) == 0;
		if (sameasprevious || sameasnext)
			kept_[n++] = kept_[i];
		else
			std::free(kept_[i].path);
		sameasprevious = sameasnext;
	}
	nkept_ = n;
	refused_ = static_cast<unsigned long long *>(std::malloc((n > 0 ? n : 1) * sizeof *refused_));
	if (refused_ == nullptr)
		return ENOMEM;
	for (std::size_t i = 0; i < n; ++i)
		refused_[i] = kept_[i].number;
	nrefused_ = n;
	std::sort(refused_, refused_ + n);
	return 0;
}

bool outputset::refused(unsigned long long number) const
{
	return std::binary_search(refused_, refused_ + nrefused_, number);
}
