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
		findcase{"AFolderExcluded", {"art/a.png", "art/build/CMakeFiles/x.png", "art/build/_deps/y.png"},
			 {{"build", "art/linked"}}, {"--exclude=art/build", "art/./"}, {"a.png"}},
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

// An operand that is not there is the command line's mistake: one line,
// status 2, and nothing written, made or removed.
TEST(Finds, AnOperandNotThereRefusesTheRun)
{
	tempdir dir;
	put(dir, "art/a.png", "a");
	const names before = dir.list();
	outcome r = run(dir, {"-r", "-s", "1x1", "-t", "build/sprites", "--delete", "art", "missing"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot open 'missing': No such file or directory\n");
	EXPECT_EQ(dir.list(), before);
}

// A folder of the tree that cannot be read is said, and the rest is
// written; status 2.
TEST(Finds, AFolderThatCannotBeReadIsSaidAndTheRestWritten)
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
	outcome r = run(dir, {"-r", "-s", "1x1", "art"}, opts);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot read 'art/locked': Permission denied\n");
	EXPECT_TRUE(holds(dir.read("art/a.png.spr"), sprite(1, 1, "a")));
	chmod((dir / "art/locked").c_str(), 0755);
}

// A folder of the tree swapped for a link to another, with sheets of the
// same names, between the look ahead and the run: its sheets are read
// through the folder the search found, which is gone, and nothing of the
// other goes into a sprite. A FIFO sheet in the first folder holds the run.
TEST(Finds, AFolderSwappedUnderTheRunSendsNoOtherFileIntoASprite)
{
	tempdir dir;
	ASSERT_EQ(mkdir((dir / "art").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "art/a").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo((dir / "art/a/held.png").c_str(), 0644), 0);
	put(dir, "art/b/x.png", "mine");
	put(dir, "art/b/y.png", "mine too");
	put(dir, "secret/x.png", "another's");
	put(dir, "secret/y.png", "another's too");
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	childoptions opts;
	opts.cwd = dir.path();
	child c(batch, {"-r", "-j1", "-s", "1x1", "-t", "out", "art/./"}, opts);
	int fd = open((dir / "art/a/held.png").c_str(), O_WRONLY | O_CLOEXEC); // the run is on the FIFO now
	ASSERT_GE(fd, 0);
	ASSERT_EQ(rename((dir / "art/b").c_str(), (dir / "art/b.old").c_str()), 0);
	ASSERT_EQ(symlink("../secret", (dir / "art/b").c_str()), 0);
	ASSERT_EQ(write(fd, "h", 1), 1);
	close(fd);
	outcome r = c.finish();
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot open 'art/b': it changed while it was searched\n");
	EXPECT_TRUE(holds(dir.read("out/a/held.png.spr"), sprite(1, 1, "h")));
	EXPECT_FALSE(dir.read("out/b/x.png.spr").has_value());
	EXPECT_FALSE(dir.read("out/b/y.png.spr").has_value());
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
		// -s named as typed too, as the make include passes its default.
		refusedcase{"SizeNotDigits", "", {"-s", "1xx"}, "tilewright-batch: -s 1xx: frame height 'x' is not a number\n"},
		refusedcase{"SizeOneNumber", "", {"--size=32"}, "tilewright-batch: --size=32: size '32' is not WIDTHxHEIGHT\n"},
		refusedcase{"SizeOfWithoutASize", "", {"-s", "1x1", "--size-of=art/ui/"},
			    "tilewright-batch: --size-of=art/ui/: give PATH=WIDTHxHEIGHT\n"},
		refusedcase{"NoSizesFile", "", {"--sizes=art/none"},
			    "tilewright-batch: cannot open 'art/none': No such file or directory\n", {}, 2},
		refusedcase{"TwoSheetsOneSprite", "", {"-s", "1x1", "other/./a.png"},
			    "tilewright-batch: 'art/a.png' and 'other/a.png' both write 'build/sprites/a.png.spr'; neither is written\n",
			    {"other/a.png"}},
		refusedcase{"AnOperandWithoutSheets", "", {"-s", "1x1", "--pattern=*.jpg", "--pattern=*.JPG"},
			    "tilewright-batch: no sheet under 'art' matches *.jpg or *.JPG\n"},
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
			 "--pattern, --sizes, --size-of, --exclude, --delete, --state, --depfile, --stamp, --log-folders and --names "
			 "need -r "
			 "(see tilewright-batch --help)"},
		linecase{"DeleteWithoutTarget", {"-r", "--delete", "-s", "1x1", "art"}, "--delete needs --target-directory (see tilewright-batch --help)"},
		linecase{"CleanWithoutTarget", {"--clean"}, "--clean needs --target-directory (see tilewright-batch --help)"},
		linecase{"CleanWithOperands", {"--clean", "-t", "out", "art"}, "--clean takes no FOLDER or IMAGEFILE (see tilewright-batch --help)"},
		linecase{"APatternWithASlash", {"-r", "--pattern=ui/*.png", "art"}, "pattern 'ui/*.png' holds a '/', which no file name does"},
		linecase{"AnUnknownBuildTool", {"-r", "--names=scons", "art"}, "names 'scons' is not make, ninja or unix-makefiles"}),
	[](const testing::TestParamInfo<linecase> &i) { return i.param.name; });

// ---- What -u writes, and -n -u names -----------------------------------------

// The sprites' identities, by sheet.
std::map<std::string, fileidentity> identities(const tempdir &dir, const names &sheets)
{
	std::map<std::string, fileidentity> m;
	for (auto &s : sheets)
		m[s] = identify(dir / ("build/sprites/" + s + ".spr"));
	return m;
}

// The sheets whose sprites changed between two looks.
names rewritten(const std::map<std::string, fileidentity> &before, const std::map<std::string, fileidentity> &after)
{
	names v;
	for (auto &[s, id] : before)
		if (!(after.at(s) == id))
			v.push_back(s);
	return v;
}

