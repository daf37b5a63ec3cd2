// How the units say what went wrong. There are two conventions for a
// failure, by the kind of work, and a third for a step that has already
// said its failure itself:
//
// - System work (a file opened, read, written, renamed; memory taken)
//   returns an int: 0 when it did what it was asked, otherwise the reason,
//   an errno value (positive) or one of the run's own below (negative),
//   which no system call gives. What a call finds or makes goes to an out
//   argument, never into the return value. messages.h puts a reason into
//   words. A thin wrapper of one system call returns what that call does,
//   0 or -1 with errno set, so that it reads as the call itself
//   (uniquefd::close() and two helpers inside keepAttributes.cpp and
//   newFile.cpp).
// - A parser or a check of text returns a problem, a const char *: nullptr
//   when the input is well formed, the value then stored through an out
//   argument; otherwise a reason worded to follow the input's name and the
//   input in quotes, "frame width 'x2' is not a number" (digits.h,
//   frameSize.h, targetFolder.h's targetproblem()).
// - A step that reports its own failure, its message already sent, returns
//   no reason, only what the caller must tell apart: a bool, false after
//   the message (batchEntries.h's checkoutputs(), the mains' own steps); an
//   enum where there are more outcomes than two, such as spriteresult
//   (written, skipped, failed: writeSprite.h) and batchlist::result (an
//   entry, one rejected, the end, the list failed: the exit statuses 1 and
//   2 differ); or for parseoptions() the exit status to end with, or -1 to
//   go on.
//
// Besides these, a bool that answers a question is not a failure
// (uptodate(), isimage(), normalise()'s "it fits"), and a unit's private
// enum steers its own steps (outputfile::step, entries::taken). Where a
// failure needs more than its reason, what it applies to goes to an out
// argument beside the reason: the end of a copy that failed (copyend), the
// folder that could not be made (targetfolders::make), outputfile's steps'
// reason beside their step.
#pragma once

namespace runerror {

constexpr int sameasimage = -1;  // the output is the image itself
constexpr int keptchanging = -2; // another program kept replacing the output while it was opened
constexpr int imagechanged = -3; // the image changed while it was read
// A new sprite whose name was taken to be free without a look-up
// (outputfile::open's guess) found a file there when it was to be linked:
// the caller discards it and opens the output again, looking this time.
constexpr int nameinuse = -4;

} // namespace runerror
