// GNU make's jobserver, for a tree run that make starts (tilewright-batch -r
// without -j): make's -jN then bounds the whole build's work, this run's
// threads among the game's other rules, as GCC's -flto=jobserver does.
//
// make names its jobserver in MAKEFLAGS: --jobserver-auth=R,W, two
// descriptors of one pipe (make 4.2 and 4.3, which hand them over only to a
// recipe it takes for a make of its own, one whose line starts with '+'),
// --jobserver-auth=fifo:PATH, a named FIFO (make 4.4), or --jobserver-fds=R,W
// (make before 4.2). Each byte in the pipe is a free slot. A run holds one
// slot of its own, make's implicit one, for its first thread; it reads one
// byte for each further thread before that thread writes its first sprite,
// and writes the same byte back when the thread ends. Descriptors that are
// not open, or not a pipe or FIFO, name no jobserver: the run then takes its
// own default, as outside make.
//
// The slots are waited for with poll on a descriptor of the run's own, read
// without blocking, so that a slot another of make's jobs takes first is
// waited for again, and the wait ends as soon as the run has nothing left to
// hand out. Slots held when a signal ends the run are given back by the
// handler (pendingFiles.h), as write is async-signal-safe.
#pragma once

namespace jobserver {

// Finds make's jobserver in makeflags (MAKEFLAGS, nullptr for none).
// Returns whether there is one to take slots from.
bool open(const char *makeflags);

// One slot more, for one more thread: waits until make has one free, and
// returns true holding it; false once stop() was called, or where the
// jobserver failed.
bool take();
// Gives back one slot that take() gave.
void giveback();
// Ends every wait of take(), now and later: there is nothing left to hand out.
void stop();

} // namespace jobserver
