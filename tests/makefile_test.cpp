// tilewright.mk in a game's Makefile, run for real under make -j on small
// games with nested folders of sheets; and examples/Makefile, the sample
// game's own. The include wires make to one tilewright-batch -r run over
// the tree, whose own rules (which files are sheets, each one's size and
// its messages, what is out of date, what is removed) are tested against
// the program itself in tree_test: these cases check what make adds.
// Each input reaches the run; the run runs in every make that needs a
// sprite and in no other; the game's rules on the sprites see every
// rewrite; make's options, logs, failures, interrupts and job slots, and a
// state folder that another user made first.
#include "support.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

const std::string make = MAKE_PROGRAM; // empty when make was not found
const std::string strace = STRACE;     // likewise
const std::string setsid = SETSID;     // likewise

using names = std::vector<std::string>;

// Writes a file in dir, making the folders on its path.
void put(const tempdir &dir, const std::string &name, const std::string &bytes)
{
	for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
		mkdir((dir / name.substr(0, at)).c_str(), 0755);
	dir.write(name, bytes);
}

// A game's Makefile: its own lines, the include, then more of its own.
std::string gamemakefile(const std::string &before, const std::string &include, const std::string &after)
{
	return before + "include " + include + "\n" + after;
}

const std::string goals = "all: tilewright-sprites\nclean: tilewright-clean\n";
const std::string where = "TILEWRIGHT_SHEETS = art\nTILEWRIGHT_SPRITES = build/sprites\n";
const std::string tool = "TILEWRIGHT=" TILEWRIGHT; // tilewright-batch is beside it

struct sheet {
	std::uint32_t width, height;
	std::string bytes;
};

// Installed as the package installs it, so that the include finds the
// programs beside itself: prefix/bin and prefix/share/tilewright.
std::string installinto(const tempdir &dir)
{
	put(dir, "prefix/share/tilewright/tilewright.mk", readfile(TILEWRIGHT_MK));
	for (auto [from, to] : {std::pair{TILEWRIGHT, "prefix/bin/tilewright"}, {TILEWRIGHT_BATCH, "prefix/bin/tilewright-batch"}}) {
		put(dir, to, readfile(from));
		EXPECT_EQ(chmod((dir / to).c_str(), 0755), 0);
	}
	return dir / "prefix/share/tilewright/tilewright.mk";
}

// The lines of s, sorted: under make -j the folders' lines come in any order.
names lines(const std::string &s)
{
	names all;
	for (size_t at = 0, end; at < s.size(); at = end + 1) {
		end = s.find('\n', at);
		if (end == std::string::npos)
			end = s.size();
		all.push_back(s.substr(at, end - at));
	}
	return sorted(all);
}

// The files and folders under build/, the include's records included.
names built(const tempdir &dir)
{
	names files;
	for (auto &f : dir.list())
		if (f.rfind("build/", 0) == 0)
			files.push_back(f);
	return files;
}
// What the sprites' folder holds, hidden files included: what an archive of
// it ships.
names spritesfolder(const tempdir &dir, const std::string &folder = "build/sprites/")
{
	names files;
	for (auto &f : dir.list())
		if (f.rfind(folder, 0) == 0)
			files.push_back(f);
	return files;
}
// The hidden files in the sprites' folder: none is the include's, so any is
// a run's leftover.
names strays(const tempdir &dir)
{
	names hidden;
	for (auto &f : spritesfolder(dir))
		if (f.find("/.", std::string("build/sprites").size()) != std::string::npos)
			hidden.push_back(f);
	return hidden;
}

// identify(), and a failure where the sprite is not there.
fileidentity identity(const std::string &path)
{
	fileidentity id = identify(path);
	EXPECT_NE(id.inode, 0u) << path;
	return id;
}

class TilewrightMk : public testing::Test {
protected:
	void SetUp() override
	{
		if (make.empty())
			GTEST_SKIP() << "make is not installed";
		opts.cwd = dir.path();
	}
	outcome run(std::vector<std::string> args) { return runchild(make, args, opts); }
	// A make -j4 that must succeed; its lines on standard output, sorted.
	names build(std::vector<std::string> args = {})
	{
		args.insert(args.begin(), "-j4");
		outcome r = run(args);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(r.err, "");
		return lines(r.out);
	}
	void sheets(const std::map<std::string, sheet> &s)
	{
		all = s;
		for (auto &[name, sh] : all)
			put(dir, "art/" + name, sh.bytes);
	}
	std::string spritepath(const std::string &name) const { return dir / "build/sprites/" + name + ".spr"; }
	void expectsprites() const
	{
		for (auto &[name, s] : all)
			EXPECT_TRUE(dir.read("build/sprites/" + name + ".spr") == sprite(s.width, s.height, s.bytes)) << name;
	}
	std::map<std::string, fileidentity> identities() const
	{
		std::map<std::string, fileidentity> ids;
		for (auto &[name, s] : all)
			ids[name] = identity(spritepath(name));
		return ids;
	}
	// The sprites that were written again, or are new, since then.
	names rewritten(const std::map<std::string, fileidentity> &then) const
	{
		names changed;
		for (auto &[name, s] : all) {
			auto was = then.find(name);
			fileidentity now = identity(spritepath(name));
			if (was == then.end() || !(was->second == now))
				changed.push_back(name);
		}
		return changed;
	}
	names spritefiles() const
	{
		names files;
		for (auto &[name, s] : all)
			files.push_back(spritepath(name));
		return files;
	}
	// Every file the build wrote, the marks of its batches' runs included:
	// what a change must be newer than, as the clock's ticks are coarse.
	names outputs() const
	{
		names files;
		for (auto &f : built(dir))
			if (f.back() != '/')
				files.push_back(dir / f);
		return files;
	}
	// Changes a sheet's bytes, past the times of every sprite.
	void change(const std::string &name, const std::string &bytes)
	{
		all[name].bytes = bytes;
		dir.write("art/" + name, bytes);
		touchnewer(dir / ("art/" + name), outputs());
	}

	tempdir dir;
	childoptions opts;
	std::map<std::string, sheet> all;
};

const std::string sizes = where + "TILEWRIGHT_FRAME_SIZE = 32 32\n"
				  "TILEWRIGHT_FRAME_SIZE.hero.png = 48 64\n"
				  "TILEWRIGHT_FRAME_SIZE.ui/ = 20 10\n"
				  "TILEWRIGHT_FRAME_SIZE.ui/icons.png = 16 8\n"
				  "TILEWRIGHT_FRAME_SIZE.units/ = 96 96\n";

