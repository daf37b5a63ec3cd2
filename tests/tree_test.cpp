// tilewright-batch -r, the tree mode, run as a child process: the rules of a
// tree of sheets that the make include and the CMake functions hand to it,
// as tables of cases. Which files are sheets, links and their cycles, the
// names of the sprites, the frame sizes and their precedence, the
// frame-size file's lines and its messages, what -u writes and -n names,
// what --delete and --clean remove and keep, the records and another user,
// the depfile and the stamp, the folder lines, the names a build tool
// cannot carry, the jobserver of a real make -j, and paths longer than
// PATH_MAX.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string batch = TILEWRIGHT_BATCH;
using names = std::vector<std::string>;

// Writes a file, making the folders on its way.
void put(const tempdir &dir, const std::string &name, const std::string &bytes)
{
	for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
		mkdir((dir / name.substr(0, at)).c_str(), 0755);
	dir.write(name, bytes);
}

outcome run(const tempdir &dir, const std::vector<std::string> &args, childoptions opts = {})
{
	if (opts.cwd.empty())
		opts.cwd = dir.path();
	return runchild(batch, args, opts);
}

// The names under prefix in dir's listing, less the prefix.
names under(const tempdir &dir, const std::string &prefix)
{
	names v;
	for (auto &n : dir.list())
		if (n.rfind(prefix, 0) == 0 && n.size() > prefix.size())
			v.push_back(n.substr(prefix.size()));
	return v;
}

// The sprites a folder must hold for sheets named so, each "NAME.spr", with
// the folders on their way.
names spritesof(const names &sheets)
{
	std::set<std::string> s;
	for (auto &name : sheets) {
		for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
			s.insert(name.substr(0, at + 1));
		s.insert(name + ".spr");
	}
	return {s.begin(), s.end()};
}

// ---- Which files are sheets, and the names of their sprites --------------

struct findcase {
	const char *name;
	names files;                                         // under the test's folder, each holding its own name
	std::vector<std::pair<std::string, std::string>> links; // target, link
	std::vector<std::string> args;                       // options and operands, after -r -s 2x3 -t build/sprites
	names sprites; // what build/sprites holds, in the run's order: each NAME, for NAME.spr
	names sheets = {}; // the sheet of each sprite, where not art/NAME
	names kept = {};   // what else build/sprites holds, from before
};

void PrintTo(const findcase &c, std::ostream *os) { *os << c.name; }

class Finds : public testing::TestWithParam<findcase> {};

