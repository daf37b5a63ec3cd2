#include "keepAttributes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// After fchown, which clears the set-user-ID and set-group-ID bits; the
// permission bits are set after the last write for the same reason.
int keepowner(int to, const struct stat &st, const struct stat &old)
{
	uid_t uid = old.st_uid == st.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
	gid_t gid = old.st_gid == st.st_gid ? static_cast<gid_t>(-1) : old.st_gid;
	if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && fchown(to, uid, gid) != 0)
		return errno;
	return 0;
}

// The size of fd's list of attribute names; 0 where the file system has
// none. -1 with errno set on a failure.
ssize_t listsize(int fd)
{
	ssize_t n = flistxattr(fd, nullptr, 0);
	return n < 0 && (errno == ENOTSUP) ? 0 : n;
}

// Whether the n bytes at a and b are the same; a loop rather than memcmp,
// which every run would pay the loader to bind for this rare case.
bool same(const char *a, const char *b, std::size_t n)
{
	for (std::size_t i = 0; i < n; ++i)
		if (a[i] != b[i])
			return false;
	return true;
}

// Whether a list of names, NUL after each, holds name.
bool listed(const char *list, ssize_t n, const char *name)
{
	std::size_t len = std::strlen(name) + 1;
	for (const char *p = list; p < list + n; p += std::strlen(p) + 1)
		if (same(p, name, len))
			return true;
	return false;
}

constexpr char capabilityname[] = "security.capability";

// Makes to's extended attributes exactly from's, and keeps its capabilities
// in cap. Only for files that have any, where the buffers are worth their
// cost.
int copyxattrs(int from, int to, keptcapability &cap)
{
	constexpr std::size_t most = 65536; // XATTR_LIST_MAX and XATTR_SIZE_MAX
	auto buf = static_cast<char *>(std::malloc(4 * most));
	if (buf == nullptr)
		return ENOMEM;
	char *oldnames = buf, *newnames = buf + most, *oldvalue = buf + 2 * most, *newvalue = buf + 3 * most;
	int err = 0;
	ssize_t nold = flistxattr(from, oldnames, most), nnew = flistxattr(to, newnames, most);
	if (nold < 0 || nnew < 0)
		err = errno == ENOTSUP ? 0 : errno;
	for (const char *p = newnames; err == 0 && p < newnames + nnew; p += std::strlen(p) + 1)
		if (!listed(oldnames, nold, p) && fremovexattr(to, p) != 0)
			err = errno;
	for (const char *p = oldnames; err == 0 && p < oldnames + nold; p += std::strlen(p) + 1) {
		ssize_t vold = fgetxattr(from, p, oldvalue, most);
		if (vold < 0) {
			err = errno;
			break;
		}
		if (same(p, capabilityname, sizeof capabilityname)) {
			if (static_cast<std::size_t>(vold) > sizeof cap.value) {
				err = E2BIG;
				break;
			}
			std::memcpy(cap.value, oldvalue, static_cast<std::size_t>(vold));
			cap.size = vold;
		}
		ssize_t vnew = fgetxattr(to, p, newvalue, most);
		// A label the new file already has needs nothing, nor may it be
		// settable: so SELinux systems keep their atomic replacement.
		if (vnew == vold && same(oldvalue, newvalue, static_cast<std::size_t>(vold)))
			continue;
		if (fsetxattr(to, p, oldvalue, static_cast<std::size_t>(vold), 0) != 0)
			err = errno;
	}
	std::free(buf);
	return err;
}

// The chattr flags that a file's owner sets and a new file does not take
// from its own: the rest (append-only, immutable) keep a sprite from being
// opened for writing at all.
constexpr int copiedflags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
			    FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_PROJINHERIT_FL;

bool nosuchioctl(int err) { return err == ENOTTY || err == ENOTSUP || err == EINVAL || err == ENOSYS; }

// Gives to from's chattr flags, where it has any. A sprite with none takes
// what its folder gives any new file, as a sprite made there would.
int copyflags(int from, int to)
{
	int oldflags = 0, newflags = 0;
	if (ioctl(from, FS_IOC_GETFLAGS, &oldflags) != 0)
		return nosuchioctl(errno) ? 0 : errno;
	if ((oldflags & copiedflags) == 0)
		return 0;
	if (ioctl(to, FS_IOC_GETFLAGS, &newflags) != 0)
		return errno;
	if ((oldflags & copiedflags) == (newflags & copiedflags))
		return 0;
	int flags = (newflags & ~copiedflags) | (oldflags & copiedflags);
	return ioctl(to, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
}

// Gives to from's project id, where it has one. A sprite outside every
// project takes what its folder gives any new file.
int copyproject(int from, int to)
{
	struct fsxattr oldx = {}, newx = {};
	if (ioctl(from, FS_IOC_FSGETXATTR, &oldx) != 0)
		return nosuchioctl(errno) ? 0 : errno;
	if (oldx.fsx_projid == 0)
		return 0;
	if (ioctl(to, FS_IOC_FSGETXATTR, &newx) != 0)
		return errno;
	if (oldx.fsx_projid == newx.fsx_projid)
		return 0;
	newx.fsx_projid = oldx.fsx_projid;
	return ioctl(to, FS_IOC_FSSETXATTR, &newx) == 0 ? 0 : errno;
}

} // namespace

int keepattributes(int from, const struct stat &old, int to, const struct stat &st, keptcapability &cap, bool projects)
{
	cap.size = 0;
	cap.attributes = false;
	if (int err = keepowner(to, st, old))
		return err;
	// Most sprites have no attributes, and most folders give none: one call
	// each says so.
	ssize_t nold = listsize(from), nnew = listsize(to);
	if (nold < 0 || nnew < 0)
		return errno;
	cap.attributes = nold > 0 || nnew > 0;
	if (cap.attributes)
		if (int err = copyxattrs(from, to, cap))
			return err;
	if (int err = copyflags(from, to))
		return err;
	return projects ? copyproject(from, to) : 0;
}

int restorecapability(int to, const keptcapability &cap)
{
	if (cap.size == 0)
		return 0;
	return fsetxattr(to, capabilityname, cap.value, static_cast<std::size_t>(cap.size), 0) == 0 ? 0 : errno;
}