TEST_F(TilewrightMk, MakesEverySheetAndRemakesExactlyWhatChanged)
{
	dir.write("Makefile", gamemakefile(sizes, installinto(dir), goals));
	sheets({
		{"hero.png", {48, 64, mixedbytes(900, 1)}},      {"slime.png", {32, 32, mixedbytes(300, 2)}},
		{"empty.png", {32, 32, ""}},                     {"ui/icons.png", {16, 8, mixedbytes(77, 3)}},
		{"ui/fx/spark.png", {20, 10, mixedbytes(5, 4)}}, {"ui/fx/smoke.png", {20, 10, mixedbytes(40, 5)}},
		{"units/orc.png", {96, 96, mixedbytes(50, 6)}},  {"units/elf/elf.png", {96, 96, mixedbytes(60, 7)}},
	});
	// Not sheets: another kind of file, and hidden ones.
	put(dir, "art/notes.txt", "notes");
	put(dir, "art/.hidden.png", "h");
	put(dir, "art/.cache/old.png", "o");

	// Each step builds on the last, and the make after each has nothing to
	// do, which it does silently: the run's recipe ran, so make says no
	// "Nothing to be done". A failure names its step.
	const names nothing = {};
	std::map<std::string, fileidentity> then;
	const std::vector<std::pair<const char *, std::function<void()>>> steps = {
		{"the first build: one quiet line per folder, the sprites' folder holds the sprites only",
		 [&] {
			 EXPECT_EQ(build(), (names{"  SPRITE  build/sprites/", "  SPRITE  build/sprites/ui/",
						   "  SPRITE  build/sprites/ui/fx/", "  SPRITE  build/sprites/units/",
						   "  SPRITE  build/sprites/units/elf/"}));
			 expectsprites();
			 EXPECT_EQ(spritesfolder(dir),
				   (names{"build/sprites/", "build/sprites/empty.png.spr", "build/sprites/hero.png.spr",
					  "build/sprites/slime.png.spr", "build/sprites/ui/", "build/sprites/ui/fx/",
					  "build/sprites/ui/fx/smoke.png.spr", "build/sprites/ui/fx/spark.png.spr",
					  "build/sprites/ui/icons.png.spr", "build/sprites/units/", "build/sprites/units/elf/",
					  "build/sprites/units/elf/elf.png.spr", "build/sprites/units/orc.png.spr"}));
		 }},
		{"no change that a sprite depends on: the Makefile, a file that is no sheet",
		 [&] {
			 then = identities();
			 touchnewer(dir / "Makefile", spritefiles());
			 put(dir, "art/ui/readme.txt", "r");
			 EXPECT_EQ(build(), nothing);
		 }},
		{"a sheet changed: its folder's batch rewrites just its sprite, though the one beside it is older",
		 [&] {
			 change("ui/fx/spark.png", "new spark");
			 EXPECT_EQ(build(), names{"  SPRITE  build/sprites/ui/fx/"});
			 EXPECT_EQ(rewritten(then), names{"ui/fx/spark.png"});
		 }},
		{"a sheet's own size: make -n shows the run and the one sprite it would write, and changes no file; make "
		 "rewrites that sprite",
		 [&] {
			 then = identities();
			 dir.write("Makefile", replaceall(readfile(dir / "Makefile"), "ui/icons.png = 16 8", "ui/icons.png = 16 9"));
			 auto before = dir.list();
			 std::map<std::string, timespec> times;
			 for (auto &f : outputs())
				 times[f] = mtime(f);
			 outcome r = run({"-n"});
			 EXPECT_EQ(r.status, 0) << r.err;
			 EXPECT_EQ(r.err, "");
			 EXPECT_EQ(count(r.out, "/tilewright-batch -r -u --delete -n -t 'build/sprites' "), 1u) << r.out;
			 EXPECT_EQ(count(r.out, "\n"), 2u) << r.out;
			 EXPECT_EQ(count(r.out, "\nbuild/sprites/ui/icons.png.spr\n"), 1u) << r.out;
			 EXPECT_EQ(dir.list(), before);
			 for (auto &[f, t] : times)
				 EXPECT_TRUE(same(mtime(f), t)) << f << " changed under make -n";
			 all["ui/icons.png"].height = 9;
			 EXPECT_EQ(build(), names{"  SPRITE  build/sprites/ui/"});
			 EXPECT_EQ(rewritten(then), names{"ui/icons.png"});
		 }},
		{"a folder's size: the sheets under it that have none of their own",
		 [&] {
			 then = identities();
			 dir.write("Makefile", replaceall(readfile(dir / "Makefile"), "ui/ = 20 10", "ui/ = 20 11"));
			 all["ui/fx/spark.png"].height = all["ui/fx/smoke.png"].height = 11;
			 EXPECT_EQ(build(), names{"  SPRITE  build/sprites/ui/fx/"});
			 EXPECT_EQ(rewritten(then), (names{"ui/fx/smoke.png", "ui/fx/spark.png"}));
		 }},
		{"the default size, on the command line, and back",
		 [&] {
			 then = identities();
			 EXPECT_EQ(build({"TILEWRIGHT_FRAME_SIZE=8 0008"}), names{"  SPRITE  build/sprites/"});
			 EXPECT_EQ(rewritten(then), (names{"empty.png", "slime.png"}));
			 EXPECT_TRUE(dir.read("build/sprites/slime.png.spr") == sprite(8, 8, all["slime.png"].bytes));
			 EXPECT_EQ(build({"TILEWRIGHT_FRAME_SIZE=8 0008"}), nothing);
			 EXPECT_EQ(build(), names{"  SPRITE  build/sprites/"});
		 }},
		{"a sprite removed: its folder's batch writes just that one",
		 [&] {
			 then = identities();
			 ASSERT_EQ(unlink(spritepath("units/orc.png").c_str()), 0);
			 EXPECT_EQ(build(), names{"  SPRITE  build/sprites/units/"});
			 EXPECT_EQ(rewritten(then), names{"units/orc.png"});
		 }},
		{"a folder of sprites removed: its batch writes it again",
		 [&] {
			 then = identities();
			 for (auto name : {"ui/fx/smoke.png", "ui/fx/spark.png"})
				 ASSERT_EQ(unlink(spritepath(name).c_str()), 0);
			 ASSERT_EQ(rmdir((dir / "build/sprites/ui/fx").c_str()), 0);
			 EXPECT_EQ(build(), names{"  SPRITE  build/sprites/ui/fx/"});
			 EXPECT_EQ(rewritten(then), (names{"ui/fx/smoke.png", "ui/fx/spark.png"}));
		 }},
		{"a new program rewrites every sprite",
		 [&] {
			 then = identities();
			 touchnewer(dir / "prefix/bin/tilewright-batch", outputs());
			 EXPECT_EQ(build().size(), 5u);
			 EXPECT_EQ(rewritten(then).size(), all.size());
		 }},
		{"a new sheet is made alone",
		 [&] {
			 then = identities();
			 all["ui/new.png"] = {20, 11, "n"};
			 put(dir, "art/ui/new.png", "n");
			 EXPECT_EQ(build(), names{"  SPRITE  build/sprites/ui/"});
			 EXPECT_EQ(rewritten(then), names{"ui/new.png"});
		 }},
		{"sheets removed: their sprites go, and the folders this leaves empty, writing nothing else",
		 [&] {
			 then = identities();
			 ASSERT_EQ(unlink((dir / "art/hero.png").c_str()), 0);
			 dir.write("Makefile", replaceall(readfile(dir / "Makefile"), "TILEWRIGHT_FRAME_SIZE.hero.png = 48 64\n", ""));
			 ASSERT_EQ(unlink((dir / "art/units/elf/elf.png").c_str()), 0);
			 ASSERT_EQ(rmdir((dir / "art/units/elf").c_str()), 0);
			 all.erase("hero.png");
			 all.erase("units/elf/elf.png");
			 EXPECT_EQ(build(), names{});
			 EXPECT_FALSE(dir.read("build/sprites/hero.png.spr"));
			 EXPECT_EQ(sizeat(dir / "build/sprites/units/elf"), -1) << "the emptied folder is left";
			 EXPECT_EQ(rewritten(then), names{});
		 }},
	};
	for (auto &[what, step] : steps) {
		SCOPED_TRACE(what);
		step();
		expectsprites();
		EXPECT_EQ(build(), nothing);
	}

	// The clean leaves no file and no folder of the include's.
	EXPECT_EQ(build({"clean"}), names{"  CLEAN   build/sprites"});
	EXPECT_EQ(built(dir), names{});
}

