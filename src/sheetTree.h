// The walk of a tree of sheets, for tilewright-batch -r: which files under
// the operands are sheets, the folders searched for them, and the paths that
// name their sprites.
//
// An operand that is a folder stands for every sheet under it, at any
// depth: a file, or a link to one, whose name matches one of the globs
// (fnmatch, no flags); a folder whose name matches is searched, never taken
// as a sheet. An operand that is a file is a sheet whatever its name. Names
// that start with a dot are skipped, files and folders alike.
//
// Each real folder is searched once. First every real folder under the
// operands, reached without a link; then the links to folders, in rounds:
// the links found in one round's folders wait for the next, and within a
// round they go in byte order of their paths. A link is not followed when
// its folder was searched already, or is above one that was, so that a
// folder reached both ways is searched by its own name and link cycles end
// (art/loop -> ., art/ui/up -> ..). A link to a folder outside is followed,
// and its sheets are named through the link. The folders of the sprites and
// of the records, when the tree holds them, are not searched.
//
// Names: a sheet's path "as found" is its operand's path joined to its path
// below the operand. An operand may hold the component "/./", as rsync
// --relative has it: the part after the marker then names the sprite, and
// the marker is dropped from the paths shown and opened (art/./ui/a.png is
// art/ui/a.png, named ui/a.png). Without one the whole path names it, less
// its leading "./" (./ui/a.png is named ui/a.png).
//
// Folders are opened by descriptors, one component at a time from their
// operand's, so that depth has no limit, and each is checked to be the
// folder the search found, by its device and inode. Each folder is read
// once: the search writes the names of its sheets down in an unnamed file
// of its own (scratchFile.h), from which sheets() gives them; reading every
// folder again cost as much as the search (tmpfs reads a folder slowly, 24
// µs for 200 names). Memory: the operands and the folders searched (their
// paths, and some 80 bytes each), and one folder's names at a time; never
// every sheet.
#pragma once

#include "byteString.h"
#include "uniqueFd.h"

#include <cstddef>
#include <sys/stat.h>

// One folder's sheets, by name, in byte order.
class namelist {
public:
	namelist() = default;
	~namelist();
	namelist(const namelist &) = delete;
	namelist &operator=(const namelist &) = delete;

	std::size_t size() const { return count_; }
	const char *name(std::size_t i) const { return bytes_.c_str() + at_[i]; }
	std::size_t length(std::size_t i) const { return len_[i]; }
	// What the name was added with, such as the folder it came from.
	std::size_t tag(std::size_t i) const { return tag_[i]; }
	void clear();
	void add(const char *name, std::size_t n, std::size_t tag = 0);
	// In byte order of the names, then of the tags.
	void sort();
	// Whether a sorted list holds name; its place, or where it would go, in at.
	bool has(const char *name, std::size_t *at = nullptr) const;
	bool failed() const { return failed_ || bytes_.failed(); }

private:
	bytestring bytes_; // the names, each ended by a NUL
	struct item {
		std::size_t at, tag;
	};
	item *items_ = nullptr;
	std::size_t *at_ = nullptr, *len_ = nullptr, *tag_ = nullptr, count_ = 0, cap_ = 0;
	bool failed_ = false;
};

class sheettree {
public:
	sheettree() = default;
	~sheettree();
	sheettree(const sheettree &) = delete;
	sheettree &operator=(const sheettree &) = delete;

	// A glob of the sheets' file names; without any, "*.png".
	bool addpattern(const char *glob);
	// A folder the search never enters: the sprites', the records'.
	bool skip(const struct stat &folder);
	// The sprites go beside their sheets, not under --target-directory:
	// then the sheets' paths as shown, less a leading "./", name them, so
	// that two operands that find one sheet are seen to.
	void namebyshown() { byshown_ = true; }

	// Takes the command line's operands. False when memory ran out (said).
	bool addoperands(char *const *operands, int n);
	// Why an operand's naming part cannot go under --target-directory, as
	// targetproblem() says, the operand as shown in what; nullptr when none.
	const char *namingproblem(bytestring &what) const;

	// Finds every folder to search under the operands, in the order above,
	// and puts them in naming order. Each operand or folder that cannot be
	// read is one line on standard error; returns false when there was one,
	// or when memory ran out (said too): the search is then incomplete.
	bool search();
	// Whether an operand could not be opened: the run is refused whole.
	bool operandfailed() const { return operandfailed_; }

