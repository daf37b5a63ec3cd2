// The run's own descriptors: standard input, output and error, made safe
// before anything is opened, and the paths that name a descriptor of the
// caller's, as the shell's redirections understand them. Both programs call
// sanitizestdfds() first thing, as git does.
#pragma once

// A run started with standard input, output or error closed would give that
// number to the image, a list or a sprite, and a message could then land in
// it. Each that is closed is filled with /dev/null, open the wrong way round
// (standard input for writing, the other two for reading), so that reading
// standard input and writing the other two fail as they would have; where
// /dev/null cannot be opened, with the root folder as an O_PATH descriptor,
// on which both fail. Remembers which were closed, for closedatstart().
void sanitizestdfds();

// True when fd, 0, 1 or 2, was closed when the run started: a path naming it
// names no descriptor of the caller's.
bool closedatstart(int fd);

// The run's own descriptor that path names: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N and /proc/PID/fd/N with the run's
// own PID. -1 for any other path, which is opened as a path.
int owndescriptor(const char *path);
