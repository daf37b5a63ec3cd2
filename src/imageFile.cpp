#include "imageFile.h"

#include "ownDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int callersdescriptor(const fileat &where)
{
	if (where.dir != AT_FDCWD)
		return -1; // a name in a folder is a file's own name
	int own = owndescriptor(where.name);
	return own >= 0 && !handedover(own) ? -2 : own;
}

int openimage(const fileat &where, imagefile &image)
{
	// One of the caller's own descriptors is read where it stands, as a
	// shell's < would: through a copy, which shares its offset.
	int own = callersdescriptor(where);
	if (own == -2)
		return EBADF; // as the shell's <&N says of one that is not open
	image.caller = own >= 0;
	image.fd.reset(own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)
				: openat(where.dir, where.name, O_RDONLY | O_CLOEXEC));
	if (!image.fd.ok() || fstat(image.fd.get(), &image.st) != 0)
		return errno;
	return S_ISDIR(image.st.st_mode) ? EISDIR : 0;
}

int lookatimage(const fileat &where, struct stat &st)
{
	int own = callersdescriptor(where);
	if (own == -2)
		return EBADF;
	if ((own >= 0 ? fstat(own, &st) : fstatat(where.dir, where.name, &st, 0)) != 0)
		return errno;
	return S_ISDIR(st.st_mode) ? EISDIR : 0;
}
