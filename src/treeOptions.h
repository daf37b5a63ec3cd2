// The options of tilewright-batch's tree mode, -r, which builds a whole tree
// of sheets in one run: what they hold once read, and the checks of the
// command line that need more than one of them. batchOptions.cpp reads
// them with the batch's own.
#pragma once

#include <getopt.h>

// Which build tool's syntax the names of the sheets and folders must fit,
// --names=: that tool then never sees a name it would read otherwise.
enum class nameset { any, make, ninja, unixmakefiles };

struct treesettings {
	bool recursive = false; // -r
	// The repeatable options, in command-line order: --pattern's globs,
	// --sizes' files, and each --size-of as typed (whole) with its value.
	const char **patterns = nullptr;
	int npatterns = 0;
	const char **sizefiles = nullptr;
	int nsizefiles = 0;
	const char **sizeofs = nullptr, **sizeofvalues = nullptr;
	int nsizeofs = 0;
	const char **excludes = nullptr; // --exclude's folders
	int nexcludes = 0;
	bool remove = false, clean = false; // --delete, --clean
	const char *state = nullptr;        // --state
	const char *depfile = nullptr, *stamp = nullptr;
	const char *logword = nullptr;      // --log-folders
	nameset names = nameset::any;

	// Whether records are read or written: --delete, --clean or --state.
	bool records() const { return remove || clean || state != nullptr; }

	treesettings() = default;
	~treesettings();
	treesettings(const treesettings &) = delete;
	treesettings &operator=(const treesettings &) = delete;
};

// The most threads a tree run takes without -j (at most the processors it
// may run on), where a list's run takes 4. A tree is many folders, so its
// threads each write in a folder of their own: a full build of 16,003
// sheets in 160 folders took 72 ms at -j4, 54 at -j8 and 54 at -j15 on
// tmpfs, and 115, 85 and 77 ms on a loop-mounted ext4; 2,003 sheets in 200
// folders of 10 took 13, 13 and 11 ms on tmpfs and 19, 18 and 19 on ext4
// (medians of 9 interleaved runs on 15 processors). Past eight a run gains
// little, and under make's jobserver it never takes more than make's slots.
constexpr int treejobs = 8;

// The tree's long options, for getopt_long's table; and the first of their
// codes, which no short option takes.
enum : int {
	patternoption = 300,
	sizesoption,
	sizeofoption,
	deleteoption,
	cleanoption,
	stateoption,
	depfileoption,
	stampoption,
	logfoldersoption,
	namesoption,
	excludeoption,
	recursiveoption = 'r',
};
#define TREE_LONG_OPTIONS                                                                                              \
	{"recursive", no_argument, nullptr, 'r'}, {"pattern", required_argument, nullptr, patternoption},                 \
		{"sizes", required_argument, nullptr, sizesoption}, {"size-of", required_argument, nullptr, sizeofoption}, \
		{"delete", no_argument, nullptr, deleteoption}, {"clean", no_argument, nullptr, cleanoption},             \
		{"state", required_argument, nullptr, stateoption}, {"depfile", required_argument, nullptr, depfileoption}, \
		{"stamp", required_argument, nullptr, stampoption},                                                        \
		{"log-folders", required_argument, nullptr, logfoldersoption},                                              \
		{"names", required_argument, nullptr, namesoption}, {"exclude", required_argument, nullptr, excludeoption}

// Takes the tree's option c with its value arg, as getopt_long gave them,
// into t; argc bounds how many of a repeatable option there can be. Returns
// -1 to go on, 1 after the message about one it rejected, or 0 when c is
// none of the tree's.
int treeoption(int c, const char *arg, int argc, treesettings &t);

// What is wrong with the tree's options taken together with the batch's
// (a list, a target folder, the operands), for rejectline(); nullptr when
// nothing.
const char *treeproblem(const treesettings &t, bool list, bool target, int operands);
