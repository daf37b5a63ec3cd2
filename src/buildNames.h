// The names a build tool cannot carry, for tilewright-batch -r --names=TOOL:
// make reads the sheets and folders of a tree run in its depfile, and CMake
// its sheets and sprites in the listing of -n, each through its own syntax,
// in which some bytes mean something. Such a name is refused before anything
// is written, with the message that names it, rather than breaking the
// build later or being left out of it without a word. docs/names.md says
// why each one is refused.
//
// make (--names=make): a blank (space, tab, newline, carriage return,
// vertical tab, form feed) or one of : ; | % * ? [ \ $ in a sheet's or a
// folder's name, and a sheet's name that ends in ')' after a '(', or while
// another sheet's holds a '(', which make reads as members of an archive.
// CMake (--names=ninja, --names=unix-makefiles), in the whole path of every
// sheet and folder searched: ';' and a '[' or ']' without its pair (CMake's
// lists), a tab, a newline, a carriage return and '\' (its paths, and the
// configure step's depfile it reads back); in a sheet's path, for Ninja '#',
// '<' and '>' (which CMake refuses in a rule's outputs: the sprites are
// outputs of phony edges) and '|', for Unix Makefiles '|', ':' and a name
// that ends in ')' after a '(' (an archive's member to make). For every
// tool, a sprite's path of PATH_MAX bytes or more, which make and the
// build tools under CMake cannot stat: make would run every rule of the
// game's on it again in every make.
#pragma once

#include "treeOptions.h"

#include <cstddef>

class namecheck {
public:
	explicit namecheck(nameset set) : set_(set) {}

	// Checks path, a sheet's or a folder's, and says once what is wrong,
	// naming it: the part from from on, which is new to the search (the
	// folders above were checked as folders), but for the generator's own
	// characters in a sheet's whole path. sheet: a sheet's path, else a
	// folder's. Returns false when it said so.
	bool check(const char *path, std::size_t n, std::size_t from, bool sheet);
	// A sprite's path, as the listing gives it to the build tool, which
	// must reach it whole too: false, after the message, where it is
	// PATH_MAX bytes or longer. make's message names its sheet, at sheet.
	bool checksprite(const char *path, std::size_t n, const char *sheet, std::size_t sheetn);
	// After the last sheet: what takes two sheets to be wrong. Returns false
	// when it said so.
	bool finish();

private:
	nameset set_;
	// make: the first sheet whose name holds a '(', and the first that ends
	// in ')'; either alone is fine.
	char *opened_ = nullptr, *closing_ = nullptr;
};
