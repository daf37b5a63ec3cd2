// A rename that never replaces what is at its target.
#pragma once

// Renames from to to, both in the folder dir, failing with EEXIST where to
// exists. Where the file system refuses RENAME_NOREPLACE, it looks first and
// then renames, as gnulib's renameatu does: another program could put a file
// at to in between, but nothing the run itself does replaces one.
// Async-signal-safe. Returns 0, or the reason (errors.h).
int renamenoreplace(int dir, const char *from, const char *to);
