// What a new file must take from the sprite it is to replace, before a byte
// is written to it, so that the rename loses nothing and grants nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// The old sprite's file capabilities (security.capability), which the kernel
// drops from a file at a change of owner and at its first write: given to
// the new file with the rest, so that one it may not take is known before a
// byte is written, and again after the last write.
struct keptcapability {
	unsigned char value[64] = {}; // a vfs_cap_data of any revision fits
	ssize_t size = 0;             // 0: none
	// Whether extended attributes were copied at all, ACLs among them,
	// which change the permission bits.
	bool attributes = false;
};

// Gives to, a new empty file that fstat says is st, everything of from, the
// old sprite, that fstat says is old, but its permission bits, which come
// last (see newFile.h): its owner and group; exactly its extended
// attributes, ACLs and security labels included, those it lacks removed
// (a folder's default ACL gives some); its chattr flags and its project id,
// where it has any (projects: where its file system keeps one); its
// capabilities go to cap too. Returns 0, or the reason something could not
// be given, and the old sprite is then to be rewritten in place.
int keepattributes(int from, const struct stat &old, int to, const struct stat &st, keptcapability &cap,
		   bool projects = true);

// Gives to the capabilities in cap, if any, after the last write. Returns 0,
// or the reason.
int restorecapability(int to, const keptcapability &cap);
