#include "writeSprite.h"

#include "messages.h"
#include "outputFile.h"
#include "spriteHeader.h"
#include "upToDate.h"
#include "uniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A run started with standard input, output or error closed would give that
// number to the image, and the next one to the sprite, where the progress
// line would then land. The free numbers below 3 are filled with copies of
// the image's read-only descriptor, on which every write fails, and the image
// moves above them.
int abovestd(int fd)
{
	while (fd >= 0 && fd <= STDERR_FILENO)
		fd = dup(fd);
	return fd;
}

spriteresult failed(const char *what, const char *path, const char *reason)
{
	fail(what, path, reason);
	return spriteresult::failed;
}

spriteresult failed(const char *what, const char *path, int err) { return failed(what, path, std::strerror(err)); }

// Reports a failure after the output was opened, and removes the output.
spriteresult abandon(const char *what, const char *path, const char *reason, outputfile &ofile, const char *output)
{
	fail(what, path, reason);
	char buf[PATH_MAX];
	const char *leftover = ofile.pendingpath(output, buf);
	if (int rmerr = ofile.discard())
		fail("cannot remove", leftover, rmerr);
	return spriteresult::failed;
}

spriteresult abandon(const char *what, const char *path, int err, outputfile &ofile, const char *output)
{
	return abandon(what, path, std::strerror(err), ofile, output);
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
	uniquefd ifile(abovestd(open(image, O_RDONLY | O_CLOEXEC)));
	struct stat ist;
	if (!ifile.ok() || fstat(ifile.get(), &ist) != 0)
		return failed("cannot open", image, errno);
	if (S_ISDIR(ist.st_mode))
		return failed("cannot read", image, EISDIR);

	char filename[PATH_MAX + sizeof ".spr"];
	const char *output = job.output != nullptr ? job.output : sprpath(image, filename);
	if (output == nullptr)
		return failed("cannot open", image, ENAMETOOLONG);

	unsigned char header[headersize];
	makeheader(header, job.width, job.height);
	if (opts.update && uptodate(output, ist, header))
		return spriteresult::skipped;

	// Nothing at the output path changes until the sprite is whole, or, where
	// it is rewritten in place, until after the progress line, so that a
	// standard error nobody reads any more ends the run with the old sprite
	// still in place.
	outputfile ofile;
	if (int err = ofile.open(output, ist)) {
		if (err == outputfile::keptchanging)
			return failed("cannot open", output, "it kept changing while it was opened");
		if (err != outputfile::sameasimage)
			return failed("cannot open", output, err);
		line().text(progname).text(": ").quoted(image).text(" and ").quoted(output).text(" are the same file").send();
		return spriteresult::failed;
	}
	if (opts.announce)
		line().text("Writing header : ").text(reinterpret_cast<const char *>(header)).send();

	int err = ofile.begin();
	iofault f = err != 0 ? iofault{iofault::writing, err} : writeall(ofile.fd(), header, sizeof header);
	if (!f)
		f = copypayload(ifile.get(), ofile.fd(), ist, buf);
	if (!f)
		f = checkunchanged(ifile.get(), ist);
	if (f.where == iofault::changed)
		return abandon("cannot read", image, "it changed while it was read", ofile, output);
	if (f.where == iofault::reading)
		return abandon("cannot read", image, f.err, ofile, output);
	if (f.where == iofault::writing)
		return abandon("cannot write", output, f.err, ofile, output);
	if (int cerr = ofile.commit())
		return abandon("cannot write", output, cerr, ofile, output);
	return spriteresult::written;
}