// V=1 shows the run's command in full, which a shell can run as it is;
// make -s shows nothing.
TEST_F(TilewrightMk, ShowsTheCommandWithV1AndNothingUnderS)
{
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 1 2\n", TILEWRIGHT_MK, goals));
	sheets({{"a.png", {1, 2, "a"}}, {"ui/b.png", {1, 2, "b"}}});
	const std::string command =
		TILEWRIGHT_BATCH " -r -u --delete -t 'build/sprites' --pattern='*.png' -s '1x2' -- 'art/./'";
	EXPECT_EQ(build({tool, "V=1"}), names{command});
	expectsprites();
	EXPECT_EQ(build({tool, "V=1", "clean"}), names{TILEWRIGHT_BATCH " --clean -t 'build/sprites'"});
	EXPECT_EQ(built(dir), names{});

	// The command as make showed it, from a shell, builds the same tree,
	// which the next make finds up to date.
	outcome r = runchild("/bin/sh", {"-c", command}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	expectsprites();
	auto ids = identities();
	EXPECT_EQ(build({tool}), names{});
	EXPECT_EQ(rewritten(ids), names{});

	ASSERT_EQ(unlink(spritepath("a.png").c_str()), 0);
	EXPECT_EQ(build({tool, "-s"}), names{});
	expectsprites();
	EXPECT_EQ(build({tool, "-s", "clean"}), names{});
	EXPECT_EQ(built(dir), names{});
}

struct sizecase {
	const char *name;
	std::string variables; // the size lines before the include
	std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> frames;
	std::string sizes = "";              // a frame-size file's text, when there is one
	std::string sizesfile = "art/frame-sizes"; // its path
};

void PrintTo(const sizecase &c, std::ostream *os) { *os << c.name; }

class TilewrightMkSizes : public testing::TestWithParam<sizecase> {};

// The Makefile's sizes reach the run by path under TILEWRIGHT_SHEETS, a
// sheet's, a folder's and the sheets' folder's own (./); the frame-size
// file by its path from make's folder, wherever it lies; and for the same
// path the Makefile's win over the file's. The precedence itself, a sheet's
// over its folders' and the deepest folder's over those above, is the
// run's (tree_test's Sizes cases).
TEST_P(TilewrightMkSizes, GoToTheSheetsUnderThem)
{
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	const sizecase &c = GetParam();
	tempdir dir;
	for (auto &[name, frame] : c.frames)
		put(dir, "art/" + name, name);
	std::string variables = where + c.variables;
	if (!c.sizes.empty()) {
		put(dir, c.sizesfile, c.sizes);
		variables += "TILEWRIGHT_FRAME_SIZES_FILE = " + c.sizesfile + "\n";
	}
	dir.write("Makefile", gamemakefile(variables, TILEWRIGHT_MK, goals));
	childoptions opts;
	opts.cwd = dir.path();
	outcome r = runchild(make, {"-j4", tool}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (auto &[name, frame] : c.frames)
		EXPECT_TRUE(dir.read("build/sprites/" + name + ".spr") == sprite(frame.first, frame.second, name)) << name;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, TilewrightMkSizes,
	testing::Values(
		sizecase{"ASheetsOwnWins",
			 "TILEWRIGHT_FRAME_SIZE = 1 1\nTILEWRIGHT_FRAME_SIZE.ui/fx/c.png = 6 7\nTILEWRIGHT_FRAME_SIZE.ui/ = 2 3\n",
			 {{"ui/b.png", {2, 3}}, {"ui/fx/c.png", {6, 7}}, {"ui/fx/d.png", {2, 3}}}},
		sizecase{"TheMakefilesTopFolder", "TILEWRIGHT_FRAME_SIZE = 1 1\nTILEWRIGHT_FRAME_SIZE../ = 6 7\n",
			 {{"a.png", {6, 7}}, {"ui/b.png", {6, 7}}}},
		sizecase{"FileInAnotherFolder", "", {{"a.png", {7, 8}}, {"ui/b.png", {2, 3}}},
			 "../art/ui/ 2 3\n../art/a.png 7 8\n", "sizes/frames"},
		sizecase{"MakefileWinsForTheSamePath", "TILEWRIGHT_FRAME_SIZE.ui/ = 4 4\nTILEWRIGHT_FRAME_SIZE.a.png = 9 9\n",
			 {{"a.png", {9, 9}}, {"ui/b.png", {4, 4}}, {"ui/fx/c.png", {5, 5}}}, "a.png 1 1\nui/ 2 3\nui/fx/ 5 5\n"}),
	[](const testing::TestParamInfo<sizecase> &i) { return i.param.name; });

// make -k under a file-size limit: the large sheets' sprites fail and the
// batches go on; an old sprite whose new one failed stays as it was. The
// next make rewrites exactly the sprites that failed.
TEST_F(TilewrightMk, FailedSpritesKeepTheOldAndTheNextMakeWritesOnlyThem)
{
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 32 32\n", TILEWRIGHT_MK, goals));
	sheets({
		{"hero.png", {32, 32, mixedbytes(90, 1)}},       {"slime.png", {32, 32, mixedbytes(700, 2)}},
		{"ui/icons.png", {32, 32, mixedbytes(300, 3)}},  {"ui/tiles.png", {32, 32, mixedbytes(5000, 4)}},
		{"ui/fx/empty.png", {32, 32, ""}},               {"door.png", {32, 32, mixedbytes(64, 5)}},
	});
	EXPECT_EQ(build({"-s", tool}), names{});
	std::string oldhero = *dir.read("build/sprites/hero.png.spr"), oldtiles = *dir.read("build/sprites/ui/tiles.png.spr");
	change("hero.png", mixedbytes(9000, 6));
	change("ui/tiles.png", mixedbytes(5001, 7));
	std::map<std::string, fileidentity> kept = identities();

	childoptions limited = opts;
	limited.fsizelimit = 2000;
	outcome r = runchild(make, {"-s", "-k", "-j4", tool}, limited);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(count(r.err, "tilewright-batch: "), 2u) << r.err;
	EXPECT_EQ(count(r.err, "'build/sprites/hero.png.spr'"), 1u) << r.err;
	EXPECT_EQ(count(r.err, "'build/sprites/ui/tiles.png.spr'"), 1u) << r.err;
	EXPECT_EQ(dir.read("build/sprites/hero.png.spr"), oldhero) << "the old sprite was not kept";
	EXPECT_EQ(dir.read("build/sprites/ui/tiles.png.spr"), oldtiles) << "the old sprite was not kept";
	EXPECT_EQ(rewritten(kept), names{});
	EXPECT_EQ(strays(dir), names{});

	EXPECT_EQ(build({"-s", tool}), names{});
	expectsprites();
	EXPECT_EQ(rewritten(kept), (names{"hero.png", "ui/tiles.png"}));
}

// The include adds its two targets and its variable, and nothing more: the
// game's default goal, built-in rules and failed targets stay as they were,
// and there is no all or clean unless the game has one.
TEST_F(TilewrightMk, LeavesTheGamesMakefileAlone)
{
	put(dir, "art/slime.png", "slime");
	dir.write("tool.sh", "echo built\n");
	const std::string game = "game:\n\t@echo the game\n"
				 "partial:\n\tprintf half > $@; false\n"
				 "sprites.txt: tilewright-sprites\n\t@echo $(TILEWRIGHT_SPRITE_FILES) > $@\n"
				 "game.pak: $(TILEWRIGHT_SPRITE_FILES)\n\t@cat $^ > $@\n";
	const std::string variables = where + "TILEWRIGHT_FRAME_SIZE = 32 32\n";
	for (bool includefirst : {true, false}) {
		SCOPED_TRACE(includefirst ? "include before the game's rules" : "include after them");
		dir.write("Makefile", includefirst ? gamemakefile(variables, TILEWRIGHT_MK, game)
						   : variables + game + "include " TILEWRIGHT_MK "\n");
		outcome r = run({tool});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "the game\n");
		EXPECT_EQ(r.err, "");

		for (const char *goal : {"all", "clean"}) {
			r = run({tool, goal});
			EXPECT_EQ(r.status, 2);
			EXPECT_NE(r.err.find(std::string("No rule to make target '") + goal + "'"), std::string::npos) << r.err;
		}
		r = run({tool, "tool"}); // make's built-in rule for a shell script
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(dir.read("tool"), "echo built\n");
		r = run({tool, "partial"});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(dir.read("partial"), "half") << "the include made make delete the game's failed targets";

		r = run({tool, "sprites.txt"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(dir.read("sprites.txt"), "build/sprites/slime.png.spr\n");
		EXPECT_EQ(dir.read("build/sprites/slime.png.spr"), sprite(32, 32, "slime"));
		// A rule of the game's on the sprites, read after the include, runs
		// once, not at every make, which runs the tree and says nothing.
		if (includefirst) {
			r = run({tool, "game.pak"});
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(dir.read("game.pak"), sprite(32, 32, "slime"));
			fileidentity pak = identity(dir / "game.pak");
			r = run({tool, "game.pak"});
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(identity(dir / "game.pak") == pak) << "game.pak was made again";
			ASSERT_EQ(unlink((dir / "game.pak").c_str()), 0);
		}
		for (const char *f : {"tool", "partial", "sprites.txt"})
			ASSERT_EQ(unlink((dir / f).c_str()), 0);
		EXPECT_EQ(run({tool, "tilewright-clean"}).status, 0);
		EXPECT_EQ(built(dir), names{});
	}
}

// A rule of the game's on the sprites sees every sprite that a batch wrote,
// whatever made the batch run, and runs once for it.
TEST_F(TilewrightMk, RulesOnTheSpritesSeeEveryRewrite)
{
	std::string makefile = gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 32 32\nTILEWRIGHT_FRAME_SIZE.ui/ = 16 16\n",
					    installinto(dir), "game.pak: $(TILEWRIGHT_SPRITE_FILES)\n\t@cat $^ > $@\n");
	dir.write("Makefile", makefile);
	sheets({{"a.png", {32, 32, "a"}}, {"ui/b.png", {16, 16, "b"}}, {"ui/c.png", {16, 16, "c"}}});
	auto pak = [&] {
		std::string all;
		for (auto &[name, s] : this->all)
			all += sprite(s.width, s.height, s.bytes);
		return all;
	};
	const std::vector<std::pair<const char *, std::function<void()>>> changes = {
		{"nothing yet", [] {}},
		{"a sheet", [&] { change("ui/c.png", "new c"); }},
		{"a folder's size",
		 [&] {
			 dir.write("Makefile", replaceall(makefile, "ui/ = 16 16", "ui/ = 8 16"));
			 all["ui/b.png"].width = all["ui/c.png"].width = 8;
		 }},
		{"a removed sprite", [&] { ASSERT_EQ(unlink(spritepath("a.png").c_str()), 0); }},
		{"the program", [&] { touchnewer(dir / "prefix/bin/tilewright-batch", outputs()); }},
	};
	for (auto &[what, make] : changes) {
		SCOPED_TRACE(what);
		make();
		outcome r = run({"-j4", "game.pak"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(dir.read("game.pak"), pak());
		fileidentity was = identity(dir / "game.pak");
		r = run({"-j4", "game.pak"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(identity(dir / "game.pak") == was) << "game.pak was made again";
	}
}

// Sprites that the game's rules name without TILEWRIGHT_SPRITE_FILES: one
// that only a pattern rule of the game's leads to is written and kept, not
// removed as make's intermediate file; one that no sheet makes is an error,
// whether or not a file of that name lies under the sheets' folder.
TEST_F(TilewrightMk, SpritesNamedByTheGamesOwnPatternRules)
{
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 4 4\n", TILEWRIGHT_MK,
					   goals + "packed/%.txt: build/sprites/%.spr\n\t@mkdir -p $(@D) && cp $< $@\n"));
	sheets({{"a.png", {4, 4, "a"}}, {"ui/b.png", {4, 4, "b"}}});
	put(dir, "art/notes.txt", "not a sheet");
	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE(round == 0 ? "no sprite yet" : "the sprite removed");
		outcome r = run({"-j4", tool, "packed/ui/b.png.txt"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(dir.read("packed/ui/b.png.txt") == sprite(4, 4, "b"));
		expectsprites();
		ASSERT_EQ(unlink(spritepath("ui/b.png").c_str()), 0);
		ASSERT_EQ(unlink((dir / "packed/ui/b.png.txt").c_str()), 0);
	}

	for (auto name : {"notes.txt", "ui/nothing.png"}) {
		SCOPED_TRACE(name);
		std::string sprite = "build/sprites/" + std::string(name) + ".spr";
		outcome r = run({"-j4", tool, sprite});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("*** tilewright.mk: no sheet under art makes " + sprite + ".  Stop."), std::string::npos)
			<< r.err;
		EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
		EXPECT_FALSE(dir.read(sprite));
		r = run({"-j4", tool, "packed/" + std::string(name) + ".txt"});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("*** tilewright.mk: no sheet under art makes " + sprite + ".  Stop."), std::string::npos)
			<< r.err;
	}
	expectsprites();
}

// A game whose own Makefile makes the program: every run waits for it, and
// a recipe that reads TILEWRIGHT_SPRITE_FILES gets the list from it. A rule
// that names the list needs the program before make reads the rule: a make
// that finds it missing makes it, and then stops asking for a second make,
// which makes the rest.
TEST_F(TilewrightMk, WaitsForTheProgramWhenTheGameMakesIt)
{
	const std::string makefile =
		gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 4 4\nTILEWRIGHT_BATCH = bin/tilewright-batch\n", TILEWRIGHT_MK,
			     goals + "bin/tilewright-batch:\n\t@sleep 0.2 && mkdir -p bin && cp " TILEWRIGHT_BATCH " $@\n"
				     "list: tilewright-sprites\n\t@echo $(TILEWRIGHT_SPRITE_FILES)\n");
	dir.write("Makefile", makefile);
	sheets({{"a.png", {4, 4, "a"}}, {"ui/b.png", {4, 4, "b"}}, {"units/c.png", {4, 4, "c"}}});
	EXPECT_EQ(build({"list"}), (names{"  SPRITE  build/sprites/", "  SPRITE  build/sprites/ui/", "  SPRITE  build/sprites/units/",
				       "build/sprites/a.png.spr build/sprites/ui/b.png.spr build/sprites/units/c.png.spr"}));
	expectsprites();
	EXPECT_EQ(build(), names{});

	dir.write("Makefile", readfile(dir / "Makefile") + "game.pak: $(TILEWRIGHT_SPRITE_FILES)\n\t@cat $^ > $@\n");
	ASSERT_EQ(unlink((dir / "bin/tilewright-batch").c_str()), 0);
	outcome r = run({"game.pak"});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("*** tilewright.mk: a makefile read TILEWRIGHT_SPRITE_FILES before bin/tilewright-batch was "
			     "made, which lists them: run make again.  Stop."),
		  std::string::npos)
		<< r.err;
	EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
	EXPECT_TRUE(dir.read("bin/tilewright-batch"));
	EXPECT_FALSE(dir.read("game.pak"));
	build({"game.pak"});
	EXPECT_EQ(dir.read("game.pak"), sprite(4, 4, "a") + sprite(4, 4, "b") + sprite(4, 4, "c"));
	expectsprites();
}

// The programs that a make starts, make itself too, in sorted order, from
// strace's one trace per process.
names started(const tempdir &dir, const std::vector<std::string> &args)
{
	tempdir traces;
	childoptions opts;
	opts.cwd = dir.path();
	// A sanitizer's leak check at exit cannot run under a tracer.
	std::vector<std::string> all = {"-ff", "-qq", "-e", "trace=execve", "-e", "signal=none", "-o", traces / "t",
					"-E", "ASAN_OPTIONS=detect_leaks=0", make};
	all.insert(all.end(), args.begin(), args.end());
	outcome r = runchild(strace, all, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	names programs;
	for (auto &name : traces.list()) {
		std::string trace = readfile(traces / name);
		for (size_t at = trace.find("execve(\""); at != std::string::npos; at = trace.find("execve(\"", at + 1)) {
			size_t end = trace.find('"', at + 8), eol = trace.find('\n', at);
			if (eol == std::string::npos || trace.compare(eol - 4, 4, " = 0") != 0)
				continue; // a failed look-up along PATH
			std::string path = trace.substr(at + 8, end - at - 8);
			programs.push_back(path.substr(path.rfind('/') + 1));
		}
	}
	return sorted(programs);
}

// Every make that needs the sprites starts one process for them, the run,
// and no shell: with nothing to do, after each kind of change, and under
// make -n. A game that reads TILEWRIGHT_SPRITE_FILES has it listed by one
// run more, whatever its goals.
TEST_F(TilewrightMk, StartsOneRunAndNoShell)
{
	if (strace.empty())
		GTEST_SKIP() << "strace is not installed: apt-get install strace";
	std::string makefile = gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 32 32\n", TILEWRIGHT_MK,
					    goals + "hello: ;\n");
	dir.write("Makefile", makefile);
	for (int i = 0; i < 40; ++i)
		all["set" + std::to_string(i % 4) + "/sheet" + std::to_string(i) + ".png"] = {32, 32, std::to_string(i)};
	sheets(all);
	EXPECT_EQ(build({tool}).size(), 4u);
	const std::vector<std::string> args = {"-j4", tool};
	auto one = started(dir, args);
	if (one.empty())
		GTEST_SKIP() << "strace cannot trace here";
	const names therun = {"make", "tilewright-batch"};
	EXPECT_EQ(one, therun);

	change("set1/sheet5.png", "five");
	EXPECT_EQ(started(dir, args), therun);
	ASSERT_EQ(unlink(spritepath("set2/sheet6.png").c_str()), 0);
	EXPECT_EQ(started(dir, args), therun);
	dir.write("Makefile", replaceall(makefile, "32 32\n", "32 32\nTILEWRIGHT_FRAME_SIZE.set3/ = 8 8\n"));
	for (auto &[name, s] : all)
		if (name.rfind("set3/", 0) == 0)
			s.width = s.height = 8;
	EXPECT_EQ(started(dir, args), therun);
	expectsprites();
	EXPECT_EQ(started(dir, {"-n", tool}), therun);
	EXPECT_EQ(started(dir, {tool, "hello"}), names{"make"});

	dir.write("Makefile", readfile(dir / "Makefile") + "game.pak: $(TILEWRIGHT_SPRITE_FILES)\n\t@cat $^ > $@\n");
	EXPECT_EQ(started(dir, {tool, "game.pak"}), (names{"cat", "make", "sh", "tilewright-batch", "tilewright-batch"}));
	EXPECT_EQ(started(dir, {tool, "game.pak"}), (names{"make", "tilewright-batch", "tilewright-batch"}));
	EXPECT_EQ(started(dir, {tool, "hello"}), (names{"make", "tilewright-batch"}));
	expectsprites();
}

// Ctrl-C in the middle of a build: make and the batches it ran end, every
// sprite there is whole and no hidden file is left; the next make finishes
// the build and leaves what was done alone.
TEST_F(TilewrightMk, AnInterruptedBuildLeavesWholeSpritesAndTheNextFinishesIt)
{
	if (setsid.empty())
		GTEST_SKIP() << "setsid is not installed";
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 32 32\n", TILEWRIGHT_MK, goals));
	for (int i = 0; i < 12; ++i)
		all["set" + std::to_string(i % 3) + "/sheet" + std::to_string(i) + ".png"] = {32, 32, mixedbytes(100 + i, i)};
	sheets(all);
	// A sheet that is a FIFO holds its batch in the middle of its sprite.
	ASSERT_EQ(mkfifo((dir / "art/set0/slow.png").c_str(), 0644), 0);
	int writer = open((dir / "art/set0/slow.png").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	ASSERT_EQ(write(writer, "half", 4), 4);

	// make in a session of its own, as a terminal runs it: the signal goes to
	// its whole process group.
	child building(setsid, {make, "-j4", tool}, opts);
	EXPECT_TRUE(eventually([&] { return !pendingsprite(dir / "build/sprites/set0", "slow.png.spr").empty(); }));
	EXPECT_TRUE(eventually([&] {
		for (int i : {2, 5, 8, 11})
			if (!dir.read("build/sprites/set2/sheet" + std::to_string(i) + ".png.spr"))
				return false;
		return true;
	}));
	ASSERT_EQ(kill(-building.pid(), SIGINT), 0);
	outcome r = building.finish();
	close(writer);
	EXPECT_NE(r.status, 0) << r.out << r.err;
	EXPECT_EQ(strays(dir), names{});
	EXPECT_FALSE(dir.read("build/sprites/set0/slow.png.spr"));
	std::map<std::string, fileidentity> done;
	for (auto &[name, s] : all)
		if (auto got = dir.read("build/sprites/" + name + ".spr")) {
			EXPECT_TRUE(got == sprite(s.width, s.height, s.bytes)) << name;
			done[name] = identity(spritepath(name));
		}
	EXPECT_GE(done.size(), 4u) << "set2's sprites";

	ASSERT_EQ(unlink((dir / "art/set0/slow.png").c_str()), 0);
	all["set0/slow.png"] = {32, 32, "slow"};
	put(dir, "art/set0/slow.png", "slow");
	build({tool});
	expectsprites();
	EXPECT_EQ(strays(dir), names{});
	for (auto &[name, was] : done) {
		fileidentity now = identity(spritepath(name));
		EXPECT_TRUE(now == was) << name << " was written again";
	}
}

// Where a make that stops says why: tilewright.mk itself, as it reads the
// Makefile; the run, whose one line make follows with its own that the
// recipe failed; or the listing of TILEWRIGHT_SPRITE_FILES, whose line make
// follows with tilewright.mk's.
enum class saidby { include, run, listing };

struct stopcase {
	const char *name;
	std::vector<std::pair<std::string, std::string>> files; // besides art/a.png and art/ui/b.png
	std::string variables;                                    // the Makefile's lines before the include
	std::string message;                                      // after "tilewright.mk: " or "tilewright-batch: "
	saidby by = saidby::run;
	int status = 1; // the run's, for make's "Error N"
};

void PrintTo(const stopcase &c, std::ostream *os) { *os << c.name; }

class TilewrightMkStops : public testing::TestWithParam<stopcase> {};

// A setting that the include or the run refuses, or a name that make cannot
// carry in a rule once the game reads TILEWRIGHT_SPRITE_FILES, stops make
// before any file is written, on one line that says why, and make's own
// line about the recipe or the listing when it is the run's.
TEST_P(TilewrightMkStops, BeforeAnythingIsWrittenAndSaysWhy)
{
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	const stopcase &c = GetParam();
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/ui/b.png", "b");
	for (auto &[name, bytes] : c.files)
		put(dir, name, bytes);
	dir.write("Makefile", gamemakefile(c.variables, TILEWRIGHT_MK,
					   goals + (c.by == saidby::listing ? "game.pak: $(TILEWRIGHT_SPRITE_FILES)\n\tcat $^ > $@\n" : "")));
	auto before = dir.list();
	childoptions opts;
	opts.cwd = dir.path();

	outcome r = runchild(make, {tool}, opts);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.list(), before);
	EXPECT_EQ(count(r.err, "\n"), c.by == saidby::include ? 1u : 2u) << r.err;
	switch (c.by) {
	case saidby::include:
		EXPECT_NE(r.err.find("*** tilewright.mk: " + c.message + ".  Stop.\n"), std::string::npos) << r.err;
		break;
	case saidby::run:
		EXPECT_EQ(r.err.rfind("tilewright-batch: " + c.message + "\nmake: *** [" TILEWRIGHT_MK ":", 0), 0u) << r.err;
		EXPECT_NE(r.err.find(": tilewright-sprites] Error " + std::to_string(c.status) + "\n"), std::string::npos)
			<< r.err;
		break;
	case saidby::listing:
		EXPECT_EQ(r.err.rfind("tilewright-batch: " + c.message + "\n", 0), 0u) << r.err;
		EXPECT_NE(r.err.find("*** tilewright.mk: " TILEWRIGHT_BATCH
				     " could not list the sprites for TILEWRIGHT_SPRITE_FILES.  Stop.\n"),
			  std::string::npos)
			<< r.err;
		break;
	}
}

const std::string one = where + "TILEWRIGHT_FRAME_SIZE = 1 1\n";
const std::string sizesfile = "TILEWRIGHT_FRAME_SIZES_FILE = art/frame-sizes\n";

INSTANTIATE_TEST_SUITE_P(
	Cases, TilewrightMkStops,
	testing::Values(
		stopcase{"NoSheetsVariable", {}, "TILEWRIGHT_SPRITES = b\nTILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "set TILEWRIGHT_SHEETS to the folder of the sheets before the include", saidby::include},
		stopcase{"NoSpritesVariable", {}, "TILEWRIGHT_SHEETS = art\nTILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "set TILEWRIGHT_SPRITES to the folder for the sprites before the include", saidby::include},
		stopcase{"BlankInAVariable", {}, one + "TILEWRIGHT_STATE = my state\n",
			 "make cannot handle the blank in TILEWRIGHT_STATE = my state", saidby::include},
		stopcase{"NoFrameSize", {}, where + "TILEWRIGHT_FRAME_SIZE.ui/ = 1 1\n",
			 "the sheet 'art/a.png' has no frame size: give -s, or a size of its own or of a folder it is in "
			 "(--sizes, --size-of)"},
		stopcase{"FrameSizeOneNumber", {}, where + "TILEWRIGHT_FRAME_SIZE = 32\n", "-s 32: size '32' is not WIDTHxHEIGHT"},
		stopcase{"FrameSizeNotDigits", {}, where + "TILEWRIGHT_FRAME_SIZE = 1 x\n", "-s 1xx: frame height 'x' is not a number"},
		stopcase{"FolderSizeNotDigits", {}, one + "TILEWRIGHT_FRAME_SIZE.ui/ = 1 x\n", 
			 "--size-of=art/ui/=1xx: frame height 'x' is not a number"},
		stopcase{"SizeOfNoSheet", {}, one + "TILEWRIGHT_FRAME_SIZE.ui/c.png = 1 1\n", 
			 "--size-of=art/ui/c.png=1x1: 'art/ui/c.png' names no sheet under art"},
		stopcase{"FolderSizeWithoutItsSlash", {}, one + "TILEWRIGHT_FRAME_SIZE.ui = 1 1\n",
			 "--size-of=art/ui=1x1: 'art/ui' names no sheet under art, a folder without the slash that makes a "
			 "folder's entry: art/ui/"},
		stopcase{"SizesFileWidthNotANumber", {{"art/frame-sizes", "# sizes\n\nui/ x 1\n"}}, one + sizesfile,
			 "art/frame-sizes:3: frame width 'x' is not a number"},
		stopcase{"NoSizesFile", {}, one + sizesfile, "cannot open 'art/frame-sizes': No such file or directory",
			 saidby::run, 2},
		stopcase{"NoSheetsFolder", {}, "TILEWRIGHT_SHEETS = nowhere\nTILEWRIGHT_SPRITES = b\nTILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "cannot open 'nowhere': No such file or directory", saidby::run, 2},
		stopcase{"StateInsideTheSprites", {}, one + "TILEWRIGHT_STATE = build/sprites/state\n",
			 "the records folder 'build/sprites/state' is inside 'build/sprites', which holds sprites only (a hidden "
			 "folder right in it may hold them)"},
		stopcase{"BlankInASheetOfTheList", {{"art/ui/my hero.png", ""}}, one,
			 "make cannot handle a blank in a sheet's name: 'art/ui/my hero.png'", saidby::listing},
		stopcase{"ColonInAFolderOfTheList", {{"art/a:b/c.png", ""}}, one,
			 "make cannot handle the ':' in the folder 'art/a:b'", saidby::listing},
		stopcase{"ArchiveMemberInTheList", {{"art/ui/a(b)", ""}}, one + "TILEWRIGHT_PATTERN = *.png *[)]\n",
			 "make cannot handle a sheet's name that ends in ')' after a '(': 'art/ui/a(b)'", saidby::listing}),
	[](const testing::TestParamInfo<stopcase> &i) { return i.param.name; });

struct findcase {
	const char *name;
	names files;           // under art/, each holding its own name
	std::string variables; // besides where's and a frame size
	names sprites;         // every file the sprites' folder must hold
};

void PrintTo(const findcase &c, std::ostream *os) { *os << c.name; }

class TilewrightMkFinds : public testing::TestWithParam<findcase> {};

// TILEWRIGHT_PATTERN's globs and TILEWRIGHT_STATE reach the run: the
// sprites' folder holds exactly the sheets' sprites, wherever the records
// are, a second make writes nothing, and the clean leaves the game as it
// was. Which files are sheets is the run's own rule (tree_test's Finds).
TEST_P(TilewrightMkFinds, ExactlyTheSheets)
{
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	const findcase &c = GetParam();
	tempdir dir;
	for (auto &name : c.files)
		put(dir, "art/" + name, name);
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 2 3\n" + c.variables, TILEWRIGHT_MK, goals));
	const auto game = dir.list();
	childoptions opts;
	opts.cwd = dir.path();

	outcome r = runchild(make, {"-j4", "-s", tool}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	names want = {"build/sprites/"};
	for (auto &name : c.sprites) {
		for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
			want.push_back("build/sprites/" + name.substr(0, at + 1));
		want.push_back("build/sprites/" + name + ".spr");
		EXPECT_TRUE(dir.read("build/sprites/" + name + ".spr") == sprite(2, 3, name)) << name;
	}
	want = sorted(want);
	want.erase(std::unique(want.begin(), want.end()), want.end());
	EXPECT_EQ(spritesfolder(dir), want);
	auto sprites = dir.list();
	r = runchild(make, {"-j4", tool}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "") << r.err;
	EXPECT_EQ(dir.list(), sprites);
	r = runchild(make, {"-s", tool, "clean"}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(dir.list(), game);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, TilewrightMkFinds,
	testing::Values(
		findcase{"SeveralGlobs", {"a.png", "B.PNG", "c.txt", "ui/d.PNG", "ui/e.png"}, "TILEWRIGHT_PATTERN = *.png *.PNG\n",
			 {"B.PNG", "a.png", "ui/d.PNG", "ui/e.png"}},
		findcase{"AStateFolderOfItsOwn", {"a.png", "ui/b.png"}, "TILEWRIGHT_STATE = records/sprites\n", {"a.png", "ui/b.png"}},
		findcase{"AStateFolderInsideTheSheets", {"a.png", "ui/b.png"}, "TILEWRIGHT_STATE = art/records\n",
			 {"a.png", "ui/b.png"}}),
	[](const testing::TestParamInfo<findcase> &i) { return i.param.name; });

// The include removes its own files and the programs' exact hidden names,
// and nothing else of the sprites' folder: a user's hidden files there stay,
// when the last sheet of their folder goes and at the clean.
TEST_F(TilewrightMk, RemovesOnlyWhatItMade)
{
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 4 4\n", TILEWRIGHT_MK, goals));
	sheets({{"a.png", {4, 4, "a"}}, {"fx/spark.png", {4, 4, "s"}}});
	build({tool});
	const names mine = {"build/sprites/.README.tilewright-x", "build/sprites/.notes.tilewright-deadbeeg",
			    "build/sprites/fx/.notes.tilewright-keep", "build/sprites/fx/.spark.png.spr.tilewright-0123abcd0"};
	for (auto &f : mine)
		put(dir, f, "the user's");
	put(dir, "build/sprites/fx/.spark.png.spr.tilewright-0123abcd", "a killed run's");

	ASSERT_EQ(unlink((dir / "art/fx/spark.png").c_str()), 0);
	all.erase("fx/spark.png");
	build({tool});
	expectsprites();
	names want = {"build/sprites/", "build/sprites/a.png.spr", "build/sprites/fx/"};
	want.insert(want.end(), mine.begin(), mine.end());
	EXPECT_EQ(spritesfolder(dir), sorted(want));

	build({tool, "clean"});
	want = {"build/", "build/sprites/", "build/sprites/fx/"};
	want.insert(want.end(), mine.begin(), mine.end());
	EXPECT_EQ(built(dir), sorted(want));
}

struct quietcase {
	const char *name;
	std::string before, after; // the game's lines before and after the include
	std::vector<std::string> args;
	int status;
};

void PrintTo(const quietcase &c, std::ostream *os) { *os << c.name; }

class TilewrightMkQuiet : public testing::TestWithParam<quietcase> {};

// A make whose goals need no sprite writes nothing at all, nor does one
// that lists TILEWRIGHT_SPRITE_FILES for the game's rules; neither do make
// -n, -q and -t, on a tree never built and on one built since; and the
// game's own goal still runs.
TEST_P(TilewrightMkQuiet, WhenTheGoalsNeedNoSprite)
{
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	const quietcase &c = GetParam();
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/ui/b.png", "b");
	dir.write("Makefile", where + "TILEWRIGHT_FRAME_SIZE = 1 1\n" + c.before + "include " TILEWRIGHT_MK "\n" + c.after);
	childoptions opts;
	opts.cwd = dir.path();
	std::vector<std::string> args = {tool};
	args.insert(args.end(), c.args.begin(), c.args.end());
	for (bool built : {false, true}) {
		SCOPED_TRACE(built ? "after a build" : "before any build");
		if (built) {
			outcome r = runchild(make, {tool, "-s", "tilewright-sprites"}, opts);
			ASSERT_EQ(r.status, 0) << r.err;
			ASSERT_EQ(unlink((dir / "build/sprites/ui/b.png.spr").c_str()), 0);
		}
		auto before = dir.list();
		std::map<std::string, timespec> times;
		for (auto &f : before)
			times[f] = mtime(dir / f);
		outcome r = runchild(make, args, opts);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(dir.list(), before);
		for (auto &[f, t] : times)
			EXPECT_TRUE(same(mtime(dir / f), t)) << f << " changed";
	}
}

const std::string hello = "hello:\n\t@echo hello\n";
const std::string pak = "game.pak: $(TILEWRIGHT_SPRITE_FILES)\n\tcat $^ > $@\n";

INSTANTIATE_TEST_SUITE_P(
	Cases, TilewrightMkQuiet,
	testing::Values(quietcase{"AGoalOfTheGames", "", goals + hello, {"hello"}, 0},
			quietcase{"TheDefaultGoalBeforeTheInclude", hello, goals, {}, 0},
			quietcase{"TheDefaultGoalAfterTheInclude", "", hello + goals, {}, 0},
			quietcase{"AGoalOfTheGamesBesideTheList", "", goals + hello + pak, {"hello"}, 0},
			quietcase{"MakeN", "", goals, {"-n", "all"}, 0}, quietcase{"MakeQ", "", goals, {"-q", "all"}, 1},
			quietcase{"MakeT", "", goals, {"-t", "tilewright-sprites"}, 0},
			quietcase{"MakeNForTheList", "", goals + pak, {"-n", "game.pak"}, 0},
			quietcase{"MakeQForTheList", "", goals + pak, {"-q", "game.pak"}, 1},
			quietcase{"MakeTForTheList", "", goals + pak, {"-t", "build/sprites/a.png.spr", "build/sprites/ui/b.png.spr"}, 0},
			quietcase{"MakeNClean", "", goals, {"-n", "clean"}, 0}),
	[](const testing::TestParamInfo<quietcase> &i) { return i.param.name; });

// The processes started under this test whose name is comm.
std::vector<pid_t> running(const std::string &comm)
{
	std::vector<pid_t> found;
	for (pid_t pid : descendants())
		if (readifthere("/proc/" + std::to_string(pid) + "/comm") == comm + "\n")
			found.push_back(pid);
	return found;
}

struct haltcase {
	const char *name;
	int signal;        // sent to make's whole process group, or to the run alone
	bool group;        // which of the two
	std::string state; // TILEWRIGHT_STATE, or "" for the default
};

void PrintTo(const haltcase &c, std::ostream *os) { *os << c.name; }

class TilewrightMkCleanAfterAStop : public testing::TestWithParam<haltcase> {};

// make clean after a first build that stopped part-way leaves the game's
// folder as it was, build/ included, with the records in their default
// place and in a TILEWRIGHT_STATE of their own: a Ctrl-C to make and its
// run, and a SIGKILL of the run alone, while the run is held in the middle
// of a sprite, once it has made its folders and records. That a stop at any
// other instant of a run leaves records from which --clean removes what it
// made is the run's own rule, tested against the program in tree_test.
TEST_P(TilewrightMkCleanAfterAStop, LeavesTheGamesFolderAsItWas)
{
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	const haltcase &c = GetParam();
	if (c.group && setsid.empty())
		GTEST_SKIP() << "setsid is not installed";
	tempdir dir;
	put(dir, "art/a.png", "a");
	put(dir, "art/ui/b.png", "b");
	ASSERT_EQ(mkfifo((dir / "art/ui/slow.png").c_str(), 0644), 0);
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 4 4\n" +
						   (c.state.empty() ? "" : "TILEWRIGHT_STATE = " + c.state + "\n"),
					   TILEWRIGHT_MK, goals));
	const auto game = dir.list();
	childoptions opts;
	opts.cwd = dir.path();

	int writer = open((dir / "art/ui/slow.png").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	ASSERT_EQ(write(writer, "half", 4), 4);
	std::vector<std::string> args = {make, "-s", "-j4", tool};
	child building(c.group ? setsid : make, c.group ? args : std::vector<std::string>(args.begin() + 1, args.end()), opts);
	EXPECT_TRUE(eventually([&] { return !pendingsprite(dir / "build/sprites/ui", "slow.png.spr").empty(); }))
		<< "the run never held the FIFO's sprite";
	if (c.group) {
		ASSERT_EQ(kill(-building.pid(), c.signal), 0);
	} else {
		auto runs = running("tilewright-batc");
		ASSERT_EQ(runs.size(), 1u);
		ASSERT_EQ(kill(runs[0], c.signal), 0);
	}
	outcome r = building.finish();
	close(writer);
	EXPECT_NE(r.status, 0) << r.out << r.err;
	EXPECT_NE(dir.list(), game) << "the build stopped before it wrote anything";

	r = runchild(make, {"-s", tool, "clean"}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.list(), game);
}

INSTANTIATE_TEST_SUITE_P(Cases, TilewrightMkCleanAfterAStop,
			 testing::Values(haltcase{"CtrlC", SIGINT, true, ""}, haltcase{"RunKilled", SIGKILL, false, ""},
					 haltcase{"CtrlCStateOfItsOwn", SIGINT, true, "records/sprites"},
					 haltcase{"RunKilledStateOfItsOwn", SIGKILL, false, "records/sprites"}),
			 [](const testing::TestParamInfo<haltcase> &i) { return i.param.name; });

// Two first builds at once, as two terminals start them: both succeed, and
// each round's clean leaves the game's folder as it was.
TEST_F(TilewrightMk, TwoFirstBuildsAtOnceBothSucceed)
{
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 4 4\n", TILEWRIGHT_MK, goals));
	sheets({{"a.png", {4, 4, "a"}}, {"ui/b.png", {4, 4, "b"}}, {"ui/fx/c.png", {4, 4, "c"}}});
	const auto game = dir.list();
	for (int round = 0; round < 5; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		child first(make, {"-s", tool}, opts), second(make, {"-s", tool}, opts);
		for (outcome r : {first.finish(), second.finish()}) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.err, "");
		}
		expectsprites();
		EXPECT_EQ(run({"-s", tool, "clean"}).status, 0);
		EXPECT_EQ(dir.list(), game);
	}
}

// Editing the frame-size file rewrites exactly the sprites whose size
// changed.
TEST_F(TilewrightMk, EditingTheSizesFileRewritesExactlyTheSpritesItChanges)
{
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 1 1\nTILEWRIGHT_FRAME_SIZES_FILE = art/frame-sizes\n",
					   installinto(dir), goals));
	sheets({{"a.png", {1, 1, "a"}}, {"b.png", {2, 2, "b"}}, {"ui/c.png", {3, 3, "c"}}, {"ui/d.png", {3, 3, "d"}}});
	dir.write("art/frame-sizes", "b.png 2 2\nui/ 3 3\n");
	build();
	expectsprites();
	struct edit {
		const char *what;
		std::string text;
		names changed;
		std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> sizes; // the new sizes
	};
	const std::vector<edit> edits = {
		{"a folder's size, and one sheet's the same as before",
		 "b.png 2 2\nui/ 3 4\nui/d.png 3 3\n",
		 {"ui/c.png"},
		 {{"ui/c.png", {3, 4}}}},
		{"a new line", "a.png 5 5\nb.png 2 2\nui/ 3 4\nui/d.png 3 3\n", {"a.png"}, {{"a.png", {5, 5}}}},
		{"a comment and the lines in another order", "# sizes\nui/d.png 3 3\nui/ 3 4\nb.png 2 2\na.png 5 5\n", {}, {}},
		{"a line removed", "a.png 5 5\nui/ 3 4\nui/d.png 3 3\n", {"b.png"}, {{"b.png", {1, 1}}}},
	};
	for (auto &[what, text, changed, sizes] : edits) {
		SCOPED_TRACE(what);
		auto then = identities();
		dir.write("art/frame-sizes", text);
		for (auto &[name, size] : sizes)
			std::tie(all[name].width, all[name].height) = size;
		build();
		EXPECT_EQ(rewritten(then), changed);
		expectsprites();
	}
}

// TILEWRIGHT_BATCH_FLAGS goes to every batch: -v prints a line per sprite.
TEST_F(TilewrightMk, PassesTheBatchFlags)
{
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 4 4\n", TILEWRIGHT_MK, goals));
	sheets({{"a.png", {4, 4, "a"}}, {"ui/b.png", {4, 4, "b"}}});
	EXPECT_EQ(build({tool, "-s", "TILEWRIGHT_BATCH_FLAGS=-v -j1"}),
		  (names{"'art/a.png' -> 'build/sprites/a.png.spr'", "'art/ui/b.png' -> 'build/sprites/ui/b.png.spr'"}));
	expectsprites();
}

struct oldcase {
	const char *name;
	names records; // what build/sprites/.tilewright holds besides version 1.3's records
	bool removed;  // whether the folder goes
};

void PrintTo(const oldcase &c, std::ostream *os) { *os << c.name; }

class TilewrightMkFrom13 : public testing::TestWithParam<oldcase> {};

// A tree that version 1.3 of the include built: the first make's run takes
// over its records' folder in the sprites' folder, if it holds nothing but
// them; its sprites are kept as they are, those of sheets that went are
// removed, and the clean removes the parents it made. A folder that holds a
// file of the user's too stays, with the sprites it names; the run, which
// then has no record of what wrote them, writes every sprite once.
TEST_P(TilewrightMkFrom13, TheOldRecordsGo)
{
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	const oldcase &c = GetParam();
	tempdir dir;
	put(dir, "art/a.png", "a");
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 4 4\n", TILEWRIGHT_MK, goals));
	put(dir, "build/sprites/a.png.spr", sprite(4, 4, "a"));
	put(dir, "build/sprites/gone.png.spr", sprite(4, 4, "g"));
	put(dir, "build/sprites/.tilewright/@.sheets", "4 4 art/a.png build/sprites/a.png.spr\n4 4 art/gone.png build/sprites/gone.png.spr\n");
	put(dir, "build/sprites/.tilewright/@.key", "4 4 art/a.png art/gone.png\n");
	put(dir, "build/sprites/.tilewright/@.done", "");
	put(dir, "build/sprites/.tilewright/parents", "build\n");
	for (auto &f : c.records)
		put(dir, "build/sprites/.tilewright/" + f, "");
	touchnewer(dir / "build/sprites/a.png.spr", {dir / "art/a.png"});
	fileidentity kept = identity(dir / "build/sprites/a.png.spr");
	childoptions opts;
	opts.cwd = dir.path();

	outcome r = runchild(make, {"-s", tool}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	fileidentity now = identity(dir / "build/sprites/a.png.spr");
	EXPECT_EQ(now == kept, c.removed) << (c.removed ? "the sprite was written again" : "the sprite was kept");
	names want = {"build/sprites/", "build/sprites/a.png.spr"};
	if (!c.removed) {
		want.push_back("build/sprites/.tilewright/");
		for (auto f : {"@.done", "@.key", "@.sheets", "parents"})
			want.push_back(std::string("build/sprites/.tilewright/") + f);
		for (auto &f : c.records)
			want.push_back("build/sprites/.tilewright/" + f);
		want.push_back("build/sprites/gone.png.spr");
	}
	EXPECT_EQ(spritesfolder(dir), sorted(want));
	if (c.removed) {
		r = runchild(make, {"-s", tool, "clean"}, opts);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(built(dir), names{});
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, TilewrightMkFrom13,
			 testing::Values(oldcase{"OnlyItsRecords", {"@_ui.key", "@_ui.sheets", "@_ui.done"}, true},
					 oldcase{"AUsersFileBesideThem", {"notes.txt"}, false}),
			 [](const testing::TestParamInfo<oldcase> &i) { return i.param.name; });

// Names that make cannot carry in a rule are no concern of make's while no
// makefile reads TILEWRIGHT_SPRITE_FILES: the run writes their sprites,
// which the next make finds up to date and make clean removes.
TEST_F(TilewrightMk, TakesEveryNameWithoutTheList)
{
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 2 2\nTILEWRIGHT_PATTERN = *.png *[)]\n", TILEWRIGHT_MK,
					   goals));
	sheets({{"my hero.png", {2, 2, "1"}}, {"a:b;c|d.png", {2, 2, "2"}}, {"100%*?[x].png", {2, 2, "3"}},
		{"back\\slash$dollar.png", {2, 2, "4"}}, {"tab\tnew\nline\rcr.png", {2, 2, "5"}}, {"a(b)", {2, 2, "6"}},
		{"old art/x(1.png", {2, 2, "7"}}, {"old art/y)", {2, 2, "8"}}, {"#hash=equals.png", {2, 2, "9"}}});
	const auto game = dir.list();
	EXPECT_EQ(build({tool, "-s"}), names{});
	expectsprites();
	auto ids = identities();
	EXPECT_EQ(build({tool}), names{});
	EXPECT_EQ(rewritten(ids), names{});
	EXPECT_EQ(build({tool, "-s", "clean"}), names{});
	EXPECT_EQ(dir.list(), game);
}

