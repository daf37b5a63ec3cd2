/*
 * Turns the plan's sheets into entries for the batch's threads, and opens the folders those
 * threads read and write through. treeentries::next() pulls a sheet, passes over one the early
 * look settled, and calls enter() when the folder changes, so that the sprites' folder is made
 * before an entry for it goes out. A thread's treefolders turns entries back into descriptors and
 * names, keeping one folder open between calls. ahead_ is read without a lock, so its end() has to
 * come before the first next().
 */
#include "treeEntries.h"

#include "batchEntries.h" // maxrun
#include "treeAhead.h"
#include "writeSprite.h"
#include "messages.h"
#include "uniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

int walkbeneath(int dir, const char *rel, std::size_t n, bool make, folderrecorder *recorder, std::size_t &failed,
		int flags, uniquefd *fd)
{
	uniquefd held(-1);
	int at = dir;
	// With "a/b/c" last becomes 4, so only c is opened with flags; the folders above it are merely
	// passed through.
	std::size_t last = n; // where the last component starts
	while (last > 0 && rel[last - 1] != '/')
		--last;
	for (std::size_t i = 0; i < n;) {
		std::size_t start = i;
		while (i < n && rel[i] != '/')
			++i;
		std::size_t len = i - start;
		// Taken before the slashes behind are skipped: where b of "a//b/c" fails, failed is 4, the
		// length of "a//b".
		failed = i;
		bool final = start >= last;
		while (i < n && rel[i] == '/')
			++i;
		if (len == 0)
			continue;
		if (len > NAME_MAX)
			return ENAMETOOLONG;
		char name[NAME_MAX + 1];
		std::memcpy(name, rel + start, len);
		name[len] = '\0';
		int how = (final ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
		int next = openat(at, name, how);
		if (next < 0 && errno == ENOENT && make) {
			if (int err = recorder != nullptr ? recorder->making(rel, failed) : 0)
				return err;
			// EEXIST means somebody else made the name first; the openat below then decides
			// whether it is a folder.
			if (mkdirat(at, name, 0777) != 0 && errno != EEXIST)
				return errno;
			next = openat(at, name, how);
		}
		if (next < 0)
			return errno == ELOOP ? ENOTDIR : errno;
		held.reset(next);
		at = next;
	}
	// An empty rel opens no component: fd then gets a new descriptor of dir, so that owning it
	// never closes the caller's.
	if (fd != nullptr)
		fd->reset(held.ok() ? held.release() : openat(dir, ".", flags | O_DIRECTORY | O_CLOEXEC));
	return fd != nullptr && !fd->ok() ? errno : 0;
}

int treefolders::enter(const sheettree &tree, std::size_t i)
{
	// failed_ and folder_ hold the index plus 1, which leaves 0 for none.
	if (failed_ == i + 1)
		return ESTALE; // said for its first sheet
	// No folder counts as open until the steps below have worked, or a later entry could take
	// half-replaced state for its own folder's.
	folder_ = 0;
	imagefolder_.clear();
	tree.shown(i, imagefolder_);
	if (int err = tree.openfolder(i, image_)) {
		fail("cannot open", imagefolder_.c_str(), err == ESTALE ? "it changed while it was searched" : reasontext(err));
		failed_ = i + 1;
		return err;
	}
	imagefolder_.push('/');
	sprite_.reset(-1);
	spritefolder_.clear();
	if (imagefolder_.failed())
		return ENOMEM;
	folder_ = i + 1;
	return 0;
}

int treefolders::image(const sheettree &tree, const batchentry &e, spritejob &job)
{
	if (folder_ != e.treefolder)
		if (int err = enter(tree, e.treefolder - 1))
			return err;
	const char *slash = std::strrchr(e.image, '/');
	job.imagedir = image_.get();
	job.imagename = slash != nullptr ? slash + 1 : e.image;
	return 0;
}

int treefolders::open(const sheettree &tree, const char *target, int targetfd, bool dryrun, const batchentry &e,
		      spritejob &job)
{
	if (folder_ != e.treefolder)
		if (int err = enter(tree, e.treefolder - 1))
			return err;
	if (spritefolder_.empty()) {
		std::size_t i = e.treefolder - 1;
		if (target == nullptr) {
			spritefolder_.append(imagefolder_);
		} else {
			belowfolder(spritefolder_, target);
			spritefolder_.append(tree.naming(i), tree.naminglen(i)).push('/');
			std::size_t failed = 0;
			int err = targetfd < 0 ? ENOENT
					       : walkbeneath(targetfd, tree.naming(i), tree.naminglen(i), false, nullptr, failed,
							     O_PATH, &sprite_);
			// In a dry run a missing folder is one the real run would make: sprite_ stays without
			// a descriptor, and the job gets foldertobemade.
			if (err != 0 && !(dryrun && err == ENOENT)) {
				fail("cannot open", spritefolder_.c_str(), err);
				spritefolder_.clear();
				return err;
			}
		}
		if (spritefolder_.failed())
			return ENOMEM;
	}
	// job keeps pointers into these two strings and into e, so it holds only until the next open()
	// on this object.
	image_shown_.clear();
	image_shown_.append(imagefolder_).append(e.image);
	sprite_shown_.clear();
	sprite_shown_.append(spritefolder_).append(e.output);
	if (image_shown_.failed() || sprite_shown_.failed())
		return ENOMEM;
	job.image = image_shown_.c_str();
	job.imagedir = image_.get();
	job.imagename = e.image;
	job.output = sprite_shown_.c_str();
	job.outputname = e.output;
	job.outputdir = target == nullptr ? image_.get() : sprite_.ok() ? sprite_.get() : foldertobemade;
	return 0;
}

treeentries::treeentries(const sheettree &tree, treeplan &plan, const char *target, int targetfd, bool makefolders,
			 folderrecorder *recorder, const treeahead *ahead)
	: tree_(tree), plan_(plan), target_(target), targetfd_(targetfd), make_(makefolders), recorder_(recorder),
	  ahead_(ahead)
{
	plan_.rewind();
}

int treeentries::runlength(int jobs) const
{
	// An entry given back is already in taken_, so it is added again. With 100 sheets left and 8
	// jobs a run is 12, or maxrun if that is less; with 5 left it is 1.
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
	// Set even if the steps below fail, so that the folder's other sheets do not try it again.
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
		below = belowfolder(sprite, target_);
		sprite.append(tree_.naming(folder), tree_.naminglen(folder));
		if (sprite.size() > below)
			sprite.push('/');
	}
	if (sprite.failed() || image_.failed()) {
		fail("cannot open", "the next folder", ENOMEM);
		seen.failed = true;
		return folderok_ = false;
	}
	// Only the path just before is compared, so folders that share one have to follow each other
	// in the plan. The test of number_ keeps a first, empty path from matching the still empty
	// sprite_.
	if (number_ != 0 && sprite.size() == sprite_.size() && std::memcmp(sprite.c_str(), sprite_.c_str(), sprite.size()) == 0)
		return folderok_;
	++number_;
	sprite_ = static_cast<bytestring &&>(sprite);
	std::size_t failed = 0;
	int err = target_ != nullptr && make_ ?
			  walkbeneath(targetfd_, tree_.naming(folder), tree_.naminglen(folder), true, recorder_, failed) : 0;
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
		// Counted before anything is passed over, so that index stays the sheet's place in the
		// plan.
		const unsigned long long index = taken_++;
		if (ahead_ != nullptr && ahead_->done(index))
			continue; // up to date, as -u's early look found: not even its folder is entered
		if (s.folder != folder_)
			enter(s.folder, seen);
		if (!folderok_)
			continue; // said once, for the folder
		// Lengths without the closing NUL, hence the >= below: "out/x/" and "cat" give 6 + 3 + 4 =
		// 13 and need 14 bytes.
		std::size_t in = image_.size() + s.namelen, out = sprite_.size() + s.namelen + sizeof ".spr" - 1;
		if (in >= sizeof e.image || out >= sizeof e.output) {
			// Past PATH_MAX: names in their folders, which the thread opens
			// by descriptors (treefolders).
			std::memcpy(e.image, s.name, s.namelen);
			e.image[s.namelen] = '\0';
			std::memcpy(e.output, s.name, s.namelen);
			std::memcpy(e.output + s.namelen, ".spr", sizeof ".spr");
			e.named = true;
		} else {
			std::memcpy(e.image, image_.c_str(), image_.size());
			std::memcpy(e.image + image_.size(), s.name, s.namelen);
			e.image[in] = '\0';
			std::memcpy(e.output, sprite_.c_str(), sprite_.size());
			std::memcpy(e.output + sprite_.size(), s.name, s.namelen);
			std::memcpy(e.output + sprite_.size() + s.namelen, ".spr", sizeof ".spr");
			e.named = false;
		}
		// The image through its folder's descriptor, which the search
		// checked; a file operand's by its path, as given.
		e.treefolder = tree_.isfile(s.folder) ? 0 : s.folder + 1;
		e.width = s.width;
		e.height = s.height;
		e.number = number_;
		e.turn = 0;
		return true;
	}
	return false;
}
