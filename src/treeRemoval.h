// What --delete and --clean remove under --target-directory's DIR: the
// sprites that the records name, each only while it is still a sprite (a
// regular file that starts with the sprite's identifier: a file of the
// user's own put in its place stays), the hidden files that a killed run
// can leave beside each (exactly what hiddenName.h makes for its name), and
// then the folders below DIR that the records say a run made and that this
// leaves empty, deepest first. Nothing else: another file in a folder keeps
// the folder.
//
// Every folder is opened beneath DIR's descriptor, one component at a time,
// never through a link, and every file is removed by its name in it. The
// names come sorted as the records keep them, folder by folder, so that
// each folder is opened and read once; memory holds one folder's names.
#pragma once

#include "byteString.h"
#include "sheetTree.h"

#include <cstddef>

class treeremoval {
public:
	// dir: DIR's descriptor; shown: DIR as given, for the paths shown;
	// dryrun: "deleting PATH" on standard output for each, nothing removed.
	treeremoval(int dir, const char *shown, bool dryrun) : dir_(dir), shown_(shown), dryrun_(dryrun) {}
	~treeremoval() = default;
	treeremoval(const treeremoval &) = delete;
	treeremoval &operator=(const treeremoval &) = delete;

	// The sprite of one naming path ("ui/icons.png" for DIR/ui/icons.png.spr),
	// in the records' order.
	void sprite(const char *naming, std::size_t n);
	// After the last sprite: the folders below DIR in made (NUL-ended paths
	// as the records keep them): every one with all, else those that held a
	// sprite removed here and the ones above them. Those removed are kept in
	// removedfolders().
	void folders(const char *made, std::size_t n, bool all);

	// The naming paths of the sprites that could not be removed, each
	// ended by a NUL, in the records' order; said one line each.
	const bytestring &failed() const { return failed_; }
	bool anyfailed() const { return !failed_.empty() || errors_; }
	const namelist &removedfolders() const { return removed_; }

private:
	void flush();
	void say(const char *rel, std::size_t n, const char *name, bool folder);

	int dir_;
	const char *shown_;
	bool dryrun_;
	bytestring folder_;         // the folder part of the names in names_
	bool started_ = false;
	namelist names_;            // the sprites' file names in folder_, "NAME.spr"
	namelist emptied_;          // the folders that held a sprite removed
	namelist removed_;
	bytestring failed_;
	bool errors_ = false;
};

class treerecords;

// --delete, after a run: the recorded sprites whose sheets went, as the
// records' merge found them, under DIR (target as given, open on dir),
// unless a folder of the tree could not be read (complete false), which
// would take the sprites of every sheet in it: rsync's rule. The records
// then name what is left. Returns the status to end with, at least status.
int deletegone(treerecords &records, int dir, const char *target, bool dryrun, bool complete, int status);

// --clean: every sprite the records name, the hidden files beside them, the
// folders the runs made, the records, and the folders above that the runs
// made, each folder once it is empty. Returns the status to end with.
int cleantree(const char *target, const char *state, bool dryrun);
