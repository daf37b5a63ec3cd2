#include "writeSprite.h"

#include "imageFile.h"
#include "messages.h"
#include "outputFile.h"
#include "spriteHeader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// How many sprites in a row this thread last wrote as new files, up to
// guessafter: from there on the next one is guessed new. A wrong guess costs
// a second copy of the image, and ends the row.
constexpr int guessafter = 2;
thread_local int newinarow = 0;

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

spriteplaces::spriteplaces(const spritejob &job)
{
	image = job.imagedir >= 0 ? fileat{job.imagedir, job.imagename, true, nullptr} : fileat::path(job.image);
	shown = job.output != nullptr ? job.output : sprpath(job.image, buf);
	output = job.outputdir != -1 ? fileat::beneath(job.outputdir, job.outputname, job.outputfolder)
				     : fileat::path(shown);
}

const char *sprpath(const char *image, char (&buf)[PATH_MAX + sizeof ".spr"])
{
	std::size_t n = std::strlen(image);
	if (n + sizeof ".spr" > sizeof buf)
		return nullptr;
	std::memcpy(buf, image, n);
	std::memcpy(buf + n, ".spr", sizeof ".spr");
	return buf;
}

namespace {

} // namespace

spriteresult writesprite(const spritejob &job, copybuffers &buf, const spriteoptions &opts, copyend *failedend)
{
	copyend ignored;
	copyend &failedat = failedend != nullptr ? *failedend : ignored;
	failedat = copyend::image;
	const char *image = job.image;
	spriteplaces at(job);
	const char *output = at.shown;
	if (output == nullptr)
		return failed("cannot open", image, ENAMETOOLONG);
	unsigned char header[headersize];
	makeheader(header, job.width, job.height);

	// After a few new sprites in a row the next is guessed new, and its name
	// not looked up (outputfile::open), not even to see whether it is up to
	// date: a missing sprite never is. Only for a regular image opened by
	// its path, which can be read again from its first byte should a file
	// be there after all.
	bool guess = newinarow >= guessafter;
	// With -u the image is looked at, not opened, until the sprite is found
	// out of date: a sprite that is up to date costs no open of its image.
	bool asked = false;
	if (!guess && opts.uptodate != nullptr) {
		struct stat st;
		if (lookatimage(at.image, st) == 0 && opts.uptodate(at.output, st, header))
			return spriteresult::skipped;
		asked = true;
	}

	// The image is opened and checked before the output is touched, so that a
	// mistyped image path leaves an existing sprite as it was.
	imagefile ifile;
	if (int err = openimage(at.image, ifile))
		return failed(imagefailure(err), image, err);
	guess = guess && S_ISREG(ifile.st.st_mode) && !ifile.caller;
	if (!guess && !asked && opts.uptodate != nullptr && opts.uptodate(at.output, ifile.st, header))
		return spriteresult::skipped;

	// Nothing at the output path changes until the sprite is whole, or, where
	// it is rewritten in place, until after the progress line, so that a
	// standard error nobody reads any more ends the run with the old sprite
	// still in place.
	outputfile ofile;
	for (bool first = true;; first = false) {
		if (int err = ofile.open(at.output, output, ifile.st, guess)) {
			reportopen(err, image, output);
			failedat = copyend::sprite;
			return spriteresult::failed;
		}
		if (opts.announce && first)
			line().text("Writing header : ").text(reinterpret_cast<const char *>(header)).send();

		// A sprite rewritten in place is written so that a signal's clean-up,
		// which empties it, waits for each write, and no write comes after it.
		copyend end = copyend::sprite;
		int err = ofile.begin();
		if (err == 0)
			err = copysprite(ifile.fd.get(), ofile.fd(), ifile.st, header, buf,
					 ofile.how() == outputfile::mode::inplace, end);
		if (err == 0 && (err = checkunchanged(ifile.fd.get(), ifile.st)) != 0)
			end = copyend::image;
		if (err == 0 && (err = ofile.commit()) != 0)
			end = copyend::sprite;
		if (err == runerror::nameinuse) {
			// A wrong guess: the unnamed sprite goes, with nothing to show
			// for it, and the output, unless it is up to date, is opened
			// again, looking, and written as whatever is found there, from
			// the image's first byte.
			discardafter(ofile, output);
			newinarow = 0;
			guess = false;
			if (opts.uptodate != nullptr && opts.uptodate(at.output, ifile.st, header))
				return spriteresult::skipped;
			if (lseek(ifile.fd.get(), 0, SEEK_SET) != 0)
				return failed("cannot read", image, errno);
			continue;
		}
		failedat = end;
		if (err != 0)
			return end == copyend::image ? abandon("cannot read", image, err, ofile, output)
						     : abandon("cannot write", output, err, ofile, output);
		newinarow = ofile.madenew() ? newinarow + (newinarow < guessafter) : 0;
		return spriteresult::written;
	}
}
