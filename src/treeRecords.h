// The records of a tree run (tilewright-batch -r with --delete, --clean or
// --state): what earlier runs of the tree wrote, so that --delete removes
// the sprites of sheets that went and --clean everything the runs made, and
// nothing else.
//
// They live in the state folder: --state=DIR, by default the hidden
// ".NAME.tilewright-state" beside --target-directory's last component NAME
// (build/.sprites.tilewright-state for build/sprites; for a DIR whose last
// component is "." or "..", DIR/.tilewright-state). It must lie outside the
// sprites' folder, which holds sprites only, or be a hidden folder directly
// in it. In it:
//
//   sprites   the naming path of every sprite the runs may have written,
//             sorted as the plan goes (folder, then name), NUL-ended;
//   folders   every folder below DIR a run made, told before it was made;
//   parents   every folder above them a run made, DIR and the state
//             folder's parents included, as absolute paths;
//   program   the program that last wrote the whole tree, for -u: a
//             different one writes every sprite again;
//   pending   while a run writes every sprite again: the program and when
//             it began, so that a run it stopped is resumed, not redone.
//
// The state folder and every file in it must be the run's own: one that
// another user owns, or that another user may write to, is refused, named,
// before anything is written, as ssh's StrictModes refuses keys. The folder
// is made with mode 0700, by mkdirat beneath its parent's descriptor, and
// opened without following a link; every record is opened beneath it, and
// replaced by writing a new file there and renaming it over the old one, so
// that no reader sees half of one and no other user can reach one between
// two calls. A run holds an exclusive lock (flock) on the folder, so that
// two runs of one tree take turns.
//
// A first run makes the state folder and its missing parents, then DIR and
// its missing parents, with the caught signals held back, and records each
// folder before it makes it (those above the state folder just after, signals
// still held): a --clean after a run stopped at any instant then leaves the
// caller's folders as they were. The sprites a run is about to write are in
// "sprites" before the first is written.
#pragma once

#include "byteString.h"
#include "sheetTree.h"
#include "treeEntries.h"
#include "treePlan.h"
#include "uniqueFd.h"

#include <cstddef>

// Whether naming path a sorts before b as the plan and the records go: by
// the folder part, then by the name.
int comparenaming(const char *a, std::size_t an, const char *b, std::size_t bn);

// The file this program was started from, as fstat says: false where /proc
// cannot say. Opened and looked at through its descriptor: a user-mode
// emulator such as qemu-user, which runs the program as its own, hands over
// the program's file for the open, where a stat of /proc/self/exe would
// find the emulator.
bool programfile(struct stat &st);

class treerecords final : public folderrecorder {
public:
	// Where the records are, from --target-directory's target and --state's
	// state (nullptr for the default), the current folder being cwd. Returns
	// 0, or 1 after the message for a state folder inside the sprites'.
	int locate(const char *target, const char *state, const bytestring &cwd);
	const char *path() const { return path_.c_str(); }

	// Opens the state folder, making it first where it is missing and create
	// holds; then makes DIR (target) where it is missing. exclusive: the
	// run's lock is exclusive, else shared (a dry run). Without create, a
	// missing state folder is one of no records. Returns 0, or 2 after the
	// message.
	int open(bool create, bool exclusive, const char *target);
	bool exists() const { return fd_.ok(); }
	// Whether the program that last wrote the whole tree is another (or
	// unknown): then every sprite is written again; but where this program
	// began to and was stopped (resumes()), only those older than its start.
	bool programchanged() const { return programchanged_; }
	bool resumes(struct timespec &since) const
	{
		since = since_;
		return resumes_;
	}
	// Before the first sprite of a run that writes every sprite again: this
	// program begins to write the tree at start, so that a run that stops
	// leaves the next one to write only the sprites it did not. Returns 0,
	// or 2 after the message.
	int programbegins(const struct timespec &start);

	// After the look ahead: the plan's sprites against the records. Keeps
	// those recorded whose sheet is not in the plan (gone()), and, with
	// write, the new lists: what is recorded or planned, to be put in place
	// before the run (publish()), and what is planned, for after a --delete.
	// Returns 0, or 2 after the message.
	int merge(const sheettree &tree, treeplan &plan, bool write);
	int gone() const { return gone_.get(); } // NUL-ended naming paths, sorted
	bool anygone() const { return anygone_; }
	int publish();

	// Told of each folder below DIR before a run makes it (treeEntries.h).
	int making(const char *rel, std::size_t n) override;

	// After a --delete that left the sprites of failed (sorted, NUL-ended,
	// n bytes): the list of what is planned, and those. Returns 0, or 2
	// after the message.
	int settle(const char *failed, std::size_t n);
	// After a run without --delete: the list stays what is recorded or
	// planned.
	void keepall();
	// The whole of a record (NUL-ended names) into out, "" where it is
	// missing; the first name, a form's tag, dropped with skiptag. Returns 0,
	// or 2 after the message.
	int readall(const char *name, bytestring &out, bool skiptag) const;
	// The folders below DIR that a --delete removed leave "folders".
	int dropfolders(const namelist &removed);
	// Appends the n bytes at s, whole NUL-ended names, to the record name.
	// Returns 0 or the reason.
	int record(const char *name, const char *s, std::size_t n) { return append(name, s, n); }
	// The sprites of names (NUL-ended naming paths, in any order) join
	// those recorded. Returns 0, or 2 after the message.
	int addsprites(const bytestring &names);
	// After a run that wrote every sprite whole: this program wrote the tree.
	int programdone();

	// The records' file name's descriptor (sprites, folders, parents), for
	// --clean; -1 when it is missing. Returns 0 or 2 after the message.
	int openrecord(const char *name, uniquefd &fd) const;
	int folder() const { return fd_.get(); }
	// Removes the records and the state folder, after --clean removed what
	// they name: returns 0, or 2 after the message.
	int removeall(bool dryrun);

private:
	int check(int fd, const char *name, bool folder) const;
	template <class F> int rewrite(const char *name, F fill);
	int append(const char *name, const char *s, std::size_t n);
	// The program that runs, as the records know it, asked once a run.
	const bytestring &program();

	bytestring path_, abs_, parent_, program_;
	const char *name_ = nullptr; // the state folder's last component, in path_
	uniquefd fd_{-1};
	uniquefd gone_{-1};
	bool anygone_ = false;
	bool programchanged_ = true;
	bool resumes_ = false;
	struct timespec since_ {};
	uniquefd folders_{-1}; // "folders", open for appending once a run makes one
};