// Each change writes again exactly the sprites it makes out of date, and -n
// -u names exactly those first; a program other than the one that wrote the
// tree last writes every sprite again, once.
TEST(Update, WritesExactlyWhatIsOutOfDateAndNamesItFirst)
{
	tempdir dir;
	const names sheets = {"a.png", "ui/b.png", "ui/c.png", "units/d.png"};
	for (auto &s : sheets)
		put(dir, "art/" + s, s);
	// A copy of the program, which the records must take for another one.
	const std::string other = dir / "other-batch";
	ASSERT_EQ(system(("cp " + batch + " " + other).c_str()), 0);
	struct step {
		const char *what;
		std::function<void()> change;
		std::vector<std::string> options; // besides the tree's
		names written;
		std::string program = batch;
	};
	const std::vector<step> steps = {
		{"the first run", [] {}, {}, sheets},
		{"nothing changed", [] {}, {}, {}},
		{"a newer sheet", [&] { touchnewer(dir / "art/ui/b.png", {dir / "build/sprites/ui/b.png.spr"}); }, {}, {"ui/b.png"}},
		{"a size", [] {}, {"--size-of=art/units/=3x3"}, {"units/d.png"}},
		{"a sprite removed", [&] { unlink((dir / "build/sprites/a.png.spr").c_str()); }, {"--size-of=art/units/=3x3"}, {"a.png"}},
		{"a sprite emptied", [&] { writefile(dir / "build/sprites/ui/c.png.spr", ""); }, {"--size-of=art/units/=3x3"}, {"ui/c.png"}},
		{"another program", [] {}, {"--size-of=art/units/=3x3"}, sheets, other},
		{"that program again", [] {}, {"--size-of=art/units/=3x3"}, {}, other},
	};
	for (const step &st : steps) {
		SCOPED_TRACE(st.what);
		st.change();
		std::vector<std::string> args = {"-r", "-u", "-s", "1x1", "-t", "build/sprites", "--delete", "art/./"};
		args.insert(args.end(), st.options.begin(), st.options.end());
		auto before = identities(dir, sheets);
		std::vector<std::string> dry = args;
		dry.push_back("-n");
		childoptions opts;
		opts.cwd = dir.path();
		outcome listed = runchild(st.program, dry, opts);
		EXPECT_EQ(listed.status, 0) << listed.err;
		std::string want;
		for (auto &s : st.written)
			want += "build/sprites/" + s + ".spr\n";
		EXPECT_EQ(listed.out, want);
		EXPECT_EQ(identities(dir, sheets), before) << "the dry run wrote";
		outcome r = runchild(st.program, args, opts);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(rewritten(before, identities(dir, sheets)), st.written);
		for (auto &s : sheets) {
			std::uint32_t n = s.rfind("units/", 0) == 0 && std::string(st.what) != "the first run" &&
						  std::string(st.what) != "nothing changed" && std::string(st.what) != "a newer sheet"
					  ? 3
					  : 1;
			EXPECT_TRUE(holds(dir.read("build/sprites/" + s + ".spr"), sprite(n, n, s))) << s;
		}
	}
}

// A run that writes every sprite again, its program new to the tree, and is
// stopped part-way: the next run of the same program writes only the
// sprites the stopped one did not, and one of another program all again. A
// FIFO sheet in the last folder holds the run until its signal.
TEST(Update, AStoppedRunIsResumedNotRedone)
{
	tempdir dir;
	const names sheets = {"a.png", "b/c.png", "d/e.png"};
	for (auto &s : sheets)
		put(dir, "art/" + s, s);
	ASSERT_EQ(mkdir((dir / "art/z").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo((dir / "art/z/held.png").c_str(), 0644), 0);
	const std::vector<std::string> args = {"-r", "-u", "-j1", "-s", "1x1", "-t", "out", "--delete", "art/./"};
	childoptions opts;
	opts.cwd = dir.path();
	child c(batch, args, opts);
	ASSERT_TRUE(eventually([&] { return dir.read("out/d/e.png.spr").has_value(); }));
	kill(c.pid(), SIGTERM);
	EXPECT_EQ(c.finish().signal, SIGTERM);
	auto before = identities(dir, sheets);
	ASSERT_EQ(unlink((dir / "art/z/held.png").c_str()), 0);
	put(dir, "art/z/held.png", "h");
	outcome r = run(dir, {"-r", "-u", "-n", "-s", "1x1", "-t", "out", "--delete", "art/./"});
	EXPECT_EQ(r.out, "out/z/held.png.spr\n");
	r = run(dir, args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(rewritten(before, identities(dir, sheets)), names{});
	EXPECT_TRUE(holds(dir.read("out/z/held.png.spr"), sprite(1, 1, "h")));
}

// ---- What --delete and --clean remove, and what they keep --------------------

// The sprites of sheets that went, and the exact hidden files that a killed
// run left beside them, and the folders a run made that this leaves empty;
// nothing of the user's, hidden or not, nor a file of theirs put where a
// sprite was, nor a folder that still holds anything or that a run did not
// make.
TEST(Delete, RemovesOnlyWhatTheRunsMade)
{
	tempdir dir;
	for (auto s : {"art/a.png", "art/fx/spark.png", "art/fx/smoke.png", "art/gone/g.png", "art/kept/k.png", "art/user/u.png"})
		put(dir, s, s);
	ASSERT_EQ(mkdir((dir / "build").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "build/sprites").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "build/sprites/user").c_str(), 0755), 0); // the user's own, made before any run
	const std::vector<std::string> args = {"-r", "-s", "4x4", "-t", "build/sprites", "--delete", "art/./"};
	outcome r = run(dir, args);
	ASSERT_EQ(r.status, 0) << r.err;
	const names mine = {"build/sprites/.README.tilewright-x", "build/sprites/.notes.tilewright-deadbeeg",
			    "build/sprites/fx/.notes.tilewright-keep", "build/sprites/fx/.spark.png.spr.tilewright-0123abcd0",
			    "build/sprites/fx/.spark.png.spr.tilewright-0123ABCD", "build/sprites/kept/notes.txt"};
	for (auto &f : mine)
		put(dir, f, "the user's");
	put(dir, "build/sprites/fx/.spark.png.spr.tilewright-0123abcd", "a killed run's");
	put(dir, "build/sprites/fx/.smoke.png.spr.tilewright-89abcdef", "a killed run's");
	writefile(dir / "build/sprites/fx/smoke.png.spr", "the user's own file, where a sprite was");
	for (auto s : {"art/fx/spark.png", "art/fx/smoke.png", "art/gone/g.png", "art/kept/k.png", "art/user/u.png"})
		ASSERT_EQ(unlink((dir / s).c_str()), 0);

	outcome listed = run(dir, {"-r", "-n", "-u", "-s", "4x4", "-t", "build/sprites", "--delete", "art/./"});
	EXPECT_EQ(listed.status, 0) << listed.err;
	EXPECT_EQ(listed.out, "deleting build/sprites/fx/spark.png.spr\n"
			      "deleting build/sprites/fx/.smoke.png.spr.tilewright-89abcdef\n"
			      "deleting build/sprites/fx/.spark.png.spr.tilewright-0123abcd\n"
			      "deleting build/sprites/gone/g.png.spr\n"
			      "deleting build/sprites/kept/k.png.spr\n"
			      "deleting build/sprites/user/u.png.spr\n");
	r = run(dir, args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	names want = {"a.png.spr", "fx/", "fx/smoke.png.spr", "kept/", "user/"};
	for (auto &f : mine)
		want.push_back(f.substr(std::string("build/sprites/").size()));
	EXPECT_EQ(under(dir, "build/sprites/"), sorted(want));
	// And the records name only what is there now.
	put(dir, "art/fx/spark.png", "again");
	r = run(dir, {"-r", "-n", "-u", "-s", "4x4", "-t", "build/sprites", "--delete", "art/./"});
	EXPECT_EQ(r.out, "build/sprites/fx/spark.png.spr\n");
}

// rsync's rule: after a walk that could not read a folder, whose sheets
// would all look gone, nothing is removed.
TEST(Delete, NothingAfterAFolderThatCouldNotBeRead)
{
	if (auto why = cannotrunas(batch, nobody); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/ui/b.png", "b");
	ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
	ASSERT_EQ(system(("chown -R 65534:65534 " + dir / "art").c_str()), 0);
	childoptions opts;
	opts.uid = nobody;
	const std::vector<std::string> args = {"-r", "-s", "1x1", "-t", "out", "--delete", "art/./"};
	ASSERT_EQ(run(dir, args, opts).status, 0);
	ASSERT_EQ(chmod((dir / "art/ui").c_str(), 0), 0);
	outcome r = run(dir, args, opts);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot read 'art/ui': Permission denied\n"
			 "tilewright-batch: not deleting anything: a folder of the tree could not be read\n");
	EXPECT_TRUE(dir.read("out/ui/b.png.spr").has_value());
	chmod((dir / "art/ui").c_str(), 0755);
}

// --clean after whole runs: every sprite, leftover, folder, record and
// parent the runs made goes, and the game's folder is as it was; what the
// user put there stays, with the folders that hold it.
TEST(Clean, LeavesTheFolderAsItWas)
{
	tempdir dir;
	for (auto s : {"art/a.png", "art/ui/b.png", "art/ui/fx/c.png"})
		put(dir, s, s);
	const names game = dir.list();
	const std::vector<std::string> args = {"-r", "-s", "1x1", "-t", "build/out/sprites", "--delete", "art/./"};
	ASSERT_EQ(run(dir, args).status, 0);
	put(dir, "build/out/sprites/ui/.b.png.spr.tilewright-00000000", "a killed run's");
	const std::vector<std::string> clean = {"--clean", "-t", "build/out/sprites"};
	std::vector<std::string> dry = clean;
	dry.push_back("-n");
	outcome r = run(dir, dry);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "deleting build/out/sprites/a.png.spr\n"
			 "deleting build/out/sprites/ui/b.png.spr\n"
			 "deleting build/out/sprites/ui/.b.png.spr.tilewright-00000000\n"
			 "deleting build/out/sprites/ui/fx/c.png.spr\n"
			 "deleting build/out/.sprites.tilewright-state/\n");
	r = run(dir, clean);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.list(), game);
	EXPECT_EQ(run(dir, clean).status, 0) << "a second clean finds nothing";

	ASSERT_EQ(run(dir, args).status, 0);
	put(dir, "build/out/sprites/ui/mine.txt", "the user's");
	EXPECT_EQ(run(dir, clean).status, 0);
	names want = game;
	for (auto f : {"build/", "build/out/", "build/out/sprites/", "build/out/sprites/ui/", "build/out/sprites/ui/mine.txt"})
		want.push_back(f);
	EXPECT_EQ(dir.list(), sorted(want));
}

