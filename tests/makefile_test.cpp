// tilewright.mk in a game's Makefile, run for real under make -j on a small
// game with nested folders of sheets; and examples/Makefile, the sample
// game's own.
#include "support.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string make = MAKE_PROGRAM; // empty when make was not found
const std::string strace = STRACE;     // likewise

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

const std::string sizes = "TILEWRIGHT_SHEETS = art\n"
			  "TILEWRIGHT_SPRITES = build/sprites\n"
			  "TILEWRIGHT_FRAME_SIZE = 32 32\n"
			  "TILEWRIGHT_FRAME_SIZE.hero.png = 48 64\n"
			  "TILEWRIGHT_FRAME_SIZE.ui/icons.png = 16 8\n";
const std::string goals = "all: tilewright-sprites\nclean: tilewright-clean\n";
const std::string where = "TILEWRIGHT_SHEETS = art\nTILEWRIGHT_SPRITES = build/sprites\n";

struct sheet {
	std::uint32_t width, height;
	std::string bytes;
};

class TilewrightMk : public testing::Test {
protected:
	void SetUp() override
	{
		if (make.empty())
			GTEST_SKIP() << "make is not installed";
		opts.cwd = dir.path();
	}
	// How many times make ran tilewright: each run prints one line.
	size_t runs(std::vector<std::string> args = {})
	{
		args.insert(args.begin(), "-j4");
		outcome r = runchild(make, args, opts);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		return count(r.err, progress);
	}
	outcome run(std::vector<std::string> args) { return runchild(make, args, opts); }

	tempdir dir;
	childoptions opts;
};

// Installed as the package installs it, so that the include finds the tool
// beside itself: prefix/bin/tilewright and prefix/share/tilewright.
std::string installinto(const tempdir &dir)
{
	put(dir, "prefix/share/tilewright/tilewright.mk", readfile(TILEWRIGHT_MK));
	put(dir, "prefix/bin/tilewright", readfile(TILEWRIGHT));
	EXPECT_EQ(chmod((dir / "prefix/bin/tilewright").c_str(), 0755), 0);
	return dir / "prefix/share/tilewright/tilewright.mk";
}