// The run's threads come from make's job slots: under make -jN it holds at
// most N sprites at once, and one fewer while another job of the game's
// holds a slot. Each sheet is a FIFO that holds its thread mid-sprite.
TEST_F(TilewrightMk, TakesItsThreadsFromMakesJobSlots)
{
	if (sysconf(_SC_NPROCESSORS_ONLN) < 4)
		GTEST_SKIP() << "fewer than four processors: the run would use fewer threads than make's slots";
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 4 4\n", TILEWRIGHT_MK,
					   goals + "hold:\n\t@cat hold.fifo\n"));
	ASSERT_EQ(mkfifo((dir / "hold.fifo").c_str(), 0644), 0);
	const int sheets = 6;
	for (int i = 0; i < sheets; ++i) {
		mkdir((dir / "art").c_str(), 0755);
		mkdir((dir / ("art/f" + std::to_string(i))).c_str(), 0755);
		ASSERT_EQ(mkfifo((dir / ("art/f" + std::to_string(i) + "/s.png")).c_str(), 0644), 0);
	}
	// How many sprites the run holds part-way at once.
	auto held = [&] {
		size_t n = 0;
		for (int i = 0; i < sheets; ++i)
			n += unfinishedfiles(dir / ("build/sprites/f" + std::to_string(i))).size();
		return n;
	};
	struct slotcase {
		const char *what;
		std::vector<std::string> args;
		size_t threads;
	};
	const std::vector<slotcase> cases = {
		{"make -j2", {"-j2", "all"}, 2}, {"make -j3", {"-j3", "all"}, 3}, {"make -j3, a slot held", {"-j3", "hold", "all"}, 2}};
	for (auto &[what, args, slots] : cases) {
		SCOPED_TRACE(what);
		const size_t threads = slots; // clang 14 cannot capture a structured binding
		std::vector<int> writers;
		for (int i = 0; i < sheets; ++i) {
			writers.push_back(open((dir / ("art/f" + std::to_string(i) + "/s.png")).c_str(), O_RDWR | O_CLOEXEC));
			ASSERT_GE(writers.back(), 0);
			ASSERT_EQ(write(writers.back(), "half", 4), 4);
		}
		std::vector<std::string> all = {"-s", tool};
		all.insert(all.end(), args.begin(), args.end());
		childoptions bounded = opts;
		bounded.timeout = 120; // a run that opens a FIFO nobody writes any more
		child building(make, all, bounded);
		EXPECT_TRUE(eventually([&] { return held() >= threads; })) << held();
		// Given the time to take more, it takes none.
		usleep(300000);
		EXPECT_EQ(held(), threads);
		// A sheet's writer goes once a thread holds its sprite: a FIFO that
		// nobody writes would hold the thread that opens it for ever.
		EXPECT_TRUE(eventually([&] {
			for (int i = 0; i < sheets; ++i)
				if (writers[i] >= 0 && !unfinishedfiles(dir / ("build/sprites/f" + std::to_string(i))).empty()) {
					close(writers[i]);
					writers[i] = -1;
				}
			return std::count(writers.begin(), writers.end(), -1) == sheets;
		}));
		for (int fd : writers)
			if (fd >= 0)
				close(fd);
		if (args.size() == 3)
			writefile(dir / "hold.fifo", "");
		outcome r = building.finish();
		EXPECT_EQ(r.status, 0) << r.err;
		for (int i = 0; i < sheets; ++i)
			EXPECT_TRUE(dir.read("build/sprites/f" + std::to_string(i) + "/s.png.spr") == sprite(4, 4, "half")) << i;
		EXPECT_EQ(run({"-s", tool, "clean"}).status, 0);
	}
}

