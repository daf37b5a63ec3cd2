#include "treeEntries.h"

#include "batchEntries.h" // maxrun
#include "messages.h"
#include "uniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

int makebeneath(int dir, const char *rel, std::size_t n, folderrecorder *recorder, std::size_t &failed)
{
	uniquefd held(-1);
	int at = dir;
	for (std::size_t i = 0; i < n;) {
		std::size_t start = i;
		while (i < n && rel[i] != '/')
			++i;
		std::size_t len = i - start;
		failed = i;
		while (i < n && rel[i] == '/')
			++i;
		if (len == 0)
			continue;
		if (len > NAME_MAX)
			return ENAMETOOLONG;
		char name[NAME_MAX + 1];
		std::memcpy(name, rel + start, len);
		name[len] = '\0';
		int next = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (next < 0 && errno == ENOENT) {
			if (int err = recorder != nullptr ? recorder->making(rel, failed) : 0)
				return err;
			if (mkdirat(at, name, 0777) != 0 && errno != EEXIST)
				return errno;
			next = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		}
		if (next < 0)
			return errno == ELOOP ? ENOTDIR : errno;
		held.reset(next);
		at = next;
	}
	return 0;
}

treeentries::treeentries(const sheettree &tree, treeplan &plan, const char *target, int targetfd, bool makefolders,
			 folderrecorder *recorder)
	: tree_(tree), plan_(plan), target_(target), targetfd_(targetfd), make_(makefolders), recorder_(recorder)
{
	plan_.rewind();
}

int treeentries::runlength(int jobs) const
{
	long long left = static_cast<long long>(plan_.count() - taken_) + hasback_;
	long long n = left / jobs;
	return n < 1 ? 1 : n > maxrun ? maxrun : static_cast<int>(n);
}

void treeentries::giveback(const batchentry &e)
{
	back_ = e;
	hasback_ = true;
}

// The plan reaches folder: the folder parts of its images' and sprites'
// paths, and, under DIR, its sprites' folders, made. The folders of one
// naming path share their sprites' folder, which is made and counted once.
bool treeentries::enter(std::size_t folder, tally &seen)
{
	folder_ = folder;
	image_.clear();
	tree_.shown(folder, image_);
	if (!image_.empty() && image_.back() != '/')
		image_.push('/');
	bytestring sprite;
	std::size_t below = 0;
	if (target_ == nullptr) {
		sprite.append(image_);
	} else {
		sprite.append(target_);
		while (sprite.size() > 1 && sprite.back() == '/')
			sprite.truncate(sprite.size() - 1);
		if (sprite.back() != '/')
			sprite.push('/');
		below = sprite.size();
		sprite.append(tree_.naming(folder), tree_.naminglen(folder));
		if (sprite.size() > below)
			sprite.push('/');
	}
	if (sprite.failed() || image_.failed()) {
		fail("cannot open", "the next folder", ENOMEM);
		seen.failed = true;
		return folderok_ = false;
	}
	if (number_ != 0 && sprite.size() == sprite_.size() && std::memcmp(sprite.c_str(), sprite_.c_str(), sprite.size()) == 0)
		return folderok_;
	++number_;
	sprite_ = static_cast<bytestring &&>(sprite);
	std::size_t failed = 0;
	int err = target_ != nullptr && make_ ?
			  makebeneath(targetfd_, tree_.naming(folder), tree_.naminglen(folder), recorder_, failed) : 0;
	if (err != 0) {
		bytestring shown;
		shown.append(sprite_.c_str(), below + failed);
		fail("cannot make folder", shown.c_str(), err);
		seen.failed = true;
	}
	return folderok_ = err == 0;
}

bool treeentries::next(batchentry &e, tally &seen)
{
	if (hasback_) {
		e = back_;
		hasback_ = false;
		return true;
	}
	for (plannedsheet s; !ended_;) {
		int err = 0;
		if (!plan_.next(s, err)) {
			if (err != 0) {
				fail("cannot read", "the plan of the run", err);
				seen.failed = true;
			}
			ended_ = true;
			break;
		}
		++taken_;
		if (s.folder != folder_)
			enter(s.folder, seen);
		if (!folderok_)
			continue; // said once, for the folder
		std::size_t in = image_.size() + s.namelen, out = sprite_.size() + s.namelen + sizeof ".spr" - 1;
		if (in >= sizeof e.image || out >= sizeof e.output) {
			bytestring path;
			path.append(in >= sizeof e.image ? image_ : sprite_).append(s.name, s.namelen);
			if (in < sizeof e.image)
				path.append(".spr");
			fail("cannot open", path.c_str(), ENAMETOOLONG);
			seen.failed = true;
			continue;
		}
		std::memcpy(e.image, image_.c_str(), image_.size());
		std::memcpy(e.image + image_.size(), s.name, s.namelen);
		e.image[in] = '\0';
		std::memcpy(e.output, sprite_.c_str(), sprite_.size());
		std::memcpy(e.output + sprite_.size(), s.name, s.namelen);
		std::memcpy(e.output + sprite_.size() + s.namelen, ".spr", sizeof ".spr");
		e.width = s.width;
		e.height = s.height;
		e.number = number_;
		e.turn = 0;
		return true;
	}
	return false;
}