// A run stopped at any instant, by SIGTERM or SIGINT: a --clean afterwards
// leaves the game's folder as it was before the first run, build/ and the
// records' parents included. A FIFO sheet holds the run part-way for the
// last stop; the others land at instants spread over the run's start.
TEST(Clean, AfterARunStoppedAtAnyInstant)
{
	tempdir dir;
	for (int i = 0; i < 40; ++i)
		put(dir, "art/f" + std::to_string(i % 5) + "/s" + std::to_string(i) + ".png", std::string(20000, 'x'));
	ASSERT_EQ(mkdir((dir / "art/zz").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo((dir / "art/zz/fifo.png").c_str(), 0644), 0); // in the last folder
	const names game = dir.list();
	const std::vector<std::string> args = {"-r", "-j1", "-s", "1x1", "-t", "build/deep/sprites", "--delete", "art/./"};
	int stoppedpartway = 0, stoppedbefore = 0;
	// Steps of 50 us over the first millisecond, then of 500 us, on until a
	// stop has landed once the records were there: a slow machine (a
	// sanitizer's build, an emulator) takes longer to get there.
	for (int us = 0; us <= 6000 || (stoppedpartway == 0 && us <= 2000000); us += us < 1000 ? 50 : us < 6000 ? 500 : 5000) {
		SCOPED_TRACE("stopped after " + std::to_string(us) + " us");
		childoptions opts;
		opts.cwd = dir.path();
		child c(batch, args, opts);
		if (us > 0)
			usleep(static_cast<useconds_t>(us));
		kill(c.pid(), us % 100 == 0 ? SIGTERM : SIGINT);
		outcome r = c.finish();
		EXPECT_TRUE(r.signal == SIGTERM || r.signal == SIGINT) << r.status << r.err;
		if (dir.read("build/deep/.sprites.tilewright-state/sprites").has_value())
			++stoppedpartway;
		else if (access((dir / "build").c_str(), F_OK) != 0)
			++stoppedbefore;
		outcome cl = run(dir, {"--clean", "-t", "build/deep/sprites"});
		EXPECT_EQ(cl.status, 0) << cl.err;
		EXPECT_EQ(dir.list(), game);
	}
	// The FIFO: held on its open until the signal.
	childoptions opts;
	opts.cwd = dir.path();
	child c(batch, args, opts);
	ASSERT_TRUE(eventually([&] { return dir.read("build/deep/sprites/f4/s39.png.spr").has_value(); }));
	kill(c.pid(), SIGTERM);
	EXPECT_EQ(c.finish().signal, SIGTERM);
	EXPECT_EQ(run(dir, {"--clean", "-t", "build/deep/sprites"}).status, 0);
	EXPECT_EQ(dir.list(), game);
	EXPECT_GT(stoppedpartway, 0) << "no stop landed once the records were there";
	EXPECT_GT(stoppedbefore, 0) << "no stop landed before the first folder was made";
}

// ---- The records are the run's own -------------------------------------------

struct recordcase {
	const char *name;
	std::function<void(const tempdir &)> plant; // what another user did to build/.sprites.tilewright-state
	std::string message;
};

void PrintTo(const recordcase &c, std::ostream *os) { *os << c.name; }

class Records : public testing::TestWithParam<recordcase> {};

const std::string state = "build/.sprites.tilewright-state";

// Records that another user owns or may write, or that are not what they
// should be, are refused, named, before anything is written: by a run, a
// dry run and --clean alike.
TEST_P(Records, ThatAreNotTheRunsOwnAreRefused)
{
	tempdir dir;
	put(dir, "art/a.png", "a");
	const std::vector<std::string> args = {"-r", "-s", "1x1", "-t", "build/sprites", "--delete", "art/./"};
	ASSERT_EQ(run(dir, args).status, 0);
	GetParam().plant(dir);
	const names before = dir.list();
	for (auto &a : {args, std::vector<std::string>{"-r", "-n", "-s", "1x1", "-t", "build/sprites", "--delete", "art/./"},
			std::vector<std::string>{"--clean", "-t", "build/sprites"}}) {
		outcome r = run(dir, a);
		EXPECT_EQ(r.status, 2) << a[1];
		EXPECT_EQ(r.err, "tilewright-batch: " + GetParam().message + "\n") << a[1];
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(dir.list(), before);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Records,
	testing::Values(
		recordcase{"AFolderOfAnotherUser", [](const tempdir &d) { ASSERT_EQ(chown((d / state).c_str(), nobody, nobody), 0); },
			   "refusing the records folder '" + state + "': another user owns it"},
		recordcase{"AFolderOthersMayWrite", [](const tempdir &d) { ASSERT_EQ(chmod((d / state).c_str(), 0707), 0); },
			   "refusing the records folder '" + state + "': another user may write to it"},
		recordcase{"AFolderTheGroupMayWrite", [](const tempdir &d) { ASSERT_EQ(chmod((d / state).c_str(), 0770), 0); },
			   "refusing the records folder '" + state + "': another user may write to it"},
		recordcase{"ALinkToAFolder",
			   [](const tempdir &d) {
				   ASSERT_EQ(rename((d / state).c_str(), (d / "build/elsewhere").c_str()), 0);
				   ASSERT_EQ(symlink("elsewhere", (d / state).c_str()), 0);
			   },
			   "refusing the records folder '" + state + "': it is not a folder"},
		recordcase{"ARecordOfAnotherUser",
			   [](const tempdir &d) { ASSERT_EQ(chown((d / (state + "/sprites")).c_str(), nobody, nobody), 0); },
			   "refusing the record '" + state + "/sprites': another user owns it"},
		recordcase{"ARecordOthersMayWrite",
			   [](const tempdir &d) { ASSERT_EQ(chmod((d / (state + "/sprites")).c_str(), 0606), 0); },
			   "refusing the record '" + state + "/sprites': another user may write to it"},
		recordcase{"ARecordThatIsALink",
			   [](const tempdir &d) {
				   ASSERT_EQ(unlink((d / (state + "/sprites")).c_str()), 0);
				   ASSERT_EQ(symlink("/etc/passwd", (d / (state + "/sprites")).c_str()), 0);
			   },
			   "refusing the record '" + state + "/sprites': it is a symbolic link"}),
	[](const testing::TestParamInfo<recordcase> &i) { return i.param.name; });

// The records folder is made 0700 and its files 0600, whatever the umask.
TEST(Records, AreMadeForTheirOwnerOnly)
{
	tempdir dir;
	put(dir, "art/ui/a.png", "a");
	childoptions opts;
	opts.umask = 0;
	ASSERT_EQ(run(dir, {"-r", "-s", "1x1", "-t", "build/sprites", "--delete", "art/./"}, opts).status, 0);
	struct stat st;
	ASSERT_EQ(stat((dir / state).c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	for (auto f : {"sprites", "folders", "parents", "program"}) {
		ASSERT_EQ(stat((dir / (state + "/" + f)).c_str(), &st), 0) << f;
		EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
	}
}

// The sprites in a shared sticky folder, where another user made the
// default records folder first: the run refuses it, and writes nothing, and
// so does --clean, which removes nothing that user named.
TEST(Records, AnotherUsersFolderMadeFirstInASharedFolder)
{
	if (auto why = cannotrunas(batch, nobody); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	put(dir, "art/a.png", "a");
	ASSERT_EQ(mkdir((dir / "shared").c_str(), 0777), 0);
	ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
	childoptions asnobody;
	asnobody.uid = nobody;
	asnobody.cwd = dir.path();
	outcome m = runchild("/bin/sh", {"-c", "mkdir -m 700 shared/.sprites.tilewright-state && "
					       "printf 'tilewright-records-1\\000a.png\\000' > shared/.sprites.tilewright-state/sprites && "
					       "touch shared/victim.spr"},
			     asnobody);
	ASSERT_EQ(m.status, 0) << m.err;
	const names before = dir.list();
	for (auto &a : {std::vector<std::string>{"-r", "-s", "1x1", "-t", "shared/sprites", "--delete", "art/./"},
			std::vector<std::string>{"--clean", "-t", "shared/sprites"}}) {
		outcome r = run(dir, a);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, "tilewright-batch: refusing the records folder 'shared/.sprites.tilewright-state': another user owns it\n");
		EXPECT_EQ(dir.list(), before);
	}
}

// Another user races the run for the records folder in a folder that all
// may write, moving the run's own aside and putting one of theirs in its
// place as fast as they can: each run either uses a folder of its own or
// refuses theirs, naming it, and never writes into one of theirs.
TEST(Records, ARacingUserNeverGetsTheRunsRecords)
{
	if (auto why = cannotrunas(batch, nobody); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/ui/b.png", "b");
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "pub").c_str(), 0777), 0);
	ASSERT_EQ(chmod((dir / "pub").c_str(), 0777), 0);
	childoptions asnobody;
	asnobody.uid = nobody;
	asnobody.cwd = dir.path();
	child racer("/bin/sh", {"-c", "i=0; while :; do i=$((i+1)); mv pub/.s.tilewright-state pub/aside.$i 2>/dev/null; "
				      "mkdir pub/.s.tilewright-state 2>/dev/null; done"},
		    asnobody);
	int refused = 0, used = 0;
	for (int i = 0; i < 60; ++i) {
		outcome r = run(dir, {"-r", "-s", "1x1", "-t", "pub/s", "--delete", "art/./"});
		if (r.status == 0)
			++used;
		else if (r.err.find("refusing the records folder 'pub/.s.tilewright-state': another user owns it") != std::string::npos)
			++refused;
		else
			ADD_FAILURE() << r.status << r.err;
	}
	kill(racer.pid(), SIGKILL);
	racer.finish();
	EXPECT_GT(refused, 0) << "the racer never got there first";
	// Nothing of the run's in a folder of the racer's.
	for (auto &n : dir.list()) {
		if (n.rfind("pub/", 0) != 0)
			continue;
		struct stat st, up;
		ASSERT_EQ(lstat((dir / n).c_str(), &st), 0);
		std::string parent = (dir / n).substr(0, (dir / n).rfind('/', (dir / n).size() - 2));
		ASSERT_EQ(lstat(parent.c_str(), &up), 0);
		if (up.st_uid == nobody) {
			EXPECT_EQ(st.st_uid, nobody) << n << " is the run's, in a folder of the other user's";
		}
	}
	EXPECT_GT(used, 0) << "the run never got a folder of its own";
}

// ---- The depfile and the stamp ------------------------------------------------

// Every frame-size file, folder searched and sheet, and every folder of
// sprites below DIR, escaped as make and Ninja read them, the stamp as its
// target; the stamp dated when the run ended, after its last write.
TEST(Depfile, NamesEveryInputAndTheStampTheRunsEnd)
{
	tempdir dir;
	for (auto s : {"art/a.png", "art/my dir#1/c $x.png", "art/a\\ b.png", "art/back\\slash.png"})
		put(dir, s, s);
	put(dir, "art/frame-sizes", "./ 1 1\n");
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	// The inputs from a minute ago: files get finer times than the coarse
	// clock the run's start is read from, and one written just before the
	// run could look changed during it.
	struct timespec ago[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
	for (auto &n : dir.list())
		ASSERT_EQ(utimensat(AT_FDCWD, (dir / n).c_str(), ago, 0), 0) << n;
	outcome r = run(dir, {"-r", "-t", "out", "--sizes=art/frame-sizes", "--depfile=deps.d", "--stamp=stamp", "art/./"});
	EXPECT_EQ(r.status, 0) << r.err;
	put(dir, "after", "");
	EXPECT_TRUE(holds(dir.read("deps.d"), "stamp: \\\n art/frame-sizes \\\n art \\\n art/my\\ dir\\#1 \\\n art/a.png \\\n"
					      " art/a\\\\\\ b.png \\\n art/back\\slash.png \\\n art/my\\ dir\\#1/c\\ $$x.png \\\n"
					      " out/my\\ dir\\#1\n"));
	EXPECT_EQ(dir.read("stamp"), std::optional<std::string>(""));
	for (auto f : {"out", "out/my dir#1", "out/a.png.spr", "out/my dir#1/c $x.png.spr"})
		EXPECT_FALSE(newer(mtime(dir / f), mtime(dir / "stamp"))) << f << " is newer than the stamp";
	EXPECT_FALSE(newer(mtime(dir / "stamp"), mtime(dir / "after")));
}

// A sheet that changed while the run read it dates the stamp at the run's
// start, less a nanosecond: the sheet is newer, and the next build runs
// again. A FIFO sheet holds the run while the other changes.
TEST(Depfile, ASheetChangedDuringTheRunDatesTheStampAtItsStart)
{
	tempdir dir;
	put(dir, "art/a.png", "a");
	ASSERT_EQ(mkdir((dir / "art/z").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo((dir / "art/z/held.png").c_str(), 0644), 0);
	childoptions opts;
	opts.cwd = dir.path();
	child c(batch, {"-r", "-j1", "-s", "1x1", "--depfile=deps.d", "--stamp=stamp", "art"}, opts);
	ASSERT_TRUE(eventually([&] { return dir.read("art/a.png.spr").has_value(); }));
	usleep(20000);
	put(dir, "art/a.png", "changed");
	int fd = open((dir / "art/z/held.png").c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "h", 1), 1);
	close(fd);
	outcome r = c.finish();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(newer(mtime(dir / "art/a.png"), mtime(dir / "stamp")));
	EXPECT_TRUE(newer(mtime(dir / "art/a.png.spr"), mtime(dir / "stamp"))) << "dated before the run's first sprite";
}

// -n writes the depfile, for a build's configure step, but no stamp: of the
// folders alone, as what a listing says changes only with them, or with -u
// of the sheets too; a run with a failed sprite writes no stamp; a name with
// a newline cannot go in a depfile, and is refused before anything is
// written.
TEST(Depfile, DryRunsFailuresAndNamesItCannotHold)
{
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/ui/b.png", "b");
	outcome r = run(dir, {"-r", "-n", "-s", "1x1", "--depfile=deps.d", "--stamp=stamp", "art"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(holds(dir.read("deps.d"), "stamp: \\\n art \\\n art/ui\n"));
	r = run(dir, {"-r", "-n", "-u", "-s", "1x1", "--depfile=deps.d", "--stamp=stamp", "art"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(holds(dir.read("deps.d"), "stamp: \\\n art \\\n art/ui \\\n art/a.png \\\n art/ui/b.png\n"));
	EXPECT_FALSE(dir.read("stamp").has_value());
	ASSERT_EQ(symlink("nowhere", (dir / "art/c.png").c_str()), 0);
	r = run(dir, {"-r", "-s", "1x1", "--depfile=deps.d", "--stamp=stamp", "art"});
	EXPECT_EQ(r.status, 2);
	EXPECT_FALSE(dir.read("stamp").has_value());
	ASSERT_EQ(unlink((dir / "art/c.png").c_str()), 0);
	put(dir, "art/new\nline.png", "n");
	const names before = dir.list();
	r = run(dir, {"-r", "-s", "1x1", "--depfile=deps2.d", "art"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tilewright-batch: 'art/new\\nline.png' has a newline in its name, which a depfile cannot hold\n");
	EXPECT_EQ(dir.list(), before);
}

// -n -v: each sheet as found and its sprite, a tab between them, as a
// build's configure step reads them; with -0, each ended by a NUL byte.
TEST(Listing, SheetsAndTheirSprites)
{
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/ui/b c.png", "b");
	outcome r = run(dir, {"-r", "-n", "-v", "-s", "1x1", "-t", "out", "--", "art/./"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "art/a.png\tout/a.png.spr\nart/ui/b c.png\tout/ui/b c.png.spr\n");
	r = run(dir, {"-r", "-n", "-v", "-0", "-s", "1x1", "-t", "out", "art/./"});
	EXPECT_EQ(r.out, std::string("art/a.png\0out/a.png.spr\0art/ui/b c.png\0out/ui/b c.png.spr\0", 58));
}

// A tree never built: a dry run with records lists every sprite and makes
// nothing; --clean with no records does nothing; an operand after "--" may
// start with a dash; "-t ." names the top "./".
TEST(Listing, ATreeNeverBuilt)
{
	tempdir dir;
	put(dir, "-art/a.png", "a");
	put(dir, "-art/ui/b.png", "b");
	const names before = dir.list();
	outcome r = run(dir, {"-r", "-u", "--delete", "-n", "-s", "1x1", "-t", "build/sprites", "--", "-art/./"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "build/sprites/a.png.spr\nbuild/sprites/ui/b.png.spr\n");
	EXPECT_EQ(dir.list(), before);
	for (auto &args : {std::vector<std::string>{"--clean", "-n", "-t", "build/sprites"},
			   std::vector<std::string>{"--clean", "-t", "build/sprites"}}) {
		r = run(dir, args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(dir.list(), before);
	}
	childoptions opts;
	opts.cwd = dir / "-art";
	r = run(dir, {"-r", "-s", "1x1", "-t", ".", "--log-folders=SPRITE", "--state=../state", "--", "ui"}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "  SPRITE  ./ui/\n");
}

// ---- The folder lines ----------------------------------------------------------

// One line per folder of sprites, "  WORD    FOLDER/", before its first sprite
// is written; none for a folder whose sprites are all up to date, none in a
// dry run.
TEST(LogFolders, OneLinePerFolderWritten)
{
	tempdir dir;
	for (auto s : {"art/a.png", "art/b.png", "art/ui/c.png", "art/ui/fx/d.png", "art/units/e.png"})
		put(dir, s, s);
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	std::vector<std::string> args = {"-r", "-u", "-j1", "-s", "1x1", "-t", "out", "--log-folders=SPRITE", "art/./"};
	outcome r = run(dir, args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "  SPRITE  out/\n  SPRITE  out/ui/\n  SPRITE  out/ui/fx/\n  SPRITE  out/units/\n");
	r = run(dir, args);
	EXPECT_EQ(r.out, "");
	touchnewer(dir / "art/ui/c.png", {dir / "out/ui/c.png.spr"});
	args[2] = "-j4";
	r = run(dir, args);
	EXPECT_EQ(r.out, "  SPRITE  out/ui/\n");
	args.push_back("-n");
	touchnewer(dir / "art/b.png", {dir / "out/b.png.spr"});
	r = run(dir, args);
	EXPECT_EQ(r.out, "out/b.png.spr\n");
	args = {"-r", "-s", "1x1", "--log-folders=A-LONGER-WORD", "art/ui/fx"};
	r = run(dir, args);
	EXPECT_EQ(r.out, "  A-LONGER-WORD art/ui/fx/\n");
}

// ---- Names a build tool cannot carry -------------------------------------------

struct namecase {
	const char *name;
	const char *tool;
	names files; // under art/, besides a.png
	std::string message; // empty: taken
};

void PrintTo(const namecase &c, std::ostream *os) { *os << c.name; }

class Names : public testing::TestWithParam<namecase> {};

TEST_P(Names, ThatTheBuildToolCannotCarryAreRefused)
{
	const namecase &c = GetParam();
	tempdir dir;
	put(dir, "art/a.png", "a");
	for (auto &f : c.files)
		put(dir, "art/" + f, f);
	const names before = dir.list();
	outcome r = run(dir, {"-r", "-s", "1x1", "--pattern=*.png", "--pattern=*[)]", "--names=" + std::string(c.tool), "art"});
	if (c.message.empty()) {
		EXPECT_EQ(r.status, 0) << r.err;
		return;
	}
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tilewright-batch: " + c.message + "\n");
	EXPECT_EQ(dir.list(), before);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Names,
	testing::Values(
		namecase{"MakeBlankInASheet", "make", {"ui/my hero.png"}, "make cannot handle a blank in a sheet's name: 'art/ui/my hero.png'"},
		namecase{"MakeBlankInAFolder", "make", {"old art/b.png"}, "make cannot handle a blank in a folder's name: 'art/old art'"},
		namecase{"MakeTabInASheet", "make", {"tab\tx.png"}, "make cannot handle a blank in a sheet's name: 'art/tab\\tx.png'"},
		namecase{"MakeNewlineInAFolder", "make", {"new\nline/b.png"}, "make cannot handle a blank in a folder's name: 'art/new\\nline'"},
		namecase{"MakeColonInASheet", "make", {"ui/a:b.png"}, "make cannot handle the ':' in the sheet 'art/ui/a:b.png'"},
		namecase{"MakePercentInASheet", "make", {"100%.png"}, "make cannot handle the '%' in the sheet 'art/100%.png'"},
		namecase{"MakeBackslashInASheet", "make", {"a\\b.png"}, "make cannot handle the '\\' in the sheet 'art/a\\b.png'"},
		namecase{"MakeGlobInAFolder", "make", {"[x]/b.png"}, "make cannot handle the '[' in the folder 'art/[x]'"},
		namecase{"MakeDollarInAFolder", "make", {"$x/b.png"}, "make cannot handle the '$' in the folder 'art/$x'"},
		namecase{"MakeArchiveMember", "make", {"ui/a(b)"}, "make cannot handle a sheet's name that ends in ')' after a '(': 'art/ui/a(b)'"},
		namecase{"MakeArchiveList", "make", {"x(1.png", "y)"},
			 "make cannot handle a sheet's name that ends in ')' while another sheet's holds a '(': 'art/y)', 'art/x(1.png'"},
		namecase{"MakeTakesAFolderLikeAMember", "make", {"a(b)/hero.png", "y]z.png"}, ""},
		namecase{"NinjaSemicolonInASheet", "ninja", {"x;y.png"}, "the sheet 'art/x;y.png' has a ';' in its name, which CMake cannot handle"},
		namecase{"NinjaSemicolonInAFolder", "ninja", {"x;y/a.png"}, "the folder 'art/x;y' has a ';' in its name, which CMake cannot handle"},
		namecase{"NinjaUnpairedBracket", "ninja", {"a[.png"}, "'art/a[.png' has a '[' or ']' without its pair in its name, which CMake cannot handle"},
		namecase{"NinjaBar", "ninja", {"x|y.png"}, "'art/x|y.png' has '|' in its name, which Ninja cannot handle"},
		namecase{"NinjaHash", "ninja", {"a#b.png"}, "'art/a#b.png' has '#' in its name, which Ninja cannot handle"},
		namecase{"NinjaAngleInAFolder", "ninja", {"a<b/c.png"}, "'art/a<b/c.png' has '<' in its name, which Ninja cannot handle"},
		namecase{"NinjaCarriageReturnInAFolder", "ninja", {"a\rb/c.png"}, "'art/a\\rb' has 'a carriage return' in its name, which CMake cannot handle"},
		namecase{"NinjaBackslash", "ninja", {"a\\b.png"}, "'art/a\\b.png' has '\\' in its name, which CMake cannot handle"},
		namecase{"NinjaMakeVariable", "ninja", {"$(x).png"}, "'art/$(x).png' has '$(' in its name, which Ninja cannot handle"},
		namecase{"NinjaTakesColonsBlanksAndDollars", "ninja", {"x:y z.png", "a[1].png", "w$.png", "a|b/notes.txt"}, ""},
		namecase{"MakefilesColon", "unix-makefiles", {"x:y.png"}, "'art/x:y.png' has ':' in its name, which Unix Makefiles cannot handle"},
		namecase{"MakefilesArchiveMember", "unix-makefiles", {"hero (1)"},
			 "'art/hero (1)' ends in ')' after a '(', which Unix Makefiles reads as a member of an archive"},
		namecase{"MakefilesBar", "unix-makefiles", {"x|y.png"}, "'art/x|y.png' has '|' in its name, which Unix Makefiles cannot handle"},
		namecase{"MakefilesMakeVariable", "unix-makefiles", {"$(x).png"}, "'art/$(x).png' has '$(' in its name, which Unix Makefiles cannot handle"},
		namecase{"MakefilesTakesAFolderLikeAMemberAndHashes", "unix-makefiles", {"fx (old)/a.png", "a#b<c>.png"}, ""}),
	[](const testing::TestParamInfo<namecase> &i) { return i.param.name; });

// ---- Paths longer than PATH_MAX ------------------------------------------------------

// The folder at rel below base, made one component at a time where make, and
// opened; -1 where it cannot be.
int deepfolder(const std::string &base, const std::string &rel, bool make)
{
	int fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	for (size_t at = 0; fd >= 0 && at < rel.size();) {
		size_t slash = rel.find('/', at);
		std::string name = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
		at = slash == std::string::npos ? rel.size() : slash + 1;
		if (make)
			mkdirat(fd, name.c_str(), 0755);
		int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		close(fd);
		fd = next;
	}
	return fd;
}

// A sheet at a 4,270-byte path under its operand gets its sprite, under -t
// and beside it, listed whole by -n; --clean removes it and its folders.
TEST(PastPathMax, ASheetAt4270BytesGetsItsSprite)
{
	tempdir dir;
	std::string rel;
	for (int i = 0; i < 21; ++i)
		rel += std::string(200, static_cast<char>('a' + i)) + "/";
	rel.pop_back();
	const std::string name = std::string(45, 's') + ".png"; // the path below art/: 4,270 bytes
	ASSERT_EQ(rel.size() + 1 + name.size(), 4270u);
	put(dir, "art/near.png", "near");
	int fd = deepfolder(dir / "art", rel, true);
	ASSERT_GE(fd, 0);
	int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(file, 0);
	ASSERT_EQ(write(file, "deep", 4), 4);
	close(file);
	close(fd);
	const names game = dir.list();

	outcome listed = run(dir, {"-r", "-n", "-s", "2x3", "-t", "out", "--delete", "art/./"});
	EXPECT_EQ(listed.status, 0) << listed.err;
	EXPECT_EQ(listed.out, "out/near.png.spr\nout/" + rel + "/" + name + ".spr\n");
	outcome r = run(dir, {"-r", "-s", "2x3", "-t", "out", "--delete", "art/./"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	auto readdeep = [&](const std::string &base) -> std::optional<std::string> {
		int d = deepfolder(base, rel, false);
		if (d < 0)
			return std::nullopt;
		int f = openat(d, (name + ".spr").c_str(), O_RDONLY | O_CLOEXEC);
		close(d);
		if (f < 0)
			return std::nullopt;
		std::string bytes(4096, '\0');
		ssize_t n = read(f, bytes.data(), bytes.size());
		close(f);
		bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
		return bytes;
	};
	EXPECT_TRUE(holds(readdeep(dir / "out"), sprite(2, 3, "deep")));
	EXPECT_TRUE(holds(dir.read("out/near.png.spr"), sprite(2, 3, "near")));
	r = run(dir, {"-r", "-u", "-n", "-s", "2x3", "-t", "out", "--delete", "art/./"});
	EXPECT_EQ(r.out, "") << "-u takes the deep sprite as up to date";
	EXPECT_EQ(run(dir, {"--clean", "-t", "out"}).status, 0);
	EXPECT_EQ(dir.list(), game);

	// CMake's build tools cannot reach it: refused for them, before anything
	// is written, the folder first, then the sheet.
	r = run(dir, {"-r", "-n", "-s", "4x4", "--names=ninja", "-t", "out", "art/./"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tilewright-batch: 'art/" + rel + "' is longer than 4095 bytes, which Ninja cannot handle\n"
			 "tilewright-batch: 'art/" + rel + "/" + name + "' is longer than 4095 bytes, which Ninja cannot handle\n");
	EXPECT_EQ(dir.list(), game);

	// Beside the sheet, without -t.
	r = run(dir, {"-r", "-s", "4x4", "-v", "art"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(count(r.out, "\n"), 2u) << r.out;
	EXPECT_TRUE(holds(readdeep(dir / "art"), sprite(4, 4, "deep")));
}

// make stats each sprite that TILEWRIGHT_SPRITE_FILES lists, and cannot
// stat one at a path of 4096 bytes or more: --names=make refuses its sheet
// before anything is written, and takes a sprite's path of 4095 bytes. The
// path is the one listed, under -t DIR or beside the sheet, here through
// links to art of two lengths. Without --names=make, both are listed.
TEST(PastPathMax, MakeIsGivenNoSpritesPathOf4096Bytes)
{
	tempdir dir;
	std::string rel;
	for (int i = 0; i < 20; ++i)
		rel += std::string(200, static_cast<char>('a' + i)) + "/";
	const std::string name = std::string(58, 's') + ".png";
	const std::string naming = rel + name; // 4,082 bytes
	put(dir, "art/near.png", "near");
	int fd = deepfolder(dir / "art", rel.substr(0, rel.size() - 1), true);
	ASSERT_GE(fd, 0);
	int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(file, 0);
	close(file);
	close(fd);
	ASSERT_EQ(symlink("art", (dir / "art12345").c_str()), 0);
	ASSERT_EQ(symlink("art", (dir / "art123456").c_str()), 0);
	const names game = dir.list();
	struct lengthcase {
		std::vector<std::string> where; // -t DIR and the operand, or the operand alone
		std::string sheets;             // the operand as shown
		size_t length;                  // of the deep sprite's path as listed
	};
	for (const lengthcase &c : {lengthcase{{"-t", std::string(8, 'o'), "art/./"}, "art", 4095},
				   lengthcase{{"-t", std::string(9, 'o'), "art/./"}, "art", 4096},
				   lengthcase{{"art12345"}, "art12345", 4095}, lengthcase{{"art123456"}, "art123456", 4096}}) {
		SCOPED_TRACE(c.length);
		std::vector<std::string> args = {"-r", "-n", "-s", "1x1"};
		args.insert(args.end(), c.where.begin(), c.where.end());
		const std::string before = (c.where.size() == 1 ? c.where[0] : c.where[1]) + "/";
		const std::string deep = before + naming + ".spr";
		ASSERT_EQ(deep.size(), c.length);

		outcome r = run(dir, args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(r.out == before + "near.png.spr\n" + deep + "\n") << r.out.size();

		args.push_back("--names=make");
		r = run(dir, args);
		if (c.length < 4096) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_TRUE(r.out == before + "near.png.spr\n" + deep + "\n") << r.out.size();
		} else {
			EXPECT_EQ(r.status, 1);
			EXPECT_TRUE(r.err == "tilewright-batch: make cannot handle a sprite's path of 4096 bytes or more: '" +
						     c.sheets + "/" + naming + "'\n")
				<< r.err.substr(0, 100);
			EXPECT_EQ(r.out, "");
		}
		EXPECT_EQ(dir.list(), game);
	}
}

// ---- The make include's records of earlier versions ------------------------------

// A tree that the make include of 1.4.0, or of 1.3, built: its records are
// taken over once, the sprites of sheets that went removed, the others kept
// as they are (each folder's last whole run newer than the program), the old
// files gone; --clean then removes the folders those versions made too. 1.3's
// folder stays when it holds anything else, and then, as with no records at
// all, nothing says which program wrote the sprites: all are written again.
TEST(OldRecords, AreTakenOverOnce)
{
	struct version {
		const char *name;
		std::vector<std::pair<std::string, std::string>> files; // the records, under the game's folder
		bool taken;
	};
	const std::vector<version> versions = {
		{"1.4.0",
		 {{"build/.sprites.tilewright-state/.folders", "./\nui/\n"},
		  {"build/.sprites.tilewright-state/.parents", "build\n"},
		  {"build/.sprites.tilewright-state/.sheets", "4 4 art/a.png build/sprites/a.png.spr\n4 4 art/gone.png build/sprites/gone.png.spr\n"},
		  {"build/.sprites.tilewright-state/.key", "4 4 art/a.png art/gone.png\n"},
		  {"build/.sprites.tilewright-state/.done", ""},
		  {"build/.sprites.tilewright-state/ui/.sheets", "4 4 art/ui/b.png build/sprites/ui/b.png.spr\n"},
		  {"build/.sprites.tilewright-state/ui/.key", "x\n"},
		  {"build/.sprites.tilewright-state/ui/.done", ""},
		  {"build/.sprites.tilewright-state/.new.Ab12Cd/moves", "x\n"}},
		 true},
		{"1.3",
		 {{"build/sprites/.tilewright/@.sheets", "4 4 art/a.png build/sprites/a.png.spr\n4 4 art/gone.png build/sprites/gone.png.spr\n"},
		  {"build/sprites/.tilewright/@.key", "x\n"},
		  {"build/sprites/.tilewright/@.done", ""},
		  {"build/sprites/.tilewright/@_ui.sheets", "4 4 art/ui/b.png build/sprites/ui/b.png.spr\n"},
		  {"build/sprites/.tilewright/@_ui.done", ""},
		  {"build/sprites/.tilewright/parents", "build\n"}},
		 true},
		{"1.3WithAFileOfTheUsers",
		 {{"build/sprites/.tilewright/@.sheets", "4 4 art/a.png build/sprites/a.png.spr\n"},
		  {"build/sprites/.tilewright/notes.txt", "mine\n"}},
		 false},
	};
	for (const version &v : versions) {
		SCOPED_TRACE(v.name);
		tempdir dir;
		put(dir, "art/a.png", "a");
		put(dir, "art/ui/b.png", "b");
		const names game = dir.list();
		put(dir, "build/sprites/a.png.spr", sprite(4, 4, "a"));
		put(dir, "build/sprites/ui/b.png.spr", sprite(4, 4, "b"));
		put(dir, "build/sprites/gone.png.spr", sprite(4, 4, "g"));
		for (auto &[name, bytes] : v.files)
			put(dir, name, bytes);
		for (auto f : {"build/sprites/a.png.spr", "build/sprites/ui/b.png.spr"})
			touchnewer(dir / f, {dir / "art/a.png", dir / "art/ui/b.png"});
		const fileidentity a = identify(dir / "build/sprites/a.png.spr");
		outcome r = run(dir, {"-r", "-u", "--delete", "-s", "4x4", "-t", "build/sprites", "art/./"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		names state = under(dir, "build/.sprites.tilewright-state/");
		if (v.taken) {
			EXPECT_TRUE(identify(dir / "build/sprites/a.png.spr") == a) << "a kept sprite was written again";
			EXPECT_EQ(state, (names{"folders", "parents", "program", "sprites"}));
		} else {
			EXPECT_FALSE(identify(dir / "build/sprites/a.png.spr") == a) << "no record says which program wrote it";
			EXPECT_EQ(state, (names{"program", "sprites"}));
		}
		names sprites = under(dir, "build/sprites/");
		if (v.taken) {
			EXPECT_EQ(sprites, (names{"a.png.spr", "ui/", "ui/b.png.spr"}));
			EXPECT_EQ(run(dir, {"--clean", "-t", "build/sprites"}).status, 0);
			EXPECT_EQ(dir.list(), game) << "build/ was the include's";
		} else {
			EXPECT_EQ(sprites, (names{".tilewright/", ".tilewright/@.sheets", ".tilewright/notes.txt", "a.png.spr",
						  "gone.png.spr", "ui/", "ui/b.png.spr"}));
		}
	}
}

// ---- make's jobserver ------------------------------------------------------------

// Sheets that are FIFOs, one a folder, each holding a thread of the run on
// its open until the test writes it: the test counts the threads that write
// at once, and frees one at a time.
struct heldsheets {
	const tempdir &dir;
	int n;
	std::vector<int> writers; // the test's end of each FIFO that a thread holds
	std::vector<bool> seen;

	heldsheets(const tempdir &d, int count) : dir(d), n(count), writers(count, -1), seen(count, false)
	{
		for (int i = 0; i < n; ++i) {
			std::string folder = dir / ("art/f" + std::to_string(i));
			mkdir((dir / "art").c_str(), 0755);
			mkdir(folder.c_str(), 0755);
			EXPECT_EQ(mkfifo((folder + "/s.png").c_str(), 0644), 0);
		}
	}
	~heldsheets()
	{
		for (int fd : writers)
			if (fd >= 0)
				close(fd);
	}
	// Takes hold of every FIFO a thread opened since; returns how many are held.
	int look()
	{
		int held = 0;
		for (int i = 0; i < n; ++i) {
			if (writers[i] < 0 && !seen[i]) {
				writers[i] = open((dir / ("art/f" + std::to_string(i) + "/s.png")).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
				seen[i] = writers[i] >= 0;
			}
			held += writers[i] >= 0;
		}
		return held;
	}
	// Lets one held thread finish its sprite.
	bool release()
	{
		for (int &fd : writers) {
			if (fd >= 0) {
				EXPECT_EQ(write(fd, "x", 1), 1);
				close(fd);
				fd = -1;
				return true;
			}
		}
		return false;
	}
	// The threads held once as many as want are (or the time runs out), and
	// then a while more, for any that should not come.
	int settle(int want)
	{
		eventually([&] { return look() >= want; });
		usleep(100000);
		return look();
	}
	// The most threads held at once over the whole run, bound being how
	// many there should be: each release lets one more come, while any is
	// left to come.
	int most(int bound)
	{
		int top = 0;
		for (int done = 0; done < n; ++done) {
			top = std::max(top, settle(std::min(bound, n - done)));
			if (!release())
				break;
		}
		return top;
	}
};

// A real make -jN, whose recipe runs the tree with '+', as the make include
// does: the threads that write at once are bounded by make's free job
// slots, another of make's jobs holding one, and grow when it ends.
TEST(Jobserver, OfARealMakeBoundsTheThreads)
{
	const std::string make = MAKE_PROGRAM;
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	for (int j : {2, 3}) {
		SCOPED_TRACE("make -j" + std::to_string(j));
		tempdir dir;
		heldsheets held(dir, 8);
		dir.write("Makefile", "all: tree hold\ntree:\n\t+@" + batch + " -r -s 1x1 art\n"
				      "hold:\n\t@while [ ! -e release ]; do sleep 0.02; done\n");
		childoptions opts;
		opts.cwd = dir.path();
		child m(make, {"-j" + std::to_string(j), "-s"}, opts);
		// With hold holding a slot, the tree has one slot fewer, for a while.
		EXPECT_EQ(held.settle(j - 1), j - 1) << "make -j" << j << " with another job";
		dir.write("release", "");
		int top = held.most(j);
		outcome r = m.finish();
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(top, j);
		for (int i = 0; i < 8; ++i)
			EXPECT_TRUE(holds(dir.read("art/f" + std::to_string(i) + "/s.png.spr"), sprite(1, 1, "x"))) << i;
	}
}

// make 4.4's FIFO, and the pipe of make 4.3 given by hand: slots taken
// bound the threads; every slot taken goes back, at the run's end and when a
// signal ends it; descriptors that are not a pipe name no jobserver.
TEST(Jobserver, TheFifoOfMake44AndSlotsGivenBack)
{
	tempdir dir;
	heldsheets held(dir, 6);
	ASSERT_EQ(mkfifo((dir / "jobs").c_str(), 0600), 0);
	int fifo = open((dir / "jobs").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(fifo, 0);
	ASSERT_EQ(write(fifo, "++", 2), 2); // two free slots besides the run's own
	childoptions opts;
	opts.cwd = dir.path();
	setenv("MAKEFLAGS", ("-j3 --jobserver-auth=fifo:" + dir / "jobs").c_str(), 1);
	child run1(batch, {"-r", "-s", "1x1", "art"}, opts);
	unsetenv("MAKEFLAGS");
	EXPECT_EQ(held.settle(3), 3);
	char buf[8];
	EXPECT_EQ(read(fifo, buf, sizeof buf), -1) << "a slot left while the run held every one";
	// A signal ends the run: the slots go back.
	kill(run1.pid(), SIGTERM);
	EXPECT_EQ(run1.finish().signal, SIGTERM);
	EXPECT_EQ(read(fifo, buf, sizeof buf), 2);
	close(fifo);

	// Descriptors that are no pipe: the run's own default, eight threads
	// for a tree.
	tempdir other;
	heldsheets more(other, 10);
	opts.cwd = other.path();
	setenv("MAKEFLAGS", "-j2 --jobserver-auth=0,1", 1);
	child run2(batch, {"-r", "-s", "1x1", "art"}, opts);
	unsetenv("MAKEFLAGS");
	const int threads = std::min(8, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
	EXPECT_EQ(more.most(threads), threads);
	EXPECT_EQ(run2.finish().status, 0);
}
} // namespace