// Another local user who makes the state folder first, in the shared sticky
// folder that the sprites go to, cannot steer root's build: the run refuses
// her folder, naming it, before it writes anything, and so does make clean,
// which removes nothing.
TEST_F(TilewrightMk, RefusesAStateFolderThatAnotherUserMadeFirst)
{
	if (auto why = cannotrunas(TILEWRIGHT_BATCH, nobody); !why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "shared").c_str(), 01777), 0);
	ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
	childoptions hers = opts;
	hers.uid = nobody;
	outcome r = runchild(
		"/bin/sh", {"-c", "mkdir shared/.sprites.tilewright-state && echo planted >shared/.sprites.tilewright-state/list"},
		hers);
	ASSERT_EQ(r.status, 0) << r.err;
	dir.write("Makefile",
		  gamemakefile("TILEWRIGHT_SHEETS = art\nTILEWRIGHT_SPRITES = shared/sprites\nTILEWRIGHT_FRAME_SIZE = 4 4\n",
			       TILEWRIGHT_MK, goals));
	sheets({{"a.png", {4, 4, "a"}}, {"ui/b.png", {4, 4, "b"}}});
	const auto before = dir.list();
	for (const char *goal : {"all", "clean"}) {
		SCOPED_TRACE(goal);
		r = run({tool, goal});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, std::string(goal) == "clean" ? "  CLEAN   shared/sprites\n" : "");
		EXPECT_EQ(r.err.rfind("tilewright-batch: ", 0), 0u) << r.err;
		EXPECT_NE(r.err.find("shared/.sprites.tilewright-state"), std::string::npos) << r.err;
		EXPECT_EQ(count(r.err, "\n"), 2u) << r.err;
		EXPECT_NE(r.err.find("] Error 2\n"), std::string::npos) << r.err;
		EXPECT_EQ(dir.list(), before);
		EXPECT_EQ(dir.read("shared/.sprites.tilewright-state/list"), "planted\n");
	}
}

