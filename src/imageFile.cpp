#include "imageFile.h"

#include "ownDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The caller's descriptor that where names, -1 for none, -2 for one the
// caller did not hand over.
int callers(const fileat &where)
{
	if (where.dir != AT_FDCWD)
		return -1; // a name in a folder is a file's own name
	int own = owndescriptor(where.name);
	return own >= 0 && !handedover(own) ? -2 : own;
}

} // namespace

int openimage(const fileat &where, imagefile &image)
{
	// One of the caller's own descriptors is read where it stands, as a
	// shell's < would: through a copy, which shares its offset.
	int own = callers(where);
	if (own == -2)
		return EBADF; // as the shell's <&N says of one that is not open
	image.caller = own >= 0;
	image.fd.reset(own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)
				: openat(where.dir, where.name, O_RDONLY | O_CLOEXEC));
	if (!image.fd.ok() || fstat(image.fd.get(), &image.st) != 0)
		return errno;
	return S_ISDIR(image.st.st_mode) ? EISDIR : 0;
}

int lookatimage(const fileat &where, struct stat &st, bool readable)
{
	int own = callers(where);
	if (own == -2)
		return EBADF;
	if ((own >= 0 ? fstat(own, &st) : fstatat(where.dir, where.name, &st, 0)) != 0)
		return errno;
	if (S_ISDIR(st.st_mode))
		return EISDIR;
	if (!readable)
		return 0;
	if (own >= 0) {
		// Read through a copy, which reads only where the caller's does.
		int flags = fcntl(own, F_GETFL);
		return flags < 0 ? errno : (flags & O_ACCMODE) == O_WRONLY ? EBADF : 0;
	}
	return faccessat(where.dir, where.name, R_OK, AT_EACCESS) == 0 ? 0 : errno;
}