TEST_F(TilewrightMk, MakesEverySheetUnderTheFolderAndRemakesOnlyWhatChanged)
{
	dir.write("Makefile", gamemakefile(sizes, installinto(dir), goals));
	std::map<std::string, sheet> sheets = {
		{"hero.png", {48, 64, mixedbytes(900, 1)}},     {"slime.png", {32, 32, mixedbytes(300, 2)}},
		{"empty.png", {32, 32, ""}},                    {"ui/icons.png", {16, 8, mixedbytes(77, 3)}},
		{"ui/fx/spark.png", {32, 32, mixedbytes(5, 4)}},
	};
	for (auto &[name, s] : sheets)
		put(dir, "art/" + name, s.bytes);
	// Not sheets: another kind of file, and hidden ones.
	put(dir, "art/notes.txt", "notes");
	put(dir, "art/.hidden.png", "h");
	put(dir, "art/.cache/old.png", "o");
	auto spritepath = [&](const std::string &name) { return dir / "build/sprites/" + name + ".spr"; };
	auto spritefiles = [&] {
		std::vector<std::string> all;
		for (auto &[name, s] : sheets)
			all.push_back(spritepath(name));
		return all;
	};
	auto expectsprites = [&] {
		for (auto &[name, s] : sheets)
			EXPECT_TRUE(dir.read("build/sprites/" + name + ".spr") == sprite(s.width, s.height, s.bytes)) << name;
	};
	auto times = [&] {
		std::map<std::string, timespec> t;
		for (auto &[name, s] : sheets)
			t[name] = mtime(spritepath(name));
		return t;
	};
	// Which sprites were written since the times then.
	auto written = [&](const std::map<std::string, timespec> &then) {
		std::vector<std::string> names;
		for (auto &[name, t] : then)
			if (!same(mtime(spritepath(name)), t))
				names.push_back(name);
		return names;
	};
	using names = std::vector<std::string>;

	EXPECT_EQ(runs(), sheets.size());
	expectsprites();
	// Every sprite at its sheet's path, and the frame sizes' record: nothing
	// else is made.
	auto built = [&] {
		std::vector<std::string> files;
		for (auto &f : dir.list())
			if (f.rfind("build/", 0) == 0)
				files.push_back(f);
		return files;
	};
	EXPECT_EQ(built(), (names{"build/", "build/sprites/", "build/sprites/.tilewright-sizes",
				   "build/sprites/empty.png.spr", "build/sprites/hero.png.spr", "build/sprites/slime.png.spr",
				   "build/sprites/ui/", "build/sprites/ui/fx/", "build/sprites/ui/fx/spark.png.spr",
				   "build/sprites/ui/icons.png.spr"}));
	EXPECT_EQ(runs(), 0u) << "a make with nothing changed ran tilewright";

	// Nothing that a sprite does not depend on makes it again: the Makefile
	// itself, or a new file that is not a sheet.
	auto then = times();
	touchnewer(dir / "Makefile", spritefiles());
	put(dir, "art/ui/readme.txt", "r");
	EXPECT_EQ(runs(), 0u);

	// A sheet that changes is the only one made again.
	sheets["ui/fx/spark.png"].bytes = "new spark";
	dir.write("art/ui/fx/spark.png", "new spark");
	touchnewer(dir / "art/ui/fx/spark.png", spritefiles());
	EXPECT_EQ(runs(), 1u);
	EXPECT_EQ(written(then), names{"ui/fx/spark.png"});
	expectsprites();

	// A sheet whose own frame size changes is the only one made again.
	then = times();
	std::string makefile = readfile(dir / "Makefile");
	dir.write("Makefile", replaceall(makefile, "ui/icons.png = 16 8", "ui/icons.png = 16 9"));
	// make -n shows that sprite as to be made, and changes no file.
	auto record = dir.read("build/sprites/.tilewright-sizes"), icons = dir.read("build/sprites/ui/icons.png.spr");
	outcome r = run({"-n"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(count(r.out, "16 9 'art/ui/icons.png' 'build/sprites/ui/icons.png.spr'"), 1u) << r.out;
	EXPECT_EQ(count(r.out, "' 'build/sprites/"), 1u) << r.out; // one run, of that sprite
	EXPECT_EQ(dir.read("build/sprites/.tilewright-sizes"), record);
	EXPECT_EQ(dir.read("build/sprites/ui/icons.png.spr"), icons);
	EXPECT_EQ(written(then), names{});
	sheets["ui/icons.png"].height = 9;
	EXPECT_EQ(runs(), 1u);
	EXPECT_EQ(written(then), names{"ui/icons.png"});
	expectsprites();

	// The default size changes: just the sheets without a size of their own.
	then = times();
	EXPECT_EQ(runs({"TILEWRIGHT_FRAME_SIZE=8 0008"}), 3u);
	EXPECT_EQ(written(then), (names{"empty.png", "slime.png", "ui/fx/spark.png"}));
	EXPECT_TRUE(dir.read("build/sprites/slime.png.spr") == sprite(8, 8, sheets["slime.png"].bytes));
	EXPECT_EQ(runs({"TILEWRIGHT_FRAME_SIZE=8 0008"}), 0u);
	EXPECT_EQ(runs(), 3u);
	expectsprites();

	// The tool changes: every sprite is made again.
	touchnewer(dir / "prefix/bin/tilewright", spritefiles());
	EXPECT_EQ(runs(), sheets.size());
	expectsprites();

	// A new sheet is made alone; a sheet that goes leaves its sprite until
	// the clean, which removes every sprite and what the include kept.
	put(dir, "art/ui/new.png", "n");
	EXPECT_EQ(runs(), 1u);
	EXPECT_EQ(dir.read("build/sprites/ui/new.png.spr"), sprite(32, 32, "n"));
	ASSERT_EQ(unlink((dir / "art/hero.png").c_str()), 0);
	EXPECT_EQ(runs(), 0u);
	EXPECT_TRUE(dir.read("build/sprites/hero.png.spr"));
	EXPECT_EQ(runs({"clean"}), 0u);
	EXPECT_EQ(built(), names{"build/"});
}

// make -k under a file-size limit: the large sheets' runs fail part-way,
// and leave no sprite; the next make runs exactly those again.
TEST_F(TilewrightMk, FailedRunsLeaveNoSpriteAndTheNextMakeRunsOnlyThem)
{
	dir.write("Makefile", gamemakefile(sizes, TILEWRIGHT_MK, goals));
	std::map<std::string, sheet> sheets = {
		{"hero.png", {48, 64, mixedbytes(9000, 1)}},    {"slime.png", {32, 32, mixedbytes(700, 2)}},
		{"ui/icons.png", {16, 8, mixedbytes(300, 3)}},  {"ui/tiles.png", {32, 32, mixedbytes(5000, 4)}},
		{"ui/fx/empty.png", {32, 32, ""}},              {"door.png", {32, 32, mixedbytes(64, 5)}},
	};
	for (auto &[name, s] : sheets)
		put(dir, "art/" + name, s.bytes);
	const std::string tool = "TILEWRIGHT=" TILEWRIGHT;

	childoptions limited = opts;
	limited.fsizelimit = 2000;
	outcome r = runchild(make, {"-s", "-k", "-j4", tool}, limited);
	EXPECT_NE(r.status, 0);
	EXPECT_EQ(count(r.err, "tilewright: cannot write 'build/sprites/"), 2u) << r.err;
	EXPECT_EQ(count(r.err, progress), sheets.size()) << r.err;
	for (auto &[name, s] : sheets) {
		auto got = dir.read("build/sprites/" + name + ".spr");
		if (s.bytes.size() + 24 > 2000) {
			EXPECT_FALSE(got) << name << ".spr is half-written";
		} else {
			EXPECT_TRUE(got == sprite(s.width, s.height, s.bytes)) << name;
		}
	}

	r = run({"-s", "-j4", tool});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, progress + progress);
	for (auto &[name, s] : sheets)
		EXPECT_TRUE(dir.read("build/sprites/" + name + ".spr") == sprite(s.width, s.height, s.bytes)) << name;
}

// SIGKILL cannot be caught: the recipe removes what a killed tool left.
TEST_F(TilewrightMk, AKilledToolLosesItsSprite)
{
	dir.write("Makefile", gamemakefile(sizes, TILEWRIGHT_MK, goals));
	put(dir, "art/slime.png", "slime");
	dir.write("killed", "#!/bin/sh\nprintf half > \"$4\"\nkill -KILL $$\n");
	ASSERT_EQ(chmod((dir / "killed").c_str(), 0755), 0);

	outcome r = run({"TILEWRIGHT=./killed"});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("build/sprites/slime.png.spr] Error 137"), std::string::npos) << r.err;
	EXPECT_FALSE(dir.read("build/sprites/slime.png.spr")) << "the killed run's sprite is left";

	EXPECT_EQ(runs({"TILEWRIGHT=" TILEWRIGHT}), 1u);
	EXPECT_EQ(dir.read("build/sprites/slime.png.spr"), sprite(32, 32, "slime"));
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
				 "sprites.txt: tilewright-sprites\n\t@echo $(TILEWRIGHT_SPRITE_FILES) > $@\n";
	const std::string tool = "TILEWRIGHT=" TILEWRIGHT, variables = where + "TILEWRIGHT_FRAME_SIZE = 32 32\n";
	for (bool includefirst : {true, false}) {
		SCOPED_TRACE(includefirst ? "include before the game's rules" : "include after them");
		dir.write("Makefile", includefirst ? gamemakefile(variables, TILEWRIGHT_MK, game)
						   : variables + game + "include " TILEWRIGHT_MK "\n");
		outcome r = run({tool});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "the game\n");
		EXPECT_EQ(count(r.err, progress), 0u);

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
		for (const char *f : {"tool", "partial", "sprites.txt"})
			ASSERT_EQ(unlink((dir / f).c_str()), 0);
		EXPECT_EQ(run({tool, "tilewright-clean"}).status, 0);
	}
}

