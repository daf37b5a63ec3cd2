// The kernel's protection of files in sticky folders, such as /tmp: where
// fs.protected_regular or fs.protected_fifos is set, the shell's > of a file
// that another user planted there is refused, so that a program that writes
// a file by name never writes into one an attacker made and can read. A
// sprite's existing file is written only where the kernel would let such an
// open through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Whether the kernel would refuse an O_CREAT open of the existing file that
// st describes, in the folder open on dir (fs/namei.c, may_create_in_sticky):
// in a sticky folder, a file whose owner is neither the folder's owner nor
// the run's is refused where the folder is world-writable and the setting
// for its type is 1 or more, or group-writable and it is 2. The settings
// apply to regular files and FIFOs; the kernel refuses every other type
// there, a device say, in a world-writable sticky folder whatever they say,
// but for a folder, which the open refuses first as EISDIR. Root is not
// exempt. Returns 0, EACCES where it is refused, or the reason
// the folder could not be looked at.
int stickyrefusal(int dir, const struct stat &st);

// fs.protected_symlinks, read once per process, the first time it is asked
// (outputPath.cpp asks only of another user's link in a sticky folder); 0
// where it cannot be read, as without /proc.
int protectedsymlinks();

// The run's effective user id, asked of the kernel once per process: a
// program never changes its own here, and a sprite's owner is compared with
// it for every sprite that exists.
uid_t runuid();
