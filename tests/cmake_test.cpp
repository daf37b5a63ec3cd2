// tilewright_add_sprites() in a game's CMake build: tests/consumer, built
// from scratch against an installed tilewright and with tilewright's source
// tree added by add_subdirectory, under Ninja and Unix Makefiles; and the
// configure-time errors, on a table of small broken projects.
#include "support.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string cmake = CMAKE_COMMAND;

outcome runcmake(const std::vector<std::string> &args) { return runchild(cmake, args); }

// Installs the tilewright of this build, its CMake package included, under
// prefix.
void install(const std::string &prefix)
{
	outcome r = runcmake({"--install", TILEWRIGHT_BUILD_DIR, "--prefix", prefix});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
}

struct timespec mtime(const std::string &path)
{
	struct stat st = {};
	stat(path.c_str(), &st);
	return st.st_mtim;
}

bool same(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool newer(const timespec &a, const timespec &b)
{
	return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Sets path's modification time to now, as touch(1) does, once now is past
// the times of the files in than. File times come from a coarse clock, so
// an input changed in the same tick as an output was written would look no
// newer to any build tool.
void touchnewer(const std::string &path, const std::vector<std::string> &than)
{
	for (int i = 0; i < 1000; ++i) {
		ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path;
		if (std::all_of(than.begin(), than.end(), [&](auto &t) { return newer(mtime(path), mtime(t)); }))
			return;
		usleep(1000);
	}
	FAIL() << path << " never got newer";
}

struct way {
	const char *name;
	bool installed; // find_package() of an install, or add_subdirectory()
	const char *generator;
};

void PrintTo(const way &w, std::ostream *os) { *os << w.name; }

class Consumer : public testing::TestWithParam<way> {};

TEST_P(Consumer, BuildsEverySpriteAndRebuildsOnlyWhatChanged)
{
	const way &w = GetParam();
	if (std::string(w.generator) == "Ninja" && std::string(NINJA_PROGRAM).empty())
		GTEST_SKIP() << "ninja is not installed";
	if (std::string(w.generator) == "Unix Makefiles" && std::string(MAKE_PROGRAM).empty())
		GTEST_SKIP() << "make is not installed";
	tempdir dir;
	const std::string game = dir / "game", build = dir / "build", sprites = build + "/sprites/art/";
	ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((game + "/art").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((game + "/art/ui").c_str(), 0755), 0);
	writefile(game + "/CMakeLists.txt", readfile(CONSUMER "/CMakeLists.txt"));
	std::map<std::string, std::string> sheets = {
		{"hero.png", mixedbytes(5000, 1)}, {"slime.png", mixedbytes(300, 2)}, {"ui/icons.png", mixedbytes(77, 3)}};
	for (auto &[name, bytes] : sheets)
		writefile(game + "/art/" + name, bytes);
	auto spritefiles = [&] {
		std::vector<std::string> all;
		for (auto &[name, bytes] : sheets)
			all.push_back(sprites + name + ".spr");
		return all;
	};

	std::vector<std::string> configure = {"-S", game, "-B", build, "-G", w.generator};
	std::string tool = build + "/tilewright/tilewright";
	if (w.installed) {
		install(dir / "prefix");
		configure.push_back("-DCMAKE_PREFIX_PATH=" + dir / "prefix");
		tool = dir / "prefix/bin/tilewright";
	} else {
		configure.push_back("-DTILEWRIGHT_SOURCE_DIR=" TILEWRIGHT_SOURCE_DIR);
	}
	outcome r = runcmake(configure);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	// How many times the build ran tilewright: each run prints one line.
	auto runs = [&] {
		outcome b = runcmake({"--build", build});
		EXPECT_EQ(b.status, 0) << b.out << b.err;
		return count(b.out + b.err, progress);
	};
	auto expect = [&](const std::string &name, std::uint32_t width, std::uint32_t height) {
		EXPECT_TRUE(readfile(sprites + name + ".spr") == sprite(width, height, sheets[name])) << name << ".spr";
	};

	EXPECT_EQ(runs(), 3u);
	expect("hero.png", 48, 64);
	expect("slime.png", 32, 32);
	expect("ui/icons.png", 32, 32);
	EXPECT_EQ(readfile(build + "/sprites.txt"),
		  sprites + "hero.png.spr;" + sprites + "slime.png.spr;" + sprites + "ui/icons.png.spr");
	EXPECT_EQ(runs(), 0u) << "a build with nothing changed ran tilewright";

	// One sheet changes: only its sprite is written again.
	auto hero = mtime(sprites + "hero.png.spr"), icons = mtime(sprites + "ui/icons.png.spr");
	sheets["slime.png"] = mixedbytes(400, 4);
	writefile(game + "/art/slime.png", sheets["slime.png"]);
	touchnewer(game + "/art/slime.png", spritefiles());
	EXPECT_EQ(runs(), 1u);
	expect("slime.png", 32, 32);
	EXPECT_TRUE(same(mtime(sprites + "hero.png.spr"), hero) && same(mtime(sprites + "ui/icons.png.spr"), icons));

	// One sheet's frame size changes: only its sprite is written again.
	auto slime = mtime(sprites + "slime.png.spr");
	writefile(game + "/CMakeLists.txt", replaceall(readfile(game + "/CMakeLists.txt"), "\"48;64\"", "\"96;64\""));
	touchnewer(game + "/CMakeLists.txt", spritefiles());
	EXPECT_EQ(runs(), 1u);
	expect("hero.png", 96, 64);
	EXPECT_TRUE(same(mtime(sprites + "slime.png.spr"), slime) && same(mtime(sprites + "ui/icons.png.spr"), icons));

	// The tool changes: every sprite is written again.
	touchnewer(tool, spritefiles());
	EXPECT_EQ(runs(), 3u);

	// A run that fails fails the build, names the sheet, and leaves the old
	// sprite whole; the next build runs it again. Reading a process's own
	// memory at offset 0 fails with EIO.
	std::string oldslime = readfile(sprites + "slime.png.spr");
	ASSERT_EQ(unlink((game + "/art/slime.png").c_str()), 0);
	ASSERT_EQ(symlink("/proc/self/mem", (game + "/art/slime.png").c_str()), 0); // its time is always now
	for (int build_again = 0; build_again < 2; ++build_again) {
		r = runcmake({"--build", build});
		EXPECT_NE(r.status, 0);
		EXPECT_NE((r.out + r.err).find("cannot read '" + game + "/art/slime.png': Input/output error"),
			  std::string::npos)
			<< r.out << r.err;
		EXPECT_EQ(readfile(sprites + "slime.png.spr"), oldslime) << "the failed run changed the old sprite";
	}
	struct stat st;

	// tilewright keeps out of the game's way: the game's package stays its
	// own, its install holds nothing of tilewright's, and tilewright's own
	// tests are not part of its build.
	EXPECT_NE(readfile(build + "/CPackConfig.cmake").find("set(CPACK_PACKAGE_NAME \"game\")"), std::string::npos);
	r = runcmake({"--install", build, "--prefix", dir / "gameinstall"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(stat((dir / "gameinstall").c_str(), &st), 0) << "the game's install holds files of tilewright's";
	EXPECT_NE(stat((build + "/tilewright/tests").c_str(), &st), 0) << "tilewright's tests are in the game's build";
}

INSTANTIATE_TEST_SUITE_P(Ways, Consumer,
			 testing::Values(way{"InstalledNinja", true, "Ninja"},
					 way{"InstalledMakefiles", true, "Unix Makefiles"},
					 way{"SubdirectoryNinja", false, "Ninja"},
					 way{"SubdirectoryMakefiles", false, "Unix Makefiles"}),
			 [](const testing::TestParamInfo<way> &i) { return i.param.name; });

struct brokencase {
	const char *name;
	std::string body;    // the project after its project() line
	std::string message; // what configuring must say; @GAME@ is its folder, @DIR@ the one above
};

void PrintTo(const brokencase &c, std::ostream *os) { *os << c.name; }

class BrokenConsumer : public testing::TestWithParam<brokencase> {};

TEST_P(BrokenConsumer, FailsToConfigureAndSaysWhy)
{
	const brokencase &c = GetParam();
	tempdir dir;
	install(dir / "prefix");
	ASSERT_EQ(mkdir((dir / "game").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
	dir.write("game/a.png", "a");
	dir.write("outside/a.png", "b");
	dir.write("game/CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject(game LANGUAGES NONE)\n" + c.body);

	outcome r = runcmake({"-S", dir / "game", "-B", dir / "build", "-DCMAKE_PREFIX_PATH=" + dir / "prefix"});

	EXPECT_NE(r.status, 0);
	// CMake folds long messages over lines; compare with the folds undone.
	std::string said = replaceall(r.out + r.err, "\n  ", " ");
	std::string message = replaceall(replaceall(c.message, "@GAME@", dir / "game"), "@DIR@", dir.path());
	EXPECT_NE(said.find(message), std::string::npos) << said;
}

const std::string find = "find_package(tilewright 1.0 REQUIRED)\n";

INSTANTIATE_TEST_SUITE_P(
	Cases, BrokenConsumer,
	testing::Values(
		brokencase{"FrameSizeNotDigits", find + "tilewright_add_sprites(s FRAME_SIZE 32 x SHEETS a.png)",
			   "tilewright_add_sprites(s): the frame size \"32;x\" is not two digit strings"},
		brokencase{"FrameSizeOneNumber", find + "tilewright_add_sprites(s FRAME_SIZE 32 SHEETS a.png)",
			   "tilewright_add_sprites(s): the frame size \"32\" is not a width and a height"},
		brokencase{"FrameSizeTooLarge", find + "tilewright_add_sprites(s FRAME_SIZE 1 02147483648 SHEETS a.png)",
			   "tilewright_add_sprites(s): the frame size 02147483648 is above 2147483647"},
		brokencase{"SheetFrameSizeNotAList",
			   find + "tilewright_add_sprites(s SHEETS a.png)\n"
				  "set_source_files_properties(a.png PROPERTIES TILEWRIGHT_FRAME_SIZE \"48 64\")",
			   "TILEWRIGHT_FRAME_SIZE of @GAME@/a.png: the frame size \"48 64\" is not a width and a height"},
		brokencase{"NoFrameSize", find + "tilewright_add_sprites(s SHEETS a.png)",
			   "the sheet @GAME@/a.png has no frame size"},
		brokencase{"MissingSheet", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png missing.png)",
			   "tilewright_add_sprites(s): the sheet missing.png does not exist"},
		brokencase{"NoSheets", find + "tilewright_add_sprites(s FRAME_SIZE 1 1)",
			   "tilewright_add_sprites(s): no SHEETS given"},
		brokencase{"UnknownKeyword", find + "tilewright_add_sprites(s FRAMESIZE 1 1 SHEETS a.png)",
			   "tilewright_add_sprites(s): unknown arguments: FRAMESIZE 1 1"},
		brokencase{"TwoSheetsOneSprite", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png ../outside/a.png)",
			   "the sheets @DIR@/game/a.png and @DIR@/outside/a.png would both give @DIR@/build/sprites/a.png.spr"},
		brokencase{"VersionTwoRefused", "find_package(tilewright 2.0 REQUIRED)",
			   "compatible with requested version \"2.0\""}),
	[](const testing::TestParamInfo<brokencase> &i) { return i.param.name; });

} // namespace