// A no-op make starts no process at all, and a make that remakes one sprite
// starts the tool for it and one rm for the sprite whose size changed:
// make checks and writes the frame sizes itself.
TEST_F(TilewrightMk, StartsNoProcessPerSheet)
{
	if (strace.empty())
		GTEST_SKIP() << "strace is not installed: apt-get install strace";
	std::string makefile = gamemakefile(sizes, TILEWRIGHT_MK, goals);
	dir.write("Makefile", makefile);
	for (int i = 0; i < 40; ++i)
		put(dir, "art/set" + std::to_string(i % 4) + "/sheet" + std::to_string(i) + ".png", std::to_string(i));
	const std::string tool = "TILEWRIGHT=" TILEWRIGHT;
	EXPECT_EQ(runs({tool}), 40u);

	// The programs that a make started, make itself too, in sorted order;
	// strace writes one trace per process.
	auto programs = [&] {
		tempdir traces;
		// A sanitizer's leak check at exit cannot run under a tracer.
		outcome r = runchild(strace, {"-ff", "-qq", "-e", "trace=execve", "-e", "signal=none", "-o", traces / "t",
					      "-E", "ASAN_OPTIONS=detect_leaks=0", make, "-j4", tool},
				     opts);
		EXPECT_EQ(r.status, 0) << r.err;
		std::vector<std::string> started;
		for (auto &name : traces.list()) {
			std::string trace = readfile(traces / name);
			for (size_t at = trace.find("execve(\""); at != std::string::npos; at = trace.find("execve(\"", at + 1)) {
				size_t end = trace.find('"', at + 8), eol = trace.find('\n', at);
				if (eol == std::string::npos || trace.compare(eol - 4, 4, " = 0") != 0)
					continue; // a failed look-up along PATH
				std::string path = trace.substr(at + 8, end - at - 8);
				started.push_back(path.substr(path.rfind('/') + 1));
			}
		}
		std::sort(started.begin(), started.end());
		return started;
	};
	auto started = programs();
	if (started.empty())
		GTEST_SKIP() << "strace cannot trace here: " << readfile(dir / "trace");
	EXPECT_EQ(started, std::vector<std::string>{"make"});

	dir.write("Makefile", replaceall(makefile, "TILEWRIGHT_FRAME_SIZE.hero.png", "TILEWRIGHT_FRAME_SIZE.set1/sheet5.png"));
	started = programs();
	EXPECT_EQ(started, (std::vector<std::string>{"make", "rm", "sh", "tilewright"}));
	EXPECT_EQ(dir.read("build/sprites/set1/sheet5.png.spr"), sprite(48, 64, "5"));
}

