// The frame sizes of a tree's sheets (tilewright-batch -r): one table of
// every --sizes file's entries and of the command line's --size-of ones,
// and the sizes it gives each sheet and folder.
//
// An entry names a sheet by its path, or every sheet under a folder, at any
// depth, by the folder's path with a slash at its end ("./" for the file's
// own folder). Paths are compared by their spelling, as make's $(abspath)
// compares them: the entry's path joined to its file's folder (the current
// folder for --size-of and for --sizes=-), the sheet's path as the search
// found it, both made absolute against the current folder and plain. So a
// sheet found through a link is sized by its path through the link.
//
// For the same path a later file wins over an earlier one, and --size-of,
// the build file's own table, wins over every file; among --size-of the
// last one wins. Within one file a path may have one line only: a second
// one is refused, naming both lines. Each sheet then gets, first to last:
// its own entry, the entry of the deepest folder that holds it, -s.
//
// The table is a hash of the entries' paths, so a look-up costs the same
// for a file of 5,000 lines as for one of a single line.
#pragma once

#include "byteString.h"

#include <cstddef>
#include <cstdint>

class sizetable {
public:
	sizetable() = default;
	~sizetable();
	sizetable(const sizetable &) = delete;
	sizetable &operator=(const sizetable &) = delete;

	// The folder that relative paths start from: the current one.
	void setbase(const char *cwd, std::size_t n);

	// Reads a frame-size file, "-" being standard input, into the table,
	// after the files read before it. Returns 0; 1 when it rejected lines,
	// each said in one line; 2 when the file could not be read, said too.
	int addfile(const char *path);
	// One --size-of=PATH=WxH, the whole option as typed in arg and its
	// value in value. Returns 0, or 1 after the message.
	int addoption(const char *arg, const char *value);
	bool empty() const { return count_ == 0; }
	// Whether memory ran out while the table was made; said once.
	bool failed() const { return failed_; }

	// The size of the sheets in the folder whose absolute plain path is
	// folder (no slash at its end, "/" for the top) that have no entry of
	// their own: the deepest folder entry at or above it, into width and
	// height. Returns false, leaving them, where there is none. With
	// holdssheets, every folder entry at or above it counts as naming a
	// folder of sheets.
	bool foldersize(const char *folder, std::size_t n, bool holdssheets, std::int32_t &width, std::int32_t &height);
	// A sheet's own entry, by its absolute plain path; false where it has
	// none. The entry counts as naming a sheet.
	bool sheetsize(const char *sheet, std::size_t n, std::int32_t &width, std::int32_t &height);

	// After the search: one line for each entry that named no sheet of the
	// run, or no folder that holds one, "FILE:LINE: 'PATH' names no sheet
	// under WHERE" and the like, where is how the messages name the
	// operands (art, or "art or extra"). holdssheets(ctx, path, n) says
	// whether the absolute plain path of a folder (no slash at its end)
	// holds a sheet of the run, for the hint that an entry without its slash
	// names one. Returns how many lines.
	unsigned long long reportunused(const char *where, bool (*holdssheets)(void *ctx, const char *path, std::size_t n),
					void *ctx) const;

private:
	struct entry {
		std::size_t key, keylen;   // in keys_: the absolute plain path, a folder's with '/' behind
		std::size_t path, pathlen; // in keys_: the path as written
		std::int32_t width, height;
		unsigned source;           // index in sources_
		unsigned long long line;   // 0 for --size-of
		bool used;
	};
	struct context; // readsizefile()'s, one file's

	entry *find(const char *key, std::size_t n);
	const entry *find(const char *key, std::size_t n) const;
	bool add(unsigned source, const char *path, std::size_t pathlen, const char *folder, std::size_t folderlen,
		 std::int32_t width, std::int32_t height, unsigned long long line);
	bool grow();
	bool addsource(const char *shown);
	void outofmemory();

	bytestring base_, keys_;
	entry *entries_ = nullptr;
	std::size_t count_ = 0, cap_ = 0;
	std::uint32_t *slots_ = nullptr; // index + 1 into entries_; 0: free
	std::size_t nslots_ = 0;
	const char **sources_ = nullptr; // each file as given, or --size-of's option as typed
	unsigned nsources_ = 0;
	bytestring scratch_;
	bool failed_ = false;
};
