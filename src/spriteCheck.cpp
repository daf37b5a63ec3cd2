// -n's checks: what writing a sprite would find and refuse, asked without
// creating, opening for writing, reading or waiting for anything, and the
// batch's look ahead's question of -u. Apart from the writing, so that
// tilewright, which has neither, carries none of it.
#include "imageFile.h"
#include "messages.h"
#include "outputFile.h"
#include "ownDescriptors.h"
#include "stickyFolder.h"
#include "writeSprite.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

spriteresult failed(const char *what, const char *path, int reason)
{
	fail(what, path, reason);
	return spriteresult::failed;
}

} // namespace

// Whether the image that lookatimage() found could be read: 0, or the
// reason the open or the first read would give.
static int imagereadable(const fileat &where)
{
	int own = callersdescriptor(where);
	if (own >= 0) {
		// Read through a copy, which reads only where the caller's does.
		int flags = fcntl(own, F_GETFL);
		return flags < 0 ? errno : (flags & O_ACCMODE) == O_WRONLY ? EBADF : 0;
	}
	return faccessat(where.dir, where.name, R_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int outputfile::check(const fileat &where, const struct stat &image)
{
	struct stat st;
	if (int own = where.follow ? owndescriptor(where.name) : -1; own >= 0)
		return inheritedrefusal(own, image, st);
	outputpath at;
	for (int tries = 0; tries < outputfile::maxtries; ++tries) {
		int err = locate(where, at);
		if (err == EAGAIN)
			continue;
		if (err != 0)
			return err;
		if (!at.pinned) { // followed by the kernel, as open() leaves it
			if (stat(where.name, &st) != 0)
				return errno;
			if (isimage(st, image))
				return runerror::sameasimage;
			return access(where.name, W_OK) == 0 ? 0 : errno;
		}
		// A new file: the folder must take one.
		if (!at.exists)
			return faccessat(at.dir.get(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
		if (isimage(at.st, image))
			return runerror::sameasimage;
		if (S_ISDIR(at.st.st_mode))
			return EISDIR; // what opening it for writing says
		if (int refused = stickyrefusal(at.dir.get(), at.st))
			return refused;
		return faccessat(at.dir.get(), at.name, W_OK, AT_EACCESS) == 0 ? 0 : errno;
	}
	return runerror::keptchanging;
}

bool isuptodate(const spritejob &job, const spriteoptions &opts)
{
	if (opts.uptodate == nullptr || job.outputdir == foldertobemade)
		return false;
	spriteplaces at(job);
	struct stat st;
	unsigned char header[headersize];
	makeheader(header, job.width, job.height);
	return at.shown != nullptr && lookatimage(at.image, st) == 0 && opts.uptodate(at.output, st, header);
}

spriteresult checksprite(const spritejob &job, const spriteoptions &opts)
{
	const char *image = job.image;
	spriteplaces at(job);
	struct stat st;
	int err = lookatimage(at.image, st);
	if (err == 0)
		err = imagereadable(at.image);
	if (err != 0)
		return failed(imagefailure(err), image, err);
	if (at.shown == nullptr)
		return failed("cannot open", image, ENAMETOOLONG);
	if (job.outputdir == foldertobemade)
		return spriteresult::written; // a new sprite in a new folder
	unsigned char header[headersize];
	makeheader(header, job.width, job.height);
	if (opts.uptodate != nullptr && opts.uptodate(at.output, st, header))
		return spriteresult::skipped;
	if (int err = outputfile::check(at.output, st)) {
		reportopen(err, image, at.shown);
		return spriteresult::failed;
	}
	return spriteresult::written;
}
