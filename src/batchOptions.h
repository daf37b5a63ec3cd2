// tilewright-batch's command line: its options, and the one-line messages
// for what it rejects.
#pragma once

#include "batchList.h"
#include "pendingFiles.h"
#include "treeOptions.h"
#include "writeSprite.h"

constexpr int maxjobs = pendingfiles::slotcount; // each sprite under way takes a pending slot

struct batchsettings {
	const char *list = nullptr; // --from
	listformat format;          // --null, and --size's frame size
	const char *target = nullptr; // --target-directory
	bool dryrun = false;
	int jobs = 0; // 0: the default
	bool verbose = false;
	spriteoptions sprite;
	treesettings tree; // -r and the options of the tree mode
};

// Reads the options into set, leaving optind at the first operand. Returns
// -1 to go on, or the status to exit with: 0 after --help or --version, 1
// after the message about an option it rejected.
int parseoptions(int argc, char **argv, batchsettings &set);

// "tilewright-batch: WHAT 'ARG' REASON", for a command line rejected with
// status 1.
void rejectline(const char *what, const char *arg, const char *reason);
// "tilewright-batch: WHAT (see tilewright-batch --help)", likewise.
void rejectline(const char *what);
// WIDTHxHEIGHT at s, its 'x' at x, each part read as a FRAMEWIDTH or
// FRAMEHEIGHT is, into width and height, for -s and --size-of. False after
// "tilewright-batch: WHERE: frame height 'x' is not a number", or the like,
// WHERE naming the option as typed.
bool readwxh(const char *where, const char *s, const char *x, std::int32_t &width, std::int32_t &height);