struct stopcase {
	const char *name;
	std::vector<std::pair<std::string, std::string>> files; // besides art/a.png
	std::string variables;                                    // the Makefile's lines before the include
	std::string message;
};

void PrintTo(const stopcase &c, std::ostream *os) { *os << c.name; }

class TilewrightMkStops : public testing::TestWithParam<stopcase> {};

// A name make cannot handle, or a frame size it must not pass on, stops
// make before anything runs: no tool, no folder, no file written.
TEST_P(TilewrightMkStops, BeforeAnythingRunsAndSaysWhy)
{
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	const stopcase &c = GetParam();
	tempdir dir;
	put(dir, "art/a.png", "a");
	for (auto &[name, bytes] : c.files)
		put(dir, name, bytes);
	dir.write("Makefile", gamemakefile(c.variables, TILEWRIGHT_MK, goals));
	auto before = dir.list();
	childoptions opts;
	opts.cwd = dir.path();

	outcome r = runchild(make, {"TILEWRIGHT=" TILEWRIGHT}, opts);

	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("*** tilewright.mk: " + c.message + ".  Stop."), std::string::npos) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.list(), before);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, TilewrightMkStops,
	testing::Values(
		stopcase{"BlankInASheet", {{"art/ui/my hero.png", ""}}, where + "TILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "make cannot handle a blank in a sheet's name: 'art/ui/my hero.png'"},
		stopcase{"BlankInAFolder", {{"art/old art/b.png", ""}}, where + "TILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "make cannot handle a blank in a folder's name: 'art/old art'"},
		stopcase{"ColonInASheet", {{"art/ui/a:b.png", ""}}, where + "TILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "make cannot handle the ':' in the sheet 'art/ui/a:b.png'"},
		stopcase{"PercentInASheet", {{"art/100%.png", ""}}, where + "TILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "make cannot handle the '%' in the sheet 'art/100%.png'"},
		stopcase{"GlobInAFolder", {{"art/[x]/b.png", ""}}, where + "TILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "make cannot handle the '[' in the folder 'art/[x]'"},
		stopcase{"NoFrameSize", {}, where, "the sheet art/a.png has no frame size: set TILEWRIGHT_FRAME_SIZE or "
						 "TILEWRIGHT_FRAME_SIZE.a.png"},
		stopcase{"FrameSizeNotDigits", {}, where + "TILEWRIGHT_FRAME_SIZE = 32 32\nTILEWRIGHT_FRAME_SIZE.a.png = 32 x\n",
			 "TILEWRIGHT_FRAME_SIZE.a.png is \"32 x\": the frame size x is not a digit string"},
		stopcase{"FrameSizeOneNumber", {}, where + "TILEWRIGHT_FRAME_SIZE = 32\n",
			 "TILEWRIGHT_FRAME_SIZE is \"32\": give a frame width and a frame height"},
		stopcase{"FrameSizeTooLarge", {}, where + "TILEWRIGHT_FRAME_SIZE = 1 02147483648\n",
			 "TILEWRIGHT_FRAME_SIZE is \"1 02147483648\": the frame size 02147483648 is above 2147483647"},
		stopcase{"NoSheetsFolder", {}, "TILEWRIGHT_SHEETS = nowhere\nTILEWRIGHT_SPRITES = b\nTILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "TILEWRIGHT_SHEETS = nowhere is not a folder"},
		stopcase{"NoSpritesFolder", {}, "TILEWRIGHT_SHEETS = art\nTILEWRIGHT_FRAME_SIZE = 1 1\n",
			 "set TILEWRIGHT_SPRITES to the folder for the sprites before the include"}),
	[](const testing::TestParamInfo<stopcase> &i) { return i.param.name; });

// examples/Makefile, the sample game's: its sheet gets its own frame size,
// and a second make does nothing. The sprites go to the test's folder.
TEST(ExampleMakefile, MakesTheSampleSpriteWithItsFrameSize)
{
	if (make.empty())
		GTEST_SKIP() << "make is not installed";
	tempdir dir;
	childoptions opts;
	opts.cwd = dir.path();
	std::vector<std::string> args = {"-f", EXAMPLES "/Makefile", "TILEWRIGHT=" TILEWRIGHT, "TILEWRIGHT_SPRITES=" + dir / "sprites"};

	outcome r = runchild(make, args, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(dir.read("sprites/slime.png.spr") == sprite(24, 32, readfile(EXAMPLES "/slime.png")));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"sprites/", "sprites/.tilewright-sizes", "sprites/slime.png.spr"}));
	r = runchild(make, args, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");

	args.push_back("clean");
	r = runchild(make, args, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

} // namespace
