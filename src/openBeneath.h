// Opening a file beneath a folder the run holds, never through a symbolic
// link: what --target-directory's folders and sprites are opened with, so
// that a folder another user swaps for a link while the run goes on sends
// nothing out of the folder the run opened first.
#pragma once

#include <sys/types.h>

// Opens path, relative and without a ".." component, beneath the folder open
// on dir, following no symbolic link on the way or at its end. On Linux 5.6
// and later one openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does it;
// where the kernel lacks openat2 (ENOSYS: older kernels, and qemu-user,
// which CI runs the other architectures under), an open of one component at
// a time, each with O_NOFOLLOW, relative to the one before. flags and mode
// are open(2)'s; O_CLOEXEC is added. Returns the descriptor, or -1 with
// errno set: ELOOP where a component is a symbolic link, EXDEV for an
// absolute path or a ".." component.
int openbeneath(int dir, const char *path, int flags, mode_t mode = 0);

// The walk alone, as where the kernel lacks openat2: for the tests, which
// hold both to one table.
int openbeneathbywalk(int dir, const char *path, int flags, mode_t mode = 0);