// -n names every sprite the run then writes, in the run's order; the run
// writes exactly those, byte for byte, and nothing else under DIR.
TEST_P(Finds, ExactlyTheSheets)
{
	const findcase &c = GetParam();
	tempdir dir;
	for (auto &f : c.files)
		put(dir, f, f);
	for (auto &[target, link] : c.links)
		ASSERT_EQ(symlink(target.c_str(), (dir / link).c_str()), 0) << link;
	mkdir((dir / "build").c_str(), 0755);
	mkdir((dir / "build/sprites").c_str(), 0755);
	std::vector<std::string> args = {"-r", "-s", "2x3", "-t", "build/sprites"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	std::vector<std::string> dry = args;
	dry.push_back("-n");
	dry.push_back("-0");

	outcome listed = run(dir, dry);
	EXPECT_EQ(listed.status, 0) << listed.err;
	EXPECT_EQ(listed.err, "");
	std::string want;
	for (auto &s : c.sprites)
		want += "build/sprites/" + s + ".spr" + std::string(1, '\0');
	EXPECT_EQ(listed.out, want);

	outcome r = run(dir, args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
	names all = spritesof(c.sprites);
	all.insert(all.end(), c.kept.begin(), c.kept.end());
	EXPECT_EQ(under(dir, "build/sprites/"), sorted(all));
	for (size_t i = 0; i < c.sprites.size(); ++i) {
		std::string sheet = i < c.sheets.size() ? c.sheets[i] : "art/" + c.sprites[i];
		EXPECT_TRUE(holds(dir.read("build/sprites/" + c.sprites[i] + ".spr"), sprite(2, 3, sheet))) << c.sprites[i];
	}
}

std::string longname(size_t n, char c) { return std::string(n, c); }

INSTANTIATE_TEST_SUITE_P(
	Cases, Finds,
	testing::Values(
		findcase{"EveryPngAtAnyDepth", {"art/a.png", "art/ui/b.png", "art/ui/fx/c.png", "art/notes.txt", "art/ui/d.PNG"}, {},
			 {"art/./"}, {"a.png", "ui/b.png", "ui/fx/c.png"}},
		findcase{"TheWholePathWithoutAMarker", {"art/a.png", "art/ui/b.png"}, {}, {"art"}, {"art/a.png", "art/ui/b.png"},
			 {"art/a.png", "art/ui/b.png"}},
		findcase{"ALeadingDotSlashNamesNothing", {"art/a.png", "art/ui/b.png"}, {}, {"./art/"}, {"art/a.png", "art/ui/b.png"},
			 {"art/a.png", "art/ui/b.png"}},
		findcase{"AMarkerAtTheEnd", {"art/a.png", "art/ui/b.png"}, {}, {"art/."}, {"a.png", "ui/b.png"}},
		findcase{"AMarkerInside", {"art/ui/b.png", "art/ui/fx/c.png", "art/z.png"}, {}, {"art/./ui"}, {"ui/b.png", "ui/fx/c.png"}},
		findcase{"AFileOperandIsASheetWhateverItsName", {"art/a.png", "extra/logo.bmp"}, {}, {"art/./", "extra/./logo.bmp"},
			 {"a.png", "logo.bmp"}, {"art/a.png", "extra/logo.bmp"}},
		findcase{"ASheetFoundTwiceIsOne", {"art/a.png", "art/ui/b.png"}, {}, {"art", "art/a.png", "art/ui"},
			 {"art/a.png", "art/ui/b.png"}, {"art/a.png", "art/ui/b.png"}},
		findcase{"SeveralGlobs", {"art/a.png", "art/B.PNG", "art/c.txt", "art/ui/d.PNG", "art/ui/e.png"}, {},
			 {"--pattern=*.png", "--pattern=*.PNG", "art/./"}, {"B.PNG", "a.png", "ui/d.PNG", "ui/e.png"}},
		findcase{"GlobsThatOverlap", {"art/hero.png", "art/a.png"}, {}, {"--pattern=*.png", "--pattern=h*.png", "art/./"},
			 {"a.png", "hero.png"}},
		findcase{"AFolderNamedLikeASheet", {"art/items/a.png", "art/items/extra.png/inner.png"}, {}, {"art/./"},
			 {"items/a.png", "items/extra.png/inner.png"}},
		findcase{"HiddenFilesAndFoldersAreLeftOut", {"art/a.png", "art/.b.png", "art/.git/c.png", "art/ui/.d.png"}, {},
			 {"art/./"}, {"a.png"}},
		findcase{"AnyByteButSlash", {"art/a b.png", "art/x;y#z$w.png", "art/tab\there.png", "art/new\nline/q.png"}, {},
			 {"art/./"}, {"a b.png", "tab\there.png", "x;y#z$w.png", "new\nline/q.png"}},
		findcase{"AFolderPathLongerThanAName",
			 {"art/" + longname(200, 'a') + "/" + longname(200, 'b') + "/s.png", "art/t.png"}, {}, {"art/./"},
			 {"t.png", longname(200, 'a') + "/" + longname(200, 'b') + "/s.png"}},
		findcase{"AFolderNameAsLongAsTheyGo", {"art/" + longname(255, 'c') + "/s.png"}, {}, {"art/./"},
			 {longname(255, 'c') + "/s.png"}},
		// Each real folder once, by its own name; a link to one searched, or to
		// one above it, is not followed; a link to a folder outside is.
		findcase{"EachRealFolderOnce",
			 {"art/a.png", "art/ui/b.png", "art/zone/z.png", "outside/o.png", "outside/inner/i.png"},
			 {{".", "art/loop"}, {"..", "art/ui/up"}, {"../..", "art/ui/top"}, {"../zone", "art/ui/azone"},
			  {"../outside", "art/ext"}, {"../outside", "art/ext2"}, {"../../outside/inner", "art/ui/in"}},
			 {"art/./"}, {"a.png", "ext/o.png", "ext/inner/i.png", "ui/b.png", "zone/z.png"},
			 {"art/a.png", "outside/o.png", "outside/inner/i.png", "art/ui/b.png", "art/zone/z.png"}},
		findcase{"LinksInRoundsByTheirPaths", {"art/a/l.png", "outside/o.png", "other/p.png"},
			 {{"../../outside", "art/a/x"}, {"../outside", "art/b"}, {"../other", "outside/back"}},
			 {"art/./"}, {"a/l.png", "a/x/o.png", "a/x/back/p.png"}, {"art/a/l.png", "outside/o.png", "other/p.png"}},
		findcase{"ALinkToASheet", {"art/a.png", "elsewhere/real.png"}, {{"../elsewhere/real.png", "art/b.png"}}, {"art/./"},
			 {"a.png", "b.png"}, {"art/a.png", "elsewhere/real.png"}},
		findcase{"TheSpritesFolderInsideTheTreeIsNoTree", {"art/a.png", "build/sprites/x/old.png"}, {}, {"./"},
			 {"art/a.png"}, {"art/a.png"}, {"x/", "x/old.png"}}),
	[](const testing::TestParamInfo<findcase> &i) { return i.param.name; });

// A link that matches and leads nowhere is a sheet that fails to open,
// said, never skipped without a word; the others are written.
TEST(Finds, ADanglingLinkFailsAndTheRestIsWritten)
{
	tempdir dir;
	put(dir, "art/a.png", "a");
	ASSERT_EQ(symlink("nowhere.png", (dir / "art/b.png").c_str()), 0);
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	outcome r = run(dir, {"-r", "-s", "1x1", "-t", "out", "art/./"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot open 'art/b.png': No such file or directory\n");
	EXPECT_EQ(under(dir, "out/"), names{"a.png.spr"});
}

// An operand that is not there, or a folder that cannot be read, is said,
// and the rest is written; status 2.
TEST(Finds, WhatCannotBeReadIsSaidAndTheRestWritten)
{
	if (auto why = cannotrunas(batch, nobody); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/locked/b.png", "b");
	ASSERT_EQ(chmod((dir / "art/locked").c_str(), 0), 0); // root's, and nobody's to read
	ASSERT_EQ(chmod((dir / "art").c_str(), 0777), 0);
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	childoptions opts;
	opts.uid = nobody;
	outcome r = run(dir, {"-r", "-s", "1x1", "art", "missing"}, opts);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot open 'missing': No such file or directory\n"
			 "tilewright-batch: cannot read 'art/locked': Permission denied\n");
	EXPECT_TRUE(holds(dir.read("art/a.png.spr"), sprite(1, 1, "a")));
	chmod((dir / "art/locked").c_str(), 0755);
}

// Without -t each sprite goes beside its sheet, named by the sheet's path.
TEST(Finds, BesideTheSheetsWithoutATarget)
{
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/ui/b.png", "b");
	outcome r = run(dir, {"-r", "-v", "-j1", "-s", "5x6", "art/./"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "'art/a.png' -> 'art/a.png.spr'\n'art/ui/b.png' -> 'art/ui/b.png.spr'\n");
	EXPECT_TRUE(holds(dir.read("art/a.png.spr"), sprite(5, 6, "a")));
	EXPECT_TRUE(holds(dir.read("art/ui/b.png.spr"), sprite(5, 6, "b")));
	childoptions opts;
	opts.cwd = dir / "art";
	r = run(dir, {"-r", "-n", "-s", "5x6", "."}, opts);
	EXPECT_EQ(r.out, "./a.png.spr\n./ui/b.png.spr\n");
}

// ---- Frame sizes and their precedence --------------------------------------

struct sizecase {
	const char *name;
	std::vector<std::string> options; // -s, --size-of; the file is given as --sizes=FILE when there is one
	std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> frames; // under art/
	std::string sizes = "";                                                 // a frame-size file's text
	std::string sizesfile = "art/frame-sizes";                             // its path
};

void PrintTo(const sizecase &c, std::ostream *os) { *os << c.name; }

class Sizes : public testing::TestWithParam<sizecase> {};

// A sheet's own entry wins over any folder's, the deepest folder's over
// those above it, -s is the last resort; files and --size-of are one table,
// --size-of winning for the same path.
TEST_P(Sizes, GoToTheSheetsUnderThem)
{
	const sizecase &c = GetParam();
	tempdir dir;
	for (auto &[name, frame] : c.frames)
		put(dir, "art/" + name, name);
	std::vector<std::string> args = {"-r", "-t", "build", "art/./"};
	args.insert(args.end(), c.options.begin(), c.options.end());
	if (!c.sizes.empty()) {
		put(dir, c.sizesfile, c.sizes);
		args.push_back("--sizes=" + c.sizesfile);
	}
	ASSERT_EQ(mkdir((dir / "build").c_str(), 0755), 0);
	outcome r = run(dir, args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (auto &[name, frame] : c.frames)
		EXPECT_TRUE(holds(dir.read("build/" + name + ".spr"), sprite(frame.first, frame.second, name))) << name;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Sizes,
	testing::Values(
		sizecase{"DefaultOnly", {"-s", "1x1"}, {{"a.png", {1, 1}}, {"ui/b.png", {1, 1}}, {"ui/fx/c.png", {1, 1}}}},
		sizecase{"AFolderCoversEveryDepth", {"-s", "1x1", "--size-of=art/ui/=2x3"},
			 {{"a.png", {1, 1}}, {"ui/b.png", {2, 3}}, {"ui/fx/c.png", {2, 3}}, {"ui/fx/deep/d.png", {2, 3}}}},
		sizecase{"TheDeepestFolderWins", {"-s", "1x1", "--size-of=art/ui/fx/=4x5", "--size-of=art/ui/=2x3"},
			 {{"a.png", {1, 1}}, {"ui/b.png", {2, 3}}, {"ui/fx/c.png", {4, 5}}, {"ui/fx/deep/d.png", {4, 5}}}},
		sizecase{"ASheetsOwnWins", {"-s", "1x1", "--size-of=art/ui/fx/c.png=6x7", "--size-of=art/ui/=2x3"},
			 {{"ui/b.png", {2, 3}}, {"ui/fx/c.png", {6, 7}}, {"ui/fx/d.png", {2, 3}}}},
		sizecase{"AFolderOfFoldersOnly", {"-s", "1x1", "--size-of=art/units/=8x9"},
			 {{"units/elf/e.png", {8, 9}}, {"units/orc/o.png", {8, 9}}, {"unitsplus.png", {1, 1}}}},
		sizecase{"NoDefaultWhenEverySheetHasOne", {"--size-of=art/a.png=5x5", "--size-of=art/ui/=2x3"},
			 {{"a.png", {5, 5}}, {"ui/b.png", {2, 3}}, {"ui/fx/c.png", {2, 3}}}},
		sizecase{"TheLastSizeOfOnePathWins", {"--size-of=art/a.png=5x5", "--size-of=art/a.png=6x6"}, {{"a.png", {6, 6}}}},
		sizecase{"FileSheetsAndFolders", {"-s", "1x1"},
			 {{"a.png", {1, 1}}, {"ui/b.png", {2, 3}}, {"ui/fx/c.png", {4, 5}}, {"ui/fx/d.png", {2, 3}}},
			 "ui/ 2 3\nui/fx/c.png 4 5\n"},
		sizecase{"FileCommentsBlankLinesAndTabs", {"-s", "1x1"}, {{"a.png", {1, 1}}, {"ui/b.png", {2, 3}}},
			 "# frames\n\n  ui/\t 2\t3   # the ui\n\t# a.png 9 9\n#\n"},
		sizecase{"FileWithCarriageReturnsAtTheLinesEnds", {"-s", "1x1"}, {{"a.png", {4, 5}}, {"ui/b.png", {2, 3}}},
			 "# frames\r\n\r\nui/ 2 3\r\na.png 4 5\r\n"},
		sizecase{"FileWithAByteOrderMark", {}, {{"a.png", {4, 5}}, {"ui/b.png", {2, 3}}}, "\xef\xbb\xbfui/ 2 3\na.png 4 5\n"},
		sizecase{"FileWithoutANewlineAtItsEnd", {}, {{"a.png", {4, 5}}}, "a.png 4 5"},
		sizecase{"FileCommentEndingInABackslash", {}, {{"a.png", {4, 5}}, {"ui/b.png", {2, 3}}},
			 "# exported from C:\\art\\\nui/ 2 3 # C:\\art\\ui\\\na.png 4 5\n"},
		sizecase{"FileBarIsNoSeparator", {"-s", "1x1"}, {{"a|b.png", {4, 5}}, {"b.png", {1, 1}}}, "a|b.png 4 5\n"},
		sizecase{"FileBlanksInAPath", {}, {{"my hero  1.png", {6, 7}}, {"ui/b c.png", {2, 3}}},
			 "  my hero  1.png \t 6 7  \nui/b c.png 2 3\n"},
		sizecase{"FileLeadingZeros", {}, {{"a.png", {7, 0}}}, "a.png 007 0\n"},
		sizecase{"FileOwnFolderIsTheTop", {}, {{"a.png", {6, 7}}, {"ui/b.png", {2, 3}}}, "./ 6 7\nui/ 2 3\n"},
		sizecase{"FileOwnFolderOverTheDefault", {"-s", "1x1"}, {{"a.png", {6, 7}}}, "./ 6 7\n"},
		sizecase{"FileInAnotherFolder", {}, {{"a.png", {7, 8}}, {"ui/b.png", {2, 3}}}, "../art/ui/ 2 3\n../art/a.png 7 8\n",
			 "sizes/frames"},
		sizecase{"FileBesideTheOperand", {}, {{"a.png", {7, 8}}, {"ui/b.png", {2, 3}}}, "art/ 2 3\nart/a.png 7 8\n",
			 "frame-sizes"},
		sizecase{"SizeOfWinsForTheSamePath", {"--size-of=art/ui/=4x4", "--size-of=art/a.png=9x9"},
			 {{"a.png", {9, 9}}, {"ui/b.png", {4, 4}}, {"ui/fx/c.png", {5, 5}}}, "a.png 1 1\nui/ 2 3\nui/fx/ 5 5\n"},
		sizecase{"FileSheetOverSizeOfFolder", {"--size-of=art/ui/=4x4"}, {{"ui/b.png", {2, 3}}, {"ui/c.png", {4, 4}}},
			 "ui/b.png 2 3\n"},
		sizecase{"FileFolderUnderSizeOfSheet", {"-s", "1x1", "--size-of=art/ui/b.png=8x8"},
			 {{"ui/b.png", {8, 8}}, {"ui/c.png", {2, 3}}}, "ui/ 2 3\n"},
		sizecase{"SizeOfAFolderWithoutItsOwnSheets", {"--size-of=art/=3x3"}, {{"ui/b.png", {3, 3}}}}),
	[](const testing::TestParamInfo<sizecase> &i) { return i.param.name; });

// For the same path a later file wins over an earlier one; standard input
// is a file of paths relative to the current folder.
TEST(Sizes, ALaterFileWinsAndStandardInputIsOne)
{
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/b.png", "b");
	put(dir, "art/c.png", "c");
	put(dir, "first", "art/a.png 1 1\nart/b.png 2 2\n");
	put(dir, "art/second", "a.png 3 3\n");
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	childoptions opts;
	opts.stdin_data = "art/c.png 4 4\n";
	outcome r = run(dir, {"-r", "-t", "out", "--sizes=first", "--sizes=art/second", "--sizes=-", "art/./"}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(holds(dir.read("out/a.png.spr"), sprite(3, 3, "a")));
	EXPECT_TRUE(holds(dir.read("out/b.png.spr"), sprite(2, 2, "b")));
	EXPECT_TRUE(holds(dir.read("out/c.png.spr"), sprite(4, 4, "c")));
}

// A file of a line per sheet, thousands of them, each sheet its own size;
// the table grows as it fills (the time is the benchmark's).
TEST(Sizes, ALinePerSheetForThousands)
{
	tempdir dir;
	std::string file;
	for (int i = 0; i < 3000; ++i) {
		std::string folder = "d", n = "s";
		folder += std::to_string(i % 10);
		n += std::to_string(i);
		n += ".png";
		file += folder;
		file += '/';
		file += n;
		file += ' ';
		file += std::to_string(i);
		file += " 2\n";
		put(dir, "art/" + folder + "/" + n, n);
	}
	put(dir, "art/frame-sizes", file);
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	outcome r = run(dir, {"-r", "-t", "out", "--sizes=art/frame-sizes", "art/./"});
	EXPECT_EQ(r.status, 0) << r.err;
	for (int i : {0, 1, 999, 2998, 2999}) {
		std::string n = "d" + std::to_string(i % 10) + "/s" + std::to_string(i) + ".png";
		EXPECT_TRUE(holds(dir.read("out/" + n + ".spr"), sprite(static_cast<std::uint32_t>(i), 2, "s" + std::to_string(i) + ".png")));
	}
}

// ---- A frame-size file or size that is refused, and nothing is written ------

struct refusedcase {
	const char *name;
	std::string sizes;                // art/frame-sizes, given as --sizes=art/frame-sizes unless empty
	std::vector<std::string> options; // more
	std::string message;              // standard error, whole
	names files = {};                 // besides art/a.png and art/ui/b.png
	int status = 1;
};

void PrintTo(const refusedcase &c, std::ostream *os) { *os << c.name; }

class Refused : public testing::TestWithParam<refusedcase> {};

// Every problem the look ahead finds is one line each; nothing is written,
// not even DIR's folders or the records.
TEST_P(Refused, BeforeAnythingIsWrittenAndSaysWhy)
{
	const refusedcase &c = GetParam();
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/ui/b.png", "b");
	for (auto &f : c.files)
		put(dir, f, f);
	std::vector<std::string> args = {"-r", "-t", "build/sprites", "--delete", "art/./"};
	if (!c.sizes.empty()) {
		put(dir, "art/frame-sizes", c.sizes);
		args.push_back("--sizes=art/frame-sizes");
	}
	args.insert(args.end(), c.options.begin(), c.options.end());
	const names before = dir.list();
	outcome r = run(dir, args);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.err, c.message);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.list(), before);
}

// "tilewright-batch: art/frame-sizes:LINE: TEXT" and a newline.
std::string at(int line, const char *text)
{
	std::string s = "tilewright-batch: art/frame-sizes:";
	s += std::to_string(line);
	s += ": ";
	s += text;
	s += '\n';
	return s;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Refused,
	testing::Values(
		refusedcase{"WidthNotANumber", "# sizes\n\nui/ x 1\n", {"-s", "1x1"}, at(3, "frame width 'x' is not a number")},
		refusedcase{"HeightNegative", "a.png 1 -1\n", {"-s", "1x1"}, at(1, "frame height '-1' is not a number")},
		refusedcase{"MissingAField", "ui/ 1 1\na.png\t1 # one\n", {"-s", "1x1"},
			    at(2, "give a path, a frame width and a frame height")},
		refusedcase{"TooLarge", "a.png 2147483648 1\nui/b.png 1 99999999999\n", {},
			    at(1, "frame width '2147483648' is out of range (largest is 2147483647)") +
				    at(2, "frame height '99999999999' is out of range (largest is 2147483647)")},
		refusedcase{"WrittenWithAnX", "a.png 32x32\nmy hero.png 16x8\n", {"-s", "1x1"},
			    at(1, "give a path, a frame width and a frame height ('32x32' is written '32 32' here)") +
				    at(2, "give a path, a frame width and a frame height ('16x8' is written '16 8' here)")},
		refusedcase{"ANulByte", std::string("a.png 1 1\nui/b.png 16\x00 8\n", 22), {"-s", "1x1"},
			    at(2, "a NUL byte, which no path or frame size holds")},
		refusedcase{"ANulByteInAComment", std::string("a.png 1 1 # \x00\n", 14), {"-s", "1x1"},
			    at(1, "a NUL byte, which no path or frame size holds")},
		refusedcase{"NamesNoSheet", "a.png 1 1\nui/c.png 1 1\n", {"-s", "1x1"}, at(2, "'ui/c.png' names no sheet under art")},
		refusedcase{"NamesNoFolder", "units/ 1 1\n", {"-s", "1x1"}, at(1, "'units/' names no folder of sheets under art")},
		refusedcase{"AFolderWithoutSheets", "notes/ 1 1\n", {"-s", "1x1"},
			    at(1, "'notes/' names no folder of sheets under art"), {"art/notes/readme.txt"}},
		refusedcase{"AFolderWithoutItsSlash", "ui 1 1\n", {"-s", "1x1"},
			    at(1, "'ui' names no sheet under art, a folder without the slash that makes a folder's entry: ui/")},
		refusedcase{"OutsideTheSheets", "../a.png 1 1\n", {"-s", "1x1"}, at(1, "'../a.png' names no sheet under art")},
		refusedcase{"SamePathTwice", "a.png 1 1\nui/ 3 3\n./a.png 2 2\n", {},
			    at(3, "'./a.png' has a size on line 1 too")},
		refusedcase{"EveryBadLineSaid", "a.png x 1\nb.png\nc.png 1 1\na.png 2 2\n", {"-s", "1x1"},
			    at(1, "frame width 'x' is not a number") + at(2, "give a path, a frame width and a frame height")},
		refusedcase{"NoFrameSize", "", {"--size-of=art/ui/=1x1"},
			    "tilewright-batch: the sheet 'art/a.png' has no frame size: give -s, or a size of its own or of a folder "
			    "it is in (--sizes, --size-of)\n"},
		refusedcase{"SizeOfNamesNoSheet", "", {"-s", "1x1", "--size-of=art/ui/c.png=1x1"},
			    "tilewright-batch: --size-of=art/ui/c.png=1x1: 'art/ui/c.png' names no sheet under art\n"},
		refusedcase{"SizeOfNotDigits", "", {"-s", "1x1", "--size-of=art/ui/=1xy"},
			    "tilewright-batch: --size-of=art/ui/=1xy: frame height 'y' is not a number\n"},
		refusedcase{"SizeOfWithoutASize", "", {"-s", "1x1", "--size-of=art/ui/"},
			    "tilewright-batch: --size-of=art/ui/: give PATH=WIDTHxHEIGHT\n"},
		refusedcase{"NoSizesFile", "", {"--sizes=art/none"},
			    "tilewright-batch: cannot open 'art/none': No such file or directory\n", {}, 2},
		refusedcase{"TwoSheetsOneSprite", "", {"-s", "1x1", "other/./a.png"},
			    "tilewright-batch: 'art/a.png' and 'other/a.png' both write 'build/sprites/a.png.spr'; neither is written\n",
			    {"other/a.png"}},
		refusedcase{"ADotDotInTheNamingPath", "", {"-s", "1x1", "../x"},
			    "tilewright-batch: FOLDER '../x' has a '..' component, which would lead out of --target-directory\n"},
		refusedcase{"RecordsInsideTheSprites", "", {"-s", "1x1", "--state=build/sprites/state"},
			    "tilewright-batch: the records folder 'build/sprites/state' is inside 'build/sprites', which holds sprites "
			    "only (a hidden folder right in it may hold them)\n"}),
	[](const testing::TestParamInfo<refusedcase> &i) { return i.param.name; });

// The command lines the tree mode refuses, status 1, nothing written.
struct linecase {
	const char *name;
	std::vector<std::string> args;
	std::string message;
};

void PrintTo(const linecase &c, std::ostream *os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<linecase> {};

TEST_P(CommandLine, IsRefused)
{
	tempdir dir;
	put(dir, "art/a.png", "a");
	const names before = dir.list();
	outcome r = run(dir, GetParam().args);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tilewright-batch: " + GetParam().message + "\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.list(), before);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, CommandLine,
	testing::Values(
		linecase{"RecursiveWithAList", {"-r", "-f", "list", "art"}, "-r takes no --from=LIST: give the folders to search (see tilewright-batch --help)"},
		linecase{"RecursiveWithoutOperands", {"-r", "-s", "1x1"}, "missing FOLDER or IMAGEFILE... (see tilewright-batch --help)"},
		linecase{"TreeOptionsWithoutRecursive", {"--pattern=*.png", "1", "1", "art/a.png"},
			 "--pattern, --sizes, --size-of, --delete, --state, --depfile, --stamp, --log-folders and --names need -r "
			 "(see tilewright-batch --help)"},
		linecase{"DeleteWithoutTarget", {"-r", "--delete", "-s", "1x1", "art"}, "--delete needs --target-directory (see tilewright-batch --help)"},
		linecase{"CleanWithoutTarget", {"--clean"}, "--clean needs --target-directory (see tilewright-batch --help)"},
		linecase{"CleanWithOperands", {"--clean", "-t", "out", "art"}, "--clean takes no FOLDER or IMAGEFILE (see tilewright-batch --help)"},
		linecase{"APatternWithASlash", {"-r", "--pattern=ui/*.png", "art"}, "pattern 'ui/*.png' holds a '/', which no file name does"},
		linecase{"AnUnknownBuildTool", {"-r", "--names=scons", "art"}, "names 'scons' is not make, ninja or unix-makefiles"}),
	[](const testing::TestParamInfo<linecase> &i) { return i.param.name; });

} // namespace
