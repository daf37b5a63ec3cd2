// The name of the new file a run writes beside a sprite before it renames it
// over the sprite, and of the name a sprite rewritten in place moves to on
// its way out: ".NAME.tilewright-XXXXXXXX".
#pragma once

#include <climits>

// ".NAME.tilewright-XXXXXXXX" for name, with eight hex digits that differ
// from run to run and from attempt to attempt. Hidden, so that globs skip it,
// and not ending in the sprite's own extension, so that build rules and
// watchers do too. A name too long to fit is cut, never in the middle of a
// UTF-8 character, so that file systems that take only valid UTF-8 names
// take it.
void hiddenname(char (&buf)[NAME_MAX + 1], const char *name, unsigned attempt);

// Whether entry is a name that hiddenname() gives for name: ".NAME" (cut as
// it cuts it), ".tilewright-" and eight lower-case hex digits, nothing more.
// What a killed run can leave beside a sprite, and the only such file that
// the tree mode's removals take with it.
bool ishiddenname(const char *entry, const char *name);
