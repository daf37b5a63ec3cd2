// What a new file must take from the sprite it is to replace, before a byte
// is written to it, so that the rename loses nothing and grants nothing.
#pragma once

#include <sys/stat.h>

// Gives to, a new empty file that fstat says is st, everything of from, the
// old sprite, that fstat says is old, but its permission bits, which come
// last (see newFile.h): its owner and group; exactly its extended
// attributes, ACLs and security labels included, those it lacks removed
// (a folder's default ACL gives some); its chattr flags; its project id.
// Returns 0, or the reason something could not be given, and the old sprite
// is then to be rewritten in place.
int keepattributes(int from, const struct stat &old, int to, const struct stat &st);
