// The run's own files: every file a writer has made or emptied and not yet
// finished, and the signal handler that removes them when a signal ends the
// run. Several writers may each have one at once, on threads of their own.
//
// Each file being written has one slot of a fixed table of plain values, so
// that the handler reads them without allocating or locking. A slot is
//   free   no writer has it;
//   taken  a writer has it (take()), and nothing of it is the handler's:
//          the writer may fill it in as it likes;
//   armed  (arm()) it names a file on disk that this run has made or
//          changed: its folder's descriptor, its name there, its identity
//          (st_dev, st_ino) and an open descriptor. The handler removes it,
//          by that name and only if the name still leads to it, and empties
//          it where it cannot; a sprite rewritten in place is emptied first,
//          for its other hard links. disarm() makes it taken again.
// A slot changes between taken and armed, and changes at all while armed,
// only inside a held section (class hold). The handler waits until no
// section is in progress, and a section entered after the handler started
// never ends, so the handler never sees a slot, or the file system, half
// changed. A section never waits for anything outside the run.
//
// The caught signals are those that end a run from outside: HUP, INT, QUIT,
// TERM, PIPE, ALRM, USR1, USR2, VTALRM, PROF, IO, PWR, STKFLT, XCPU and the
// real-time signals, each unless the caller ignores it. After the removal a
// signal ends the process by itself, with its default action, so that the
// caller sees it. SIGXFSZ is ignored: a write past a file-size limit then
// fails with EFBIG and is reported.
//
// A program with threads calls install() in its main thread before it starts
// any, and blockinthisthread() first thing in every other thread, so that
// the handler runs in the main thread.
#pragma once

#include "uniqueFd.h"

#include <climits>
#include <csignal>
#include <sys/stat.h>

namespace pendingfiles {

constexpr int slotcount = 256;

// Catches the signals above, once per process; later calls do nothing.
void install();

// Blocks the caught signals in the calling thread for the rest of its life.
void blockinthisthread();

// A section in which the caught signals are held back from the calling
// thread and the handler does not run anywhere. Entered while the handler is
// at work, it never returns: the process is about to end. Nested sections
// are fine.
class hold {
public:
	hold();
	~hold();
	hold(const hold &) = delete;
	hold &operator=(const hold &) = delete;

private:
	sigset_t saved_;
};

// A free slot, now taken by the caller, or -1 when every slot is taken.
int take();
// Gives a taken slot back; it must not be armed.
void give(int slot);

// With a section held: slot, taken, names file fd, which fstat says is st,
// by name in the folder dir. inplace: an existing sprite, emptied before it
// is removed, for its other names.
void arm(int slot, int dir, const char *name, int fd, const struct stat &st, bool inplace);
// With a section held: the descriptor through which an armed slot's file is
// emptied where it cannot be removed; -1 for none.
void setfd(int slot, int fd);
// With a section held: the file is the writer's again, not the handler's.
void disarm(int slot);
bool armed(int slot);
// The armed slot's file name in its folder.
const char *name(int slot);

// Removes slot's file if it is armed, or empties it where it cannot be
// removed, and disarms it; holds a section itself. Returns 0, or the reason
// the file is still there.
int remove(int slot);

// With a section held: closes file, checking the close, where a write can
// still fail, and puts a copy of its descriptor in its place, through which
// the armed slot's file is still emptied where it cannot be removed, until
// it is renamed into place or disarmed. Returns 0, or the reason.
int closekeepingcopy(int slot, uniquefd &file);

// disarm(slot) for a writer's own slot and file, once the file is whole and
// in place: slot becomes -1, and file is closed; a close that only lets go of
// a copy kept by closekeepingcopy() cannot fail the sprite.
void disarmandclose(int &slot, uniquefd &file);

// remove(slot) for a writer's own slot and file: slot, if not -1, is removed
// and becomes -1, and file is closed. Returns what remove() returned.
int removeandclose(int &slot, uniquefd &file);

} // namespace pendingfiles
