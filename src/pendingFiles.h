// The run's own files: every file a writer has made or emptied and not yet
// finished, and the signal handler that removes them when a signal ends the
// run. Several writers may each have one at once, on threads of their own.
//
// A writer holds each such file through a pendingfile, which owns its
// descriptor and, while the file has a name on disk that the handler must
// see to, one slot of a fixed table of plain values, which the handler reads
// without allocating or locking. A file armed there is named by its folder's
// descriptor, its name in it and its identity (st_dev, st_ino); the handler
// removes it by that name, and only if the name still leads to it, and
// empties it where it cannot; a sprite rewritten in place is emptied first,
// for its other hard links. A file with no name (O_TMPFILE) is never armed:
// the kernel drops it with the run, whatever ends it.
//
// A pendingfile is armed, changed while armed and disarmed only inside a
// held section (class hold): arm() takes the caller's as its first
// argument, and the calls that change an armed file hold one themselves
// where the calling thread holds none. The handler waits until no section is
// in progress, and a section entered after the handler started never ends,
// so the handler never sees a slot half changed. Writes to a sprite
// rewritten in place are each inside one too (class writing), so that no
// thread grows it again once the handler has emptied it. A section holds
// no close, truncate or write, the calls that wait for a file to be written
// back, only what must not be split: a slot's change, and the link and
// rename that put a replacement in place, which the handler, whatever
// happens, never empties. On a file system that stopped answering even
// those may wait for ever, so the handler waits for sections and writes two seconds at most, and then
// for its own clean-up as long again (pendingFiles.cpp says why), so that
// the signal still ends the run.
//
// The caught signals are those that end a run from outside: HUP, INT, QUIT,
// TERM, PIPE, ALRM, USR1, USR2, VTALRM, PROF, IO, PWR, STKFLT, XCPU and the
// real-time signals, each unless the caller ignores it. After the removal a
// signal ends the process by itself, with its default action, so that the
// caller sees it. SIGXFSZ is ignored: a write past a file-size limit then
// fails with EFBIG and is reported.
//
// A program with threads calls install() in its main thread before it starts
// any, starts every other one with startthread(), and calls
// blockinthisthread() first thing in each of them, so that the handler runs
// in the main thread. A program without them may call
// install() before each file, as outputfile::open() does: every call after
// the first costs nothing.
#pragma once

#include "uniqueFd.h"

#include <climits>
#include <csignal>
#include <pthread.h>
#include <sys/stat.h>

namespace pendingfiles {

// How many files can be pending at once: one for each sprite under way.
constexpr int slotcount = 256;

// Catches the signals above, once per process; later calls do nothing.
void install();

// Blocks the caught signals in the calling thread for the rest of its life.
void blockinthisthread();

// One more thing the handler does once the files are removed, before the
// signal ends the run: fn, which must be async-signal-safe, such as giving
// back the job slots a run took from make (jobServer.h). nullptr: nothing.
void atend(void (*fn)());

// Blocks the caught signals in the calling thread, its mask before in saved.
void blockcaught(sigset_t &saved);

// pthread_create(), with the caught signals blocked in the new thread from
// its first instruction: blocked only once the thread runs, a signal that
// came before would run the handler on the new thread, whose sections the
// handler does not put off. Returns 0, or pthread_create()'s reason. In a
// unit of its own (startThread.cpp), so that a program without threads
// links no pthread_create.
int startthread(pthread_t &thread, void *(*run)(void *), void *arg);

// A section in which the handler does not run anywhere: a caught signal
// that comes to the thread where the handler runs waits for the section's
// end, and the handler on that thread waits for every other thread's.
// Entered while the handler is at work, it never returns: the process is
// about to end. Nested sections are fine. It changes no signal mask, and
// costs no system call.
class hold {
public:
	hold();
	~hold();
	hold(const hold &) = delete;
	hold &operator=(const hold &) = delete;
};

// Around each write to a file that the handler empties: on a thread where
// the handler cannot run, a section that the handler waits out, for two
// seconds at most (pendingFiles.cpp says why), and that never starts once
// the handler has begun, so that the file stays empty. On
// the thread where the handler runs it is nothing: the handler, which never
// returns, comes between two writes there, and nothing writes after it.
// Unlike a hold it leaves the signals free, so a thread that waits for
// something outside the run does so outside it.
class writing {
public:
	writing();
	~writing();
	writing(const writing &) = delete;
	writing &operator=(const writing &) = delete;

private:
	bool counted_;
};

// One file of the run's own that is not yet whole: its descriptor, and,
// once it is armed, its slot, through which the handler removes it, or
// empties it where it cannot be removed, should a signal end the run.
// Destroyed unkept, it is discarded.
class pendingfile {
public:
	pendingfile() = default;
	~pendingfile() { discard(); }
	pendingfile(const pendingfile &) = delete;
	pendingfile &operator=(const pendingfile &) = delete;

	// Takes fd, open for writing, which nothing has armed yet.
	void adopt(int fd) noexcept { file_.reset(fd); }
	int fd() const noexcept { return file_.get(); }

	// Takes a slot now, so that arm() cannot fail later. Returns 0, or
	// EMFILE when slotcount files are pending already.
	int reserve();

	// Names the file, which fstat says is st, by name in the folder dir
	// (AT_FDCWD for the working folder; -1 where it has no name the run may
	// remove), for the handler. inplace: an existing sprite, emptied before it is
	// removed, for its other names. Inside the caller's section, so that
	// what the caller does to the file next happens with it. Returns 0, or
	// EMFILE as reserve().
	int arm(const hold &, int dir, const char *name, const struct stat &st, bool inplace);
	bool armed() const noexcept;

	// The handler forgets the file, which stays as it is, open: for a sprite
	// to be rewritten in place that could not be emptied after all.
	void disarm();

	// Closes the descriptor, checking the close, where a write can still
	// fail, and keeps a copy of it, through which the armed file is still
	// emptied where it cannot be removed, and which still holds its locks,
	// until keep() or discard(). The close, which may wait on a file system
	// that stopped answering, is in no section but the caller's. Returns 0,
	// or the reason.
	int closekeepingcopy();

	// Closes the descriptor, checking the close, where a write can still
	// fail, and keeps no copy: from here an armed file is removed by its
	// name alone, and never emptied. The close is in no section but the
	// caller's. Returns 0, or -1 with errno set.
	int closefile();

	// The file is whole and in place: the handler forgets it, and the
	// descriptor, or the copy that closekeepingcopy() kept, is closed, which
	// cannot fail the file.
	void keep();

	// Removes the armed file, or empties it where it cannot be removed, and
	// closes the descriptor; a file never armed is only closed. Returns 0, or
	// the reason the file is still there.
	int discard();

private:
	int slot_ = -1;
	uniquefd file_{-1};
};

} // namespace pendingfiles
