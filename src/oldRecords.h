// The records that the make include of earlier versions left, taken over
// once by the tree mode's (treeRecords.h), so that a game that upgrades
// keeps what its builds made: their sprites count as recorded, so that
// --delete removes those whose sheet went and --clean all of them, their
// folders as made by a run, and the old files go.
//
// - 1.4.0's, in the same state folder: at its top ".folders" (the folders of
//   sheets, "./" and "ui/", a line each) and ".parents" (the folders it made
//   above the sprites' and its own); for each folder of sheets, in a folder
//   of the state folder at the same path, ".sheets" (lines "W H SHEET
//   SPRITE"), ".key" and ".done", the mark of the folder's last whole run;
//   and ".new.XXXXXX" folders that a stopped make left. Remove this after
//   version 1.7.
// - 1.3's, in DIR/.tilewright: "@.sheets", "@_ui.sheets" and the like, with
//   ".key" and ".done" files beside them, "parents", and "new.XXXXXX"; taken
//   only when it holds nothing else, as 1.4.0's include did. Remove this
//   after version 1.6.
//
// Both are the run's own or are left alone: every file and folder of them
// must be the run's user's and no one else's to write. Where each folder's
// last whole run is newer than the program, the program counts as the one
// that wrote the tree, as the include's -u decided.
#pragma once

#include "byteString.h"

class treerecords;

// Takes over the old records of the tree whose sprites are under target
// (as given, the make include's TILEWRIGHT_SPRITES), into records, which
// are open. Returns 0, or 2 after the message.
int takeoverold(treerecords &records, const char *target, const bytestring &cwd);
