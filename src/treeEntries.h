// The entries of a tree run (tilewright-batch -r): the plan's sheets
// (treePlan.h), in its order, each with its image's path and its sprite's,
// for the batch's threads (entrySource.h).
//
// A sprite goes to --target-directory's DIR/NAMING.spr, NAMING being the
// sheet's naming path (sheetTree.h), or beside its sheet. Under DIR the
// folders of each folder's sprites are made when the plan reaches it, as
// mkdir -p makes them, each with mkdirat beneath the one above it from
// DIR's descriptor down and never through a link; each folder is told to
// the records before it is made (the write-ahead that lets --clean remove
// what a run stopped at any instant made).
//
// Each entry's number is that of its folder of sprites, counted from 1 in
// the plan's order, for the folder lines of --log-folders. A sheet whose
// path, or its sprite's, is longer than PATH_MAX is an entry of names in
// their folders (batchentry::named): the thread opens the folders by
// descriptors, one component at a time (treefolders below), and shows the
// whole paths. Every sheet of a folder the search found is read through that
// folder's descriptor, checked to be the one searched, never by its path
// again: a folder of the tree swapped for a link meanwhile sends no other
// file into a sprite.

#pragma once

#include "byteString.h"
#include "entrySource.h"
#include "uniqueFd.h"
#include "sheetTree.h"
#include "treePlan.h"

#include <cstddef>
#include <fcntl.h>

// Told of each folder under DIR just before it is made: its path below
// DIR. Returns 0, or the reason it could not be recorded: the folder is then
// not made.
struct folderrecorder {
	virtual int making(const char *rel, std::size_t n) = 0;

protected:
	~folderrecorder() = default;
};

// Walks the n bytes of rel, a path of folders below the folder open on dir,
// one component at a time, each opened relative to the one above it and
// never through a link, so that any depth works; with make, a missing one
// is made, as mkdir -p makes it, told to recorder (when there is one) just
// before. The last one is opened with flags (O_PATH, or O_RDONLY to read
// it) into fd, where fd is given. Returns 0, or the reason, failed then
// being the length of rel up to the end of the folder that failed.
int walkbeneath(int dir, const char *rel, std::size_t n, bool make, folderrecorder *recorder, std::size_t &failed,
		int flags = O_PATH, uniquefd *fd = nullptr);

class treeentries final : public entrysource {
public:
	// target and targetfd: --target-directory as given and open, or
	// nullptr and -1; makefolders: make the sprites' folders (not in a dry
	// run).
	// ahead: the sheets that -u's early look found up to date, passed
	// over (treeAhead.h), or nullptr.
	treeentries(const sheettree &tree, treeplan &plan, const char *target, int targetfd, bool makefolders,
		    folderrecorder *recorder, const class treeahead *ahead = nullptr);

	long long total() override { return static_cast<long long>(plan_.count()); }
	int runlength(int jobs) const override;
	void giveback(const batchentry &e) override;
	bool next(batchentry &e, tally &seen) override;

	// How many folders of sprites the entries so far were in.
	unsigned long long folders() const { return number_; }

private:
	bool enter(std::size_t folder, tally &seen);

	const sheettree &tree_;
	treeplan &plan_;
	const char *target_;
	int targetfd_;
	bool make_;
	folderrecorder *recorder_;
	const class treeahead *ahead_;
	std::size_t folder_ = static_cast<std::size_t>(-1); // the plan's folder of the last sheet
	bool folderok_ = false; // its sprites' folder could be made
	bytestring image_, sprite_; // the folder parts of the image's path and the sprite's, '/' at the end
	unsigned long long number_ = 0, taken_ = 0;
	batchentry back_;
	bool hasback_ = false, ended_ = false;
};

// A thread's own: the folders of such entries, open for the thread's next
// one in the same folder, and their paths as shown.
class treefolders {
public:
	// Fills job for entry e of tree, --target-directory being target (as
	// given, nullptr for none) and open on targetfd (-1 where it is not
	// there yet, in a dry run). Returns 0, or the reason, said.
	int open(const sheettree &tree, const char *target, int targetfd, bool dryrun, const batchentry &e, spritejob &job);
	// Fills the image's half of job for an entry of paths: its folder's
	// descriptor and its name. Returns 0, or the reason, said.
	int image(const sheettree &tree, const batchentry &e, spritejob &job);

private:
	int enter(const sheettree &tree, std::size_t i);

	unsigned long long folder_ = 0; // the entry's tree folder the descriptors are for
	unsigned long long failed_ = 0; // the last that could not be opened, said once
	uniquefd image_{-1}, sprite_{-1};
	bytestring imagefolder_, spritefolder_; // as shown, with a slash behind
	bytestring image_shown_, sprite_shown_;
};
