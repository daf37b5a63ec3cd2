// tilewright FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE]
//
// Writes a sprite file: the 24-byte header of spriteHeader.h, then every byte
// of IMAGEFILE unchanged. The sprite goes to OUTPUTFILE, or to IMAGEFILE with
// ".spr" appended. Exit status 0 when the sprite is complete, 1 for a rejected
// command line, 2 when a file could not be read or written; a run stopped by
// a signal ends by that signal. The output path only ever holds a whole
// sprite where a rename allows it, and a sprite that could not be finished is
// removed (outputFile.h). The image is never written to.

#include "copy.h"
#include "digits.h"
#include "frameSize.h"
#include "messages.h"
#include "ownDescriptors.h"
#include "writeSprite.h"

#include <cstdint>
#include <unistd.h>

namespace {

// The usage line, byte for byte, trailing blank included: scripts compare it,
// so it is part of the interface, as is the progress line's "header :".
constexpr char usageline[] = "tilewright FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE] \n";

int usage()
{
	writeall(STDOUT_FILENO, usageline, sizeof usageline - 1);
	return 1;
}

// Converts one frame-size argument, saying which one is out of range.
bool checksize(const char *name, const char *arg, std::int32_t &value)
{
	if (framesize(arg, value))
		return true;
	line().text(progname).text(": ").text(name).text(" ").quoted(arg).text(" is out of range (largest is 2147483647)").send();
	return false;
}

copybuffers buffers; // static: no page of the stack is touched for them

} // namespace

int main(int argc, char **argv)
{
	sanitizestdfds();
	if (argc < 4 || !isdigitstr(argv[1]) || !isdigitstr(argv[2]))
		return usage();
	spritejob job;
	if (!checksize("frame width", argv[1], job.width) || !checksize("frame height", argv[2], job.height))
		return usage();
	job.image = argv[3];
	job.output = argc > 4 ? argv[4] : nullptr;
	// Before anything is opened: a /dev/fd/N that names none of the
	// caller's would by then name the image.
	notedescriptoratstart(job.image);
	if (job.output != nullptr)
		notedescriptoratstart(job.output);
	spriteoptions opts;
	opts.announce = true;
	return writesprite(job, buffers, opts) == spriteresult::failed ? 2 : 0;
}
