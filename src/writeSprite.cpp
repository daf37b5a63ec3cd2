#include "writeSprite.h"

#include "imageFile.h"
#include "messages.h"
#include "outputFile.h"
#include "spriteHeader.h"

#include <cerrno>
#include <cstring>

namespace {

spriteresult failed(const char *what, const char *path, int reason)
{
	fail(what, path, reason);
	return spriteresult::failed;
}

// Reports a failure after the output was opened, and removes the output.
spriteresult abandon(const char *what, const char *path, int reason, outputfile &ofile, const char *output)
{
	fail(what, path, reason);
	discardafter(ofile, output);
	return spriteresult::failed;
}

} // namespace

const char *sprpath(const char *image, char (&buf)[PATH_MAX + sizeof ".spr"])
{
	std::size_t n = std::strlen(image);
	if (n + sizeof ".spr" > sizeof buf)
		return nullptr;
	std::memcpy(buf, image, n);
	std::memcpy(buf + n, ".spr", sizeof ".spr");
	return buf;
}

spriteresult writesprite(const spritejob &job, copybuffers &buf, const spriteoptions &opts)
{
	// The image is opened and checked before the output is touched, so that a
	// mistyped image path leaves an existing sprite as it was.
	const char *image = job.image;
	imagefile ifile;
	if (int err = openimage(image, ifile))
		return failed(err == EISDIR ? "cannot read" : "cannot open", image, err);

	char filename[PATH_MAX + sizeof ".spr"];
	const char *output = job.output != nullptr ? job.output : sprpath(image, filename);
	if (output == nullptr)
		return failed("cannot open", image, ENAMETOOLONG);

	unsigned char header[headersize];
	makeheader(header, job.width, job.height);
	if (opts.uptodate != nullptr && opts.uptodate(output, ifile.st, header))
		return spriteresult::skipped;

	// Nothing at the output path changes until the sprite is whole, or, where
	// it is rewritten in place, until after the progress line, so that a
	// standard error nobody reads any more ends the run with the old sprite
	// still in place.
	outputfile ofile;
	if (int err = ofile.open(output, ifile.st)) {
		reportopen(err, image, output);
		return spriteresult::failed;
	}
	if (opts.announce)
		line().text("Writing header : ").text(reinterpret_cast<const char *>(header)).send();

	// A sprite rewritten in place is written so that a signal's clean-up,
	// which empties it, waits for each write, and no write comes after it.
	copyend end = copyend::sprite;
	int err = ofile.begin();
	if (err == 0)
		err = copysprite(ifile.fd.get(), ofile.fd(), ifile.st, header, buf, ofile.how() == outputfile::mode::inplace,
				 end);
	if (err == 0 && (err = checkunchanged(ifile.fd.get(), ifile.st)) != 0)
		end = copyend::image;
	if (err == 0 && (err = ofile.commit()) != 0)
		end = copyend::sprite;
	if (err != 0)
		return end == copyend::image ? abandon("cannot read", image, err, ofile, output)
					     : abandon("cannot write", output, err, ofile, output);
	return spriteresult::written;
}
