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
// the plan's order, for the folder lines of --log-folders.
#pragma once

#include "byteString.h"
#include "entrySource.h"
#include "sheetTree.h"
#include "treePlan.h"

#include <cstddef>

// Told of each folder under DIR just before it is made: its path below
// DIR. Returns 0, or the reason it could not be recorded: the folder is then
// not made.
struct folderrecorder {
	virtual int making(const char *rel, std::size_t n) = 0;

protected:
	~folderrecorder() = default;
};

// Makes the folders of the n bytes of rel, a path of folders below the
// folder open on dir, each relative to the one above it, never following a
// link, telling recorder (when there is one) of each before making it.
// Returns 0, or the reason, failed then being the length of rel up to the
// end of the folder that could not be made or recorded.
int makebeneath(int dir, const char *rel, std::size_t n, folderrecorder *recorder, std::size_t &failed);

class treeentries final : public entrysource {
public:
	// target and targetfd: --target-directory as given and open, or
	// nullptr and -1; makefolders: make the sprites' folders (not in a dry
	// run).
	treeentries(const sheettree &tree, treeplan &plan, const char *target, int targetfd, bool makefolders,
		    folderrecorder *recorder);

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
	std::size_t folder_ = static_cast<std::size_t>(-1); // the plan's folder of the last sheet
	bool folderok_ = false; // its sprites' folder could be made
	bytestring image_, sprite_; // the folder parts of the image's path and the sprite's, '/' at the end
	unsigned long long number_ = 0, taken_ = 0;
	batchentry back_;
	bool hasback_ = false, ended_ = false;
};
