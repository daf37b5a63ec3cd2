// One sprite from start to end: the image opened and checked, the output
// opened, the header and the image's bytes written, the image checked
// unchanged, and the sprite put in place or removed again, with one line on
// standard error for a failure. tilewright writes one; tilewright-batch
// writes many, one of these at a time on each of its threads.
#pragma once

#include "copy.h"
#include "fileAt.h"
#include "spriteHeader.h"

#include <climits>
#include <cstdint>
#include <sys/stat.h>

// One sprite to write. Each file is found by its path, or, for a caller
// that walks folders through descriptors, by one name in a folder that it
// holds open, which it keeps open until writesprite() returns; the paths
// are then only what messages show, and may be longer than PATH_MAX.
struct spritejob {
	std::int32_t width = 0, height = 0;
	const char *image = nullptr;  // the image's path, opened unless imagedir is set
	const char *output = nullptr; // the sprite's; nullptr: the default, sprpath(image)
	// The image as imagename in the folder open on imagedir, opened as
	// openat(2) opens it, following a link at the name; -1: by its path.
	int imagedir = -1;
	const char *imagename = nullptr;
	// The sprite as outputname in the folder open on outputdir, one that the
	// caller opened beneath --target-directory's without following a link
	// (targetFolder.h): looked up, created, renamed over and removed only
	// there, by that name, which is never followed (a link there is
	// refused); -1: by its path, as tilewright opens it; foldertobemade, for
	// checksprite() only: the folder is missing, and a real run would make
	// it and write a new sprite there.
	int outputdir = -1;
	const char *outputname = nullptr;
	const folderinfo *outputfolder = nullptr; // what the caller knows of outputdir (targetFolder.h), or nullptr
};
constexpr int foldertobemade = -2;

struct spriteoptions {
	// When set, a sprite for which it says true is left as it is: given
	// where the sprite is, what stat said of the image, and the header asked
	// for. A pointer, so that tilewright, which has no use for it, neither
	// links it nor binds what it calls.
	bool (*uptodate)(const fileat &sprite, const struct stat &image, const unsigned char (&header)[headersize]) = nullptr;
	// "Writing header : MORVANE_SPRITE" on standard error once both files
	// are open, as tilewright says.
	bool announce = false;
};

enum class spriteresult { written, skipped, failed };

// failedend, where given, says on a failure which end it was: the sprite's
// (its opening, a write, its close or putting it in place) or the image's
// (its opening, a read, a change while it was read).
spriteresult writesprite(const spritejob &job, copybuffers &buf, const spriteoptions &opts,
			 copyend *failedend = nullptr);

// Whether opts.uptodate says the sprite of job needs no writing, asked as
// writesprite() asks it, but without a word, and reading or creating
// nothing but the sprite's first bytes: for a look ahead that finds out
// early. False for any doubt, a file that cannot be looked at included.
bool isuptodate(const spritejob &job, const spriteoptions &opts);

// -n: every check that writesprite() makes and that needs no write, with the
// same messages and the same result, but that nothing is created, opened for
// writing, read or waited for: written where the sprite would be written,
// skipped where it is up to date, failed, after the message, where the run
// would refuse it.
spriteresult checksprite(const spritejob &job, const spriteoptions &opts);

// The default output path: the whole image path with ".spr" appended, in
// buf; nullptr when that would not fit, which no image that opens reaches.
const char *sprpath(const char *image, char (&buf)[PATH_MAX + sizeof ".spr"]);

// Where a job's files are found, and the sprite's path as messages name it:
// shown is nullptr where the default path would not fit.
struct spriteplaces {
	fileat image, output;
	const char *shown = nullptr;
	char buf[PATH_MAX + sizeof ".spr"];

	explicit spriteplaces(const spritejob &job);
};
