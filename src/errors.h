// How the system-level units say what went wrong, all alike. Each returns an
// int: 0 when it did what it was asked, otherwise the reason, an errno value
// (positive) or one of the run's own below (negative), which no system call
// gives. What a call finds or makes goes to an out argument, never into the
// return value. The message printers (messages.h) put a reason into words
// and return nothing: the exit status is for the mains to choose.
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
