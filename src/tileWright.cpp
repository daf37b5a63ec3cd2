// tilewright FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE]
//
// Writes a sprite file: the 24-byte header of spriteHeader.h, then every byte
// of IMAGEFILE unchanged. The sprite goes to OUTPUTFILE, or to IMAGEFILE with
// ".spr" appended. Exit status 0 when the sprite is complete, 1 for a rejected
// command line, 2 when a file could not be read or written; a run stopped by
// a signal ends by that signal. The output path only ever holds a whole
// sprite where a rename allows it, and a sprite that could not be finished is
// removed (outputFile.h). The image is never written to.

#include "tileWright.h"

#include "copy.h"
#include "imageFile.h"
#include "messages.h"
#include "outputFile.h"
#include "spriteHeader.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int isdigitstr(const char *str)
{
	for (std::size_t i = 0; str[i] != '\0'; ++i)
		if (static_cast<unsigned>(static_cast<signed char>(str[i]) - '0') > 9)
			return 0;
	return 1;
}

bool framesize(const char *str, std::int32_t &value)
{
	std::int64_t v = 0;
	for (; *str != '\0'; ++str) {
		v = v * 10 + (*str - '0');
		if (v > INT32_MAX)
			return false;
	}
	value = static_cast<std::int32_t>(v);
	return true;
}

namespace {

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
	line().text("tilewright: ").text(name).text(" ").quoted(arg).text(" is out of range (largest is 2147483647)").send();
	return false;
}

// The default output path: the whole image path with ".spr" appended. The
// image opened, so its path fits in PATH_MAX and the result fits in buf.
const char *sprpath(const char *image, char (&buf)[PATH_MAX + sizeof ".spr"])
{
	std::size_t n = std::strlen(image);
	if (n + sizeof ".spr" > sizeof buf)
		return nullptr;
	std::memcpy(buf, image, n);
	std::memcpy(buf + n, ".spr", sizeof ".spr");
	return buf;
}

// Reports a failure after the output was opened, and removes the output.
int abandon(const char *what, const char *path, const char *reason, outputfile &ofile, const char *output)
{
	fail(what, path, reason);
	return discardafter(ofile, output);
}

int abandon(const char *what, const char *path, int err, outputfile &ofile, const char *output)
{
	return abandon(what, path, std::strerror(err), ofile, output);
}

copybuffers buffers; // static: no page of the stack is touched for them

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4 || !isdigitstr(argv[1]) || !isdigitstr(argv[2]))
		return usage();
	std::int32_t width = 0, height = 0;
	if (!checksize("frame width", argv[1], width) || !checksize("frame height", argv[2], height))
		return usage();

	// The image is opened and checked before the output is touched, so that a
	// mistyped image path leaves an existing sprite as it was.
	const char *image = argv[3];
	imagefile ifile;
	if (int err = openimage(image, ifile))
		return fail(err == EISDIR ? "cannot read" : "cannot open", image, err);

	char filename[PATH_MAX + sizeof ".spr"];
	const char *output = argc > 4 ? argv[4] : sprpath(image, filename);
	if (output == nullptr)
		return fail("cannot open", image, ENAMETOOLONG);

	// Nothing at the output path changes until the sprite is whole, or, where
	// it is rewritten in place, until after the progress line, so that a
	// standard error nobody reads any more ends the run with the old sprite
	// still in place.
	outputfile ofile;
	if (openresult r = ofile.open(output, ifile.st); !r)
		return reportopen(r, image, output);
	unsigned char header[headersize];
	makeheader(header, width, height);
	line().text("Writing header : ").text(reinterpret_cast<const char *>(header)).send();

	int err = ofile.begin();
	iofault f = err != 0 ? iofault{iofault::writing, err} : writeall(ofile.fd(), header, sizeof header);
	if (!f)
		f = copypayload(ifile.fd.get(), ofile.fd(), ifile.st, buffers);
	if (!f)
		f = checkunchanged(ifile.fd.get(), ifile.st);
	if (f.where == iofault::changed)
		return abandon("cannot read", image, "it changed while it was read", ofile, output);
	if (f.where == iofault::reading)
		return abandon("cannot read", image, f.err, ofile, output);
	if (f.where == iofault::writing)
		return abandon("cannot write", output, f.err, ofile, output);
	if (int cerr = ofile.commit())
		return abandon("cannot write", output, cerr, ofile, output);
	return 0;
}
