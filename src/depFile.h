// The depfile and the stamp of a tree run (tilewright-batch -r --depfile=FILE
// --stamp=STAMP), through which make, Ninja and CMake's DEPFILE learn what
// the run read, so that a build runs it again exactly when one of those
// changed, and a build with nothing to do runs nothing.
//
// The depfile is one rule, "TARGET: INPUT...", its inputs one a line after
// a backslash, as GCC's -MD writes them: every frame-size file, every folder
// searched (its time changes when a file in it is added, removed or
// renamed), every sheet. TARGET is the stamp, or the depfile itself without
// one. Names are escaped as make and Ninja read them: a blank after a
// backslash (and the backslashes right before it doubled), '#' as "\#", '$'
// as "$$". A newline or a carriage return cannot be written so; the look
// ahead refuses such a name (depfileproblem()). The depfile is written as a
// sprite is, whole or not at all (outputFile.h).
//
// The stamp is created or emptied once every sprite is whole, and dated as
// the caller says (tileWrightBatch.cpp): when the run ended, or the instant
// it started less a nanosecond, on the coarse clock that file times come
// from, where a sheet changed while the run read it, which is then newer
// than the stamp, so that the next build runs again.
#pragma once

#include "byteString.h"
#include "outputFile.h"

#include <cstddef>
#include <ctime>

// Why a path cannot be written in a depfile, to follow it in quotes:
// "has a newline in its name, which a depfile cannot hold"; nullptr when it
// can.
const char *depfileproblem(const char *path, std::size_t n);

class depfile {
public:
	// Opens FILE for writing, with TARGET as the rule's target. Returns 0 or
	// the reason, said.
	int begin(const char *file, const char *target);
	void input(const char *path, std::size_t n);
	// Puts the depfile in place. Returns 0, or 2 after the message.
	int commit();

private:
	void escaped(const char *s, std::size_t n);
	int flush();

	const char *file_ = nullptr;
	outputfile out_;
	bytestring text_;
	int err_ = 0;
};

// The instant a run starts, less a nanosecond, as a stamp may be dated.
struct timespec stampnow();
// Creates or empties STAMP, dated at (UTIME_NOW: now). Returns 0, or 2
// after the message.
int writestamp(const char *stamp, const struct timespec &at);

struct treesettings;
class sheettree;
class treeplan;

// A tree run's --depfile (t.depfile): what the run read, with the sheets
// where sheets holds, then the folders of sprites under target (nullptr
// beside the sheets). Returns 0, or 2 after the message.
int writedepfile(const treesettings &t, const char *target, bool sheets, const sheettree &tree, treeplan &plan);
// A tree run's --stamp (t.stamp), after a run that left every sprite
// whole: dated when it ends, after its last write, so that the folders of
// sprites it wrote in are no newer; but where an input it read changed
// after it started (started less a nanosecond, stampnow()), dated that.
// Returns 0, or 2 after the message.
int writestamp(const treesettings &t, const sheettree &tree, treeplan &plan, const struct timespec &started);