// A tree that the include of 1.4.0 built, with its records in the state
// folder where this include's run keeps its own: the first make takes them
// over, keeps the sprites, removes the one whose sheet went and the old
// records, and the clean removes the rest, build/ included.
TEST_F(TilewrightMk, TakesOverTheRecordsOf140)
{
	dir.write("Makefile", gamemakefile(where + "TILEWRIGHT_FRAME_SIZE = 4 4\n", installinto(dir), goals));
	sheets({{"a.png", {4, 4, "a"}}, {"ui/b.png", {4, 4, "b"}}});
	const auto sheetsonly = dir.list();
	put(dir, "build/sprites/a.png.spr", sprite(4, 4, "a"));
	put(dir, "build/sprites/ui/b.png.spr", sprite(4, 4, "b"));
	put(dir, "build/sprites/gone.png.spr", sprite(4, 4, "g"));
	const std::string state = "build/.sprites.tilewright-state/";
	put(dir, state + ".folders", "./\nui/\n");
	put(dir, state + ".parents", "build\n");
	put(dir, state + ".sheets", "4 4 art/a.png build/sprites/a.png.spr\n4 4 art/gone.png build/sprites/gone.png.spr\n");
	put(dir, state + ".key", "4 4 art/a.png art/gone.png\n");
	put(dir, state + "ui/.sheets", "4 4 art/ui/b.png build/sprites/ui/b.png.spr\n");
	put(dir, state + "ui/.key", "4 4 art/ui/b.png\n");
	for (auto mark : {".done", "ui/.done"})
		put(dir, state + mark, "");
	touchnewer(dir / "prefix/bin/tilewright-batch", {dir / "art/a.png", dir / "art/ui/b.png"});
	for (const std::string &f :
	     names{"build/sprites/a.png.spr", "build/sprites/ui/b.png.spr", state + ".done", state + "ui/.done"})
		touchnewer(dir / f, {dir / "art/a.png", dir / "art/ui/b.png", dir / "prefix/bin/tilewright-batch"});
	auto kept = identities();

	EXPECT_EQ(build({"-s"}), names{});
	EXPECT_EQ(rewritten(kept), names{});
	EXPECT_EQ(spritesfolder(dir), (names{"build/sprites/", "build/sprites/a.png.spr", "build/sprites/ui/",
					     "build/sprites/ui/b.png.spr"}));
	for (auto &f : dir.list())
		EXPECT_TRUE(f.rfind(state, 0) != 0 || f.find("/.", state.size() - 1) == std::string::npos)
			<< f << ", of 1.4.0's records, is left";
	EXPECT_EQ(build({"-s", "clean"}), names{});
	EXPECT_EQ(dir.list(), sheetsonly);
}

// examples/Makefile, the sample game's: its sheet gets its own frame size,
// and a second make does nothing. The sprites go to the test's folder.
TEST(ExampleMakefile, MakesTheSampleSpriteWithItsFrameSize)
{
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	tempdir dir;
	childoptions opts;
	opts.cwd = dir.path();
	std::vector<std::string> args = {"-f", EXAMPLES "/Makefile", tool, "TILEWRIGHT_SPRITES=" + dir / "sprites"};

	outcome r = runchild(make, args, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "  SPRITE  " + dir / "sprites/\n");
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(dir.read("sprites/slime.png.spr") == sprite(24, 32, readfile(EXAMPLES "/slime.png")));
	fileidentity was = identity(dir / "sprites/slime.png.spr");
	r = runchild(make, args, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(identity(dir / "sprites/slime.png.spr") == was);

	args.push_back("clean");
	r = runchild(make, args, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(dir.list(), names{});
}

} // namespace
