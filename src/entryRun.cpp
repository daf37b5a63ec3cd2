#include "entryRun.h"

#include <cstring>

namespace {

// The length of path's folder part, up to its last slash; 0 for none.
std::size_t folderof(const char *path, std::size_t n)
{
	while (n > 0 && path[n - 1] != '/')
		--n;
	return n;
}

// The bytes an entry takes in the arena: its head, its two names and their
// NULs, rounded up so that the next head is aligned.
template <class head> std::size_t recordsize(std::size_t imagelen, std::size_t outputlen)
{
	std::size_t n = sizeof(head) + imagelen + outputlen + 2;
	return (n + alignof(head) - 1) / alignof(head) * alignof(head);
}

} // namespace

bool entryrun::fits(const batchentry &e) const
{
	std::size_t il = std::strlen(e.image), ol = std::strlen(e.output);
	if (used_ + recordsize<head>(il, ol) > sizeof arena_)
		return false;
	return n_ == 0 || (e.treefolder == treefolder_ && folderof(e.output, ol) == folderlen_ &&
			   std::memcmp(e.output, folder_, folderlen_) == 0);
}

void entryrun::add(const batchentry &e)
{
	head h = {e.width, e.height, e.number, e.turn, e.treefolder, e.named, std::strlen(e.image), std::strlen(e.output)};
	char *p = arena_ + used_;
	std::memcpy(p, &h, sizeof h);
	std::memcpy(p + sizeof h, e.image, h.imagelen + 1);
	char *output = p + sizeof h + h.imagelen + 1;
	std::memcpy(output, e.output, h.outputlen + 1);
	if (n_ == 0) {
		folder_ = output;
		folderlen_ = folderof(output, h.outputlen);
		treefolder_ = e.treefolder;
	}
	used_ += recordsize<head>(h.imagelen, h.outputlen);
	++n_;
}

bool entryrun::next(batchentry &e)
{
	if (read_ == used_)
		return false;
	head h;
	const char *p = arena_ + read_;
	std::memcpy(&h, p, sizeof h);
	e.width = h.width;
	e.height = h.height;
	e.number = h.number;
	e.turn = h.turn;
	e.treefolder = h.treefolder;
	e.named = h.named;
	std::memcpy(e.image, p + sizeof h, h.imagelen + 1);
	std::memcpy(e.output, p + sizeof h + h.imagelen + 1, h.outputlen + 1);
	read_ += recordsize<head>(h.imagelen, h.outputlen);
	return true;
}
