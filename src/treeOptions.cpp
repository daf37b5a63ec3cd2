/*
 * Stores the tree's options one by one as getopt_long yields them, then judges them together.
 * treeoption() takes one option a call and puts the repeatable ones through push() into arrays
 * that the settings free at their end. treeproblem() is for after the last option, when the counts
 * are final.
 */
#include "treeOptions.h"

#include "batchOptions.h"
#include "byteString.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// A slot for one more of a repeatable option, in an array of argc, made at
// the first one: no option comes more often than the command line has
// words.
bool push(const char **&items, int &n, int argc, const char *value)
{
	if (items == nullptr)
		items = static_cast<const char **>(std::malloc(static_cast<std::size_t>(argc) * sizeof *items));
	if (items == nullptr || n >= argc)
		return false;
	items[n++] = value;
	return true;
}

} // namespace

treesettings::~treesettings()
{
	// Only these strings belong to the settings, released to them by a bytestring; the other
	// arrays hold pointers to the caller's arguments, so just the arrays are freed.
	for (int i = 0; i < nsizeofs; ++i)
		std::free(const_cast<char *>(sizeofs[i]));
	for (auto *p : {patterns, sizefiles, sizeofs, sizeofvalues, excludes})
		std::free(p);
}

int treeoption(int c, const char *arg, int argc, treesettings &t)
{
	switch (c) {
	case recursiveoption:
		t.recursive = true;
		return -1;
	case patternoption:
		if (std::strchr(arg, '/') != nullptr || *arg == '\0') {
			rejectline("pattern", arg, *arg == '\0' ? "is empty" : "holds a '/', which no file name does");
			return 1;
		}
		return push(t.patterns, t.npatterns, argc, arg) ? -1 : 1;
	case sizesoption:
		return push(t.sizefiles, t.nsizefiles, argc, arg) ? -1 : 1;
	case sizeofoption: {
		// The option as typed, for its messages: --size-of=PATH=WxH.
		bytestring typed;
		typed.append("--size-of=").append(arg);
		// n is a copy, so the value lands at the typed option's index without advancing nsizeofs;
		// the second push then advances the count once for both arrays.
		int n = t.nsizeofs;
		if (typed.failed() || !push(t.sizeofvalues, n, argc, arg))
			return 1;
		return push(t.sizeofs, t.nsizeofs, argc, typed.release()) ? -1 : 1;
	}
	case excludeoption:
		return push(t.excludes, t.nexcludes, argc, arg) ? -1 : 1;
	case deleteoption:
		t.remove = true;
		return -1;
	case cleanoption:
		t.clean = true;
		return -1;
	case stateoption:
		t.state = arg;
		return -1;
	case depfileoption:
		t.depfile = arg;
		return -1;
	case stampoption:
		t.stamp = arg;
		return -1;
	case logfoldersoption:
		t.logword = arg;
		return -1;
	case namesoption:
		// No word selects nameset::any, which is simply what stays without --names.
		if (std::strcmp(arg, "make") == 0)
			t.names = nameset::make;
		else if (std::strcmp(arg, "ninja") == 0)
			t.names = nameset::ninja;
		else if (std::strcmp(arg, "unix-makefiles") == 0)
			t.names = nameset::unixmakefiles;
		else {
			rejectline("names", arg, "is not make, ninja or unix-makefiles");
			return 1;
		}
		return -1;
	default:
		return 0;
	}
}

const char *treeproblem(const treesettings &t, bool list, bool target, int operands)
{
	bool tree = t.recursive || t.clean;
	if (!tree && (t.npatterns != 0 || t.nsizefiles != 0 || t.nsizeofs != 0 || t.nexcludes != 0 || t.remove || t.state != nullptr ||
		      t.depfile != nullptr || t.stamp != nullptr || t.logword != nullptr || t.names != nameset::any))
		return "--pattern, --sizes, --size-of, --exclude, --delete, --state, --depfile, --stamp, --log-folders and --names need -r";
	if (!tree)
		return nullptr;
	// From here on -r, --clean or both are set, and the first rule broken is the one told: --clean
	// with a list and no target folder hears about the list.
	if (list)
		return t.clean ? "--clean takes no --from=LIST" : "-r takes no --from=LIST: give the folders to search";
	if (t.clean && t.recursive)
		return "--clean takes no -r: it removes what the records name";
	if (t.clean && operands != 0)
		return "--clean takes no FOLDER or IMAGEFILE";
	if (t.recursive && operands == 0)
		return "missing FOLDER or IMAGEFILE...";
	if ((t.remove || t.clean) && !target)
		return t.clean ? "--clean needs --target-directory" : "--delete needs --target-directory";
	// --clean without a target has returned above, so this is for -r.
	if (t.state != nullptr && !target)
		return "--state needs --target-directory";
	return nullptr;
}
