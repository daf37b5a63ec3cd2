#include "imageFile.h"

#include "ownDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int openimage(const char *path, imagefile &image)
{
	// One of the caller's own descriptors is read where it stands, as a
	// shell's < would: through a copy, which shares its offset.
	int own = owndescriptor(path);
	if (closedatstart(own))
		return EBADF;
	image.caller = own >= 0;
	image.fd.reset(own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : open(path, O_RDONLY | O_CLOEXEC));
	if (!image.fd.ok() || fstat(image.fd.get(), &image.st) != 0)
		return errno;
	return S_ISDIR(image.st.st_mode) ? EISDIR : 0;
}