	// The folders, in byte order of their naming paths. A file operand comes
	// as a folder of one sheet, beside the folders of its naming path.
	std::size_t size() const { return nfolders_; }
	// The path below which folder i's sprites are named ("" for the top).
	const char *naming(std::size_t i) const;
	std::size_t naminglen(std::size_t i) const;
	// Folder i's path as shown and opened ("art/ui", "./ui", "art"),
	// appended to out; for a file operand, the folder of its path ("" for
	// none).
	void shown(std::size_t i, bytestring &out) const;
	bool isfile(std::size_t i) const;
	// Where folder i's shown path has its last component that is new to the
	// search: 0 for an operand's own folder, whose whole path the caller
	// gave.
	std::size_t newpart(std::size_t i, std::size_t shownlen) const;
	// The operand folder i was found under, counted from 0.
	std::size_t operandof(std::size_t i) const;
	// Whether the search could read folder i (it said why not, once).
	bool readable(std::size_t i) const;
	// Folder i opened (O_PATH) into fd, one component at a time from its
	// operand's descriptor, and checked to be the folder that was searched.
	// Returns 0, or the reason (ESTALE: it is another folder now).
	int openfolder(std::size_t i, uniquefd &fd) const;
	// The sheets of folder i, as the search found them, in byte order, into
	// out; for a file operand, its own name. Returns 0, or the reason they
	// could not be read (where the search could not write them down, the
	// folder is read again now: ESTALE where it is no longer the folder that
	// was searched).
	int sheets(std::size_t i, namelist &out) const;

	// The operands as the messages name them: "art", "art or extra".
	void describe(bytestring &out) const;
	// The operands, by their place on the command line: how many, whether
	// one is a folder the search could open, and its path as shown.
	std::size_t operands() const { return nops_; }
	bool isfolder(std::size_t op) const;
	void operandpath(std::size_t op, bytestring &out) const;
	// The globs, as the messages name them: "*.png", "*.png or *.PNG".
	void describeglobs(bytestring &out) const;
	// Notes that folder i holds a sheet, for holdssheets().
	void holdssheets(std::size_t i);
	bool holdssheet(std::size_t i) const;
	// Whether the folder at the absolute plain path abs (no slash at its
	// end), or one below it, holds a sheet as noted, cwd being the current
	// folder: the hint that a frame size's entry lacks its slash.
	bool holdssheets(const char *abs, std::size_t n, const char *cwd, std::size_t cwdlen) const;

private:
	struct operand;
	struct folder;
	struct identity;
	struct pending;

	bool addoperand(const char *arg, std::size_t index);
	bool searchfrom(std::size_t first, bool &ok);
	int open(unsigned op, const char *rel, std::size_t n, int flags, int &fd) const;
	int openchecked(const folder &f, int flags, uniquefd &fd) const;
	bool addfolder(unsigned op, const char *rel, std::size_t n, const struct stat &st, bool file);
	bool addlink(unsigned op, const char *rel, std::size_t n);
	bool followlinks(bool &ok);
	bool mark(const struct stat &st, int how);
	int marked(const struct stat &st) const;
	bool skipped(const struct stat &st) const;
	bool markabove(int fd);
	bool matches(const char *name) const;
	void sortfolders();
	void cannot(const char *what, unsigned op, const char *rel, std::size_t n, int err) const;
	bool outofmemory();

	operand *ops_ = nullptr;
	unsigned nops_ = 0;
	bytestring opnames_; // the operands' shown and naming paths
	folder *folders_ = nullptr;
	std::size_t nfolders_ = 0, capfolders_ = 0;
	pending *links_ = nullptr; // the links to folders that wait for the next round
	std::size_t nlinks_ = 0, caplinks_ = 0;
	bytestring paths_; // the folders' and links' paths below their operands, then the naming paths
	identity *seen_ = nullptr; // an open-addressing set of the folders searched and those above them
	std::size_t nseen_ = 0, capseen_ = 0;
	struct stat *skips_ = nullptr;
	int nskips_ = 0;
	const char **globs_ = nullptr;
	std::size_t *suffixes_ = nullptr; // of the globs "*SUFFIX": the suffix's length, 0 for any other glob
	int nglobs_ = 0;
	// The sheets' names of the folders searched, each ended by a NUL, and
	// the writer of the search; namesfailed_: they could not all be written.
	uniquefd names_{-1};
	class namewriter *namesout_ = nullptr;
	off_t namesat_ = 0;
	bool namesfailed_ = false;
	bool byshown_ = false;
	bool operandfailed_ = false;
	bool failed_ = false;
};
