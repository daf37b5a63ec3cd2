// The look ahead of a tree run (tilewright-batch -r) and the plan it leaves:
// every sheet of the walk, folder by folder in naming order, checked before
// anything is written, and, when every check passed, written down with its
// frame size for the run to go through.
//
// The checks: each sheet's frame size (its own entry, its deepest folder's,
// -s; a sheet with none is refused, named), the names that --names refuses,
// and two sheets that would write one sprite (from two operands, or a file
// operand beside a folder's sheet); then every frame-size entry that named
// nothing. Each problem is one line on standard error.
//
// The plan is an unnamed file (O_TMPFILE) of the temporary folder, which
// nothing else can open, so that memory stays flat however many sheets
// there are, and the run writes exactly the sheets that were checked: a
// sheet added meanwhile waits for the next run, whose build then knows of
// it (the folder's time is newer than the run's stamp).
#pragma once

#include "buildNames.h"
#include "byteString.h"
#include "sheetTree.h"
#include "sizeTable.h"
#include "uniqueFd.h"

#include <cstddef>
#include <cstdint>

// One sheet of the plan: its folder in the walk, its frame size, its name.
struct plannedsheet {
	std::size_t folder;
	std::int32_t width, height;
	const char *name; // valid until the next read
	std::size_t namelen;
};

// What the look ahead tells of each sheet it accepts, in order: its naming
// path ("ui/icons.png"), for the records.
struct sheetvisitor {
	virtual bool sheet(const char *naming, std::size_t n) = 0;

protected:
	~sheetvisitor() = default;
};

// And, as it goes, each sheet of the plan: its place in the plan, counted
// from 0, its folder in the walk, its name there and its frame size, for a
// look at its sprite before the plan is whole (treeAhead.h).
struct plannedsink {
	virtual void planned(unsigned long long index, std::size_t folder, const char *name, std::size_t n,
			     std::int32_t width, std::int32_t height) = 0;

protected:
	~plannedsink() = default;
};

class treeplan {
public:
	// Opens the plan. Returns 0 or the reason.
	int open();

	struct settings {
		const char *cwd;
		std::size_t cwdlen;
		bool sized; // -s: the default size
		std::int32_t width, height;
		nameset names;
		const char *target; // --target-directory, or nullptr
		bool depfile;       // names go in a depfile, which holds no newline
	};
	// The look ahead over every folder of tree, sizes from sizes, each sheet
	// accepted told to visitor (when there is one), written to the plan and
	// told to sink (when there is one). Returns how many problems it
	// reported, one line each; the walk's own read failures are counted in
	// readfailed, and the plan then lacks those folders' sheets.
	unsigned long long lookahead(sheettree &tree, sizetable &sizes, const settings &set, sheetvisitor *visitor,
				     unsigned long long &readfailed, plannedsink *sink = nullptr);
	unsigned long long count() const { return count_; }

	// Reading the plan from its start, one sheet per call; false at the end
	// or when the plan could not be read (err then says why).
	void rewind();
	bool next(plannedsheet &s, int &err);

private:
	bool fill(std::size_t n, int &err);

	uniquefd fd_{-1};
	char buf_[65536]; // the reader's
	std::size_t used_ = 0, read_ = 0;
	off_t at_ = 0; // the reader's offset in the plan
	unsigned long long count_ = 0;
	bytestring name_;
};
