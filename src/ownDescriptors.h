// The run's own descriptors: standard input, output and error, made safe
// before anything is opened, the descriptors the caller handed over, and the
// paths that name a descriptor, as the shell's redirections understand them.
// Both programs call sanitizestdfds() first thing, as git does.
//
// Only a descriptor that was open when the run started is the caller's. Any
// other that a path such as /dev/fd/5 names is, by the time it is opened, one
// of the run's own (a list, a folder, another sprite's unfinished file) or
// nothing: writing it would put one sprite's bytes into another's file, so
// such a path is refused, never opened.
#pragma once

// A run started with standard input, output or error closed would give that
// number to the image, a list or a sprite, and a message could then land in
// it. Each that is closed is filled with /dev/null, open the wrong way round
// (standard input for writing, the other two for reading), so that reading
// standard input and writing the other two fail as they would have; where
// /dev/null cannot be opened, with the root folder as an O_PATH descriptor,
// on which both fail. Remembers which were closed, for handedover().
void sanitizestdfds();

// Which descriptors above the standard three the caller handed over, noted
// before the run opens anything, right after sanitizestdfds(): every one
// that is open, for a program that meets paths only later, as
// tilewright-batch does in its list (one read of /proc/self/fd; without
// /proc, one poll of the first 1024, and none above them counts as the
// caller's); or the one that path names, for a program that has every path
// on its command line, as tilewright has, at the cost of a compare or two
// for any other path.
void notedescriptorsatstart();
void notedescriptoratstart(const char *path);

// True when fd was open when the run started, noted as above: a descriptor
// the caller handed over. A standard one that was closed, and any other not
// noted, is not.
bool handedover(int fd);

// The run's own descriptor that path names: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N and /proc/PID/fd/N with the run's
// own PID. -1 for any other path, which is opened as a path.
int owndescriptor(const char *path);
