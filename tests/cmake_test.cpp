// tilewright_add_sprites() in a game's CMake build: tests/consumer, built
// from scratch against an installed tilewright and with tilewright's source
// tree added by add_subdirectory, under Ninja and Unix Makefiles; and the
// configure-time errors, on a table of small broken projects. The rules of
// a sprite tree are tilewright-batch's tree mode's, tested in tree_test;
// these cases test the wiring: that each keyword reaches the run, and what
// each generator does with it.
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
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

struct way {
	const char *name;
	bool installed; // find_package() of an install, or add_subdirectory()
	const char *generator;
};

void PrintTo(const way &w, std::ostream *os) { *os << w.name; }

class Consumer : public testing::TestWithParam<way> {};

// Makes the folders on path's way, under base.
void mkdirs(const std::string &base, const std::string &path)
{
	for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
		mkdir((base + "/" + path.substr(0, at)).c_str(), 0755);
}

// One sheet of the game, and the sprite it must give.
struct spritecase {
	std::string sheet, sprite; // under the game's folder, under its build folder
	std::uint32_t width, height;
	std::string bytes;
};

// What follows mark to the end of each line of a build's log that holds
// it, sorted.
std::vector<std::string> marked(const outcome &r, const std::string &mark)
{
	std::vector<std::string> found;
	const std::string log = r.out + r.err;
	for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
		size_t end = log.find('\n', at);
		found.push_back(log.substr(at + mark.size(), end - at - mark.size()));
	}
	return sorted(found);
}

// The folders of sprites in which a build wrote a sprite: its log's lines
// "  SPRITE  <folder>/".
std::vector<std::string> runsin(const outcome &r) { return marked(r, "  SPRITE  "); }

// The targets whose run of tilewright-batch a build started.
std::vector<std::string> targetsin(const outcome &r) { return marked(r, "Updating the sprites of "); }

// files, and the stamps of the runs under build: what a change must be
// newer than to be seen, a stamp being dated when its run ends, after the
// last sprite it wrote, and file times coming from a clock of a few
// milliseconds.
std::vector<std::string> andstamps(std::vector<std::string> files, const std::string &build)
{
	std::error_code none;
	for (auto &entry : std::filesystem::directory_iterator(build + "/tilewright-state", none))
		if (entry.path().extension() == ".stamp")
			files.push_back(entry.path().string());
	return files;
}

// Every unfinished sprite a run left under dir, which no build may leave.
std::vector<std::string> pending(const tempdir &dir)
{
	std::vector<std::string> found;
	for (auto &f : dir.list())
		if (ispending(f.substr(f.rfind('/') + 1)))
			found.push_back(f);
	return found;
}

TEST_P(Consumer, BuildsEverySpriteAndRebuildsOnlyWhatChanged)
{
	const way &w = GetParam();
	if (std::string(w.generator).rfind("Ninja", 0) == 0 && std::string(NINJA_PROGRAM).empty())
		GTEST_SKIP() << "ninja is not installed";
	if (std::string(w.generator) == "Unix Makefiles" && std::string(MAKE_PROGRAM).empty())
		GTEST_SKIP() << "make is not installed";
	tempdir dir;
	const std::string game = dir / "game", build = dir / "build";
	ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
	writefile(game + "/CMakeLists.txt", readfile(CONSUMER "/CMakeLists.txt"));
	// game_sprites names its sheets; level_sprites takes what is under
	// levels/; world_sprites what is under two folders, sized by folder.
	std::vector<spritecase> all = {
		{"art/hero.png", "sprites/art/hero.png.spr", 48, 64, mixedbytes(5000, 1)},
		{"art/slime.png", "sprites/art/slime.png.spr", 32, 32, mixedbytes(300, 2)},
		{"art/ui/icons.png", "sprites/art/ui/icons.png.spr", 32, 32, mixedbytes(77, 3)},
		{"levels/cave/deep/bat.png", "level-sprites/levels/cave/deep/bat.png.spr", 16, 16, mixedbytes(40, 4)},
		{"levels/desert/trees.png", "level-sprites/levels/desert/trees.png.spr", 16, 16, mixedbytes(50, 5)},
		{"levels/forest/trees.png", "level-sprites/levels/forest/trees.png.spr", 8, 8, mixedbytes(60, 6)},
		{"world/units/knight.png", "world-sprites/units/knight.png.spr", 96, 96, mixedbytes(90, 7)},
		{"world/units/small/bat.png", "world-sprites/units/small/bat.png.spr", 48, 48, mixedbytes(20, 8)},
		{"world/units/small/rat.png", "world-sprites/units/small/rat.png.spr", 20, 20, mixedbytes(30, 9)},
		{"world/water/coast.png", "world-sprites/water/coast.png.spr", 36, 36, mixedbytes(10, 10)},
	};
	for (auto &c : all) {
		mkdirs(game, c.sheet);
		writefile(game + "/" + c.sheet, c.bytes);
	}
	// Not sheets: another kind of file, and hidden ones.
	mkdirs(game, "levels/.cache/old.png");
	for (const char *f : {"levels/readme.txt", "levels/.hidden.png", "levels/.cache/old.png"})
		writefile(game + "/" + f, "x");
	auto find = [&](const std::string &sheet) -> spritecase & {
		return *std::find_if(all.begin(), all.end(), [&](auto &c) { return c.sheet == sheet; });
	};
	auto spritefiles = [&] {
		std::vector<std::string> files;
		for (auto &c : all)
			files.push_back(build + "/" + c.sprite);
		return andstamps(files, build);
	};
	auto expectall = [&] {
		for (auto &c : all)
			EXPECT_TRUE(readfile(build + "/" + c.sprite) == sprite(c.width, c.height, c.bytes)) << c.sprite;
	};
	// The game's pack of its level sprites, made after them.
	auto expectpack = [&] {
		std::string pack;
		for (auto &c : all)
			if (c.sprite.rfind("level-sprites/", 0) == 0)
				pack += sprite(c.width, c.height, c.bytes);
		EXPECT_TRUE(readfile(build + "/levels.pak") == pack);
	};
	auto identities = [&] {
		std::vector<fileidentity> t;
		for (auto &c : all)
			t.push_back(identify(build + "/" + c.sprite));
		return t;
	};
	// The sheets whose sprites were written since then.
	auto written = [&](const std::vector<fileidentity> &then) {
		std::vector<std::string> names;
		for (size_t i = 0; i < all.size(); ++i)
			if (!(identify(build + "/" + all[i].sprite) == then[i]))
				names.push_back(all[i].sheet);
		return names;
	};
	using names = std::vector<std::string>;
	auto edit = [&](const std::string &from, const std::string &to) {
		std::string text = readfile(game + "/CMakeLists.txt");
		ASSERT_EQ(count(text, from), 1u) << from;
		writefile(game + "/CMakeLists.txt", replaceall(text, from, to));
		touchnewer(game + "/CMakeLists.txt", spritefiles());
	};

	std::vector<std::string> configure = {"-S", game, "-B", build, "-G", w.generator};
	std::string tool = build + "/tilewright/tilewright-batch";
	if (w.installed) {
		install(dir / "prefix");
		configure.push_back("-DCMAKE_PREFIX_PATH=" + dir / "prefix");
		tool = dir / "prefix/bin/tilewright-batch";
	} else {
		configure.push_back("-DTILEWRIGHT_SOURCE_DIR=" TILEWRIGHT_SOURCE_DIR);
	}
	outcome r = runcmake(configure);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	auto runbuild = [&] {
		outcome b = runcmake({"--build", build});
		EXPECT_EQ(b.status, 0) << b.out << b.err;
		return b;
	};
	// The folders in which a build wrote a sprite; a build with nothing to
	// do starts no run, and Ninja says it has nothing to do.
	auto runs = [&] { return runsin(runbuild()); };
	auto expectnothing = [&](const char *after) {
		auto then = identities();
		outcome b = runbuild();
		EXPECT_EQ(targetsin(b), names{}) << "a build with nothing changed since " << after << " ran tilewright-batch";
		if (std::string(w.generator).rfind("Ninja", 0) == 0) {
			EXPECT_EQ(b.out, "ninja: no work to do.\n") << after;
		}
		EXPECT_EQ(written(then), names{}) << after;
	};

	// Each step below builds on the last; a failure names the step it is in.
	std::optional<testing::ScopedTrace> step;
	// The full build: one run per target, and a line per folder of sprites,
	// nothing per sprite, nothing on standard error.
	step.emplace(__FILE__, __LINE__, "the full build");
	r = runbuild();
	EXPECT_EQ(runsin(r), (names{"level-sprites/levels/cave/deep/", "level-sprites/levels/desert/",
				    "level-sprites/levels/forest/", "sprites/art/", "sprites/art/ui/", "world-sprites/units/",
				    "world-sprites/units/small/", "world-sprites/water/"}));
	EXPECT_EQ(targetsin(r), (names{"game_sprites", "level_sprites", "world_sprites"}));
	EXPECT_EQ(count(r.out + r.err, ".png"), 0u) << r.out << r.err;
	EXPECT_EQ(r.err, "");
	if (w.installed && std::string(w.generator) == "Ninja") {
		// Ninja's status lines, the targets' runs and the game's pack, and
		// after each run the folders it wrote in, and nothing else.
		size_t line = 0;
		for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
			std::string text = r.out.substr(at, end - at), status = "[" + std::to_string(line + 1) + "/4] ";
			if (text.rfind("  SPRITE  ", 0) == 0 && text.back() == '/')
				continue;
			++line;
			EXPECT_TRUE(text == status + "PACK levels.pak" || text.rfind(status + "Updating the sprites of ", 0) == 0)
				<< text;
		}
		EXPECT_EQ(line, 4u) << r.out;
		EXPECT_EQ(count(r.out, "PACK"), 1u) << r.out;
	}
	expectall();
	expectpack();
	// The sprites' folders hold the sprites and the folders they are in,
	// and nothing else.
	names held, want;
	for (const char *top : {"sprites", "level-sprites", "world-sprites"})
		for (auto &entry : std::filesystem::recursive_directory_iterator(build + "/" + top))
			held.push_back(entry.path().string().substr(build.size() + 1) + (entry.is_directory() ? "/" : ""));
	for (auto &c : all)
		for (size_t at = c.sprite.find('/'); at != std::string::npos; at = c.sprite.find('/', at + 1))
			want.push_back(c.sprite.substr(0, at + 1));
	for (auto &c : all)
		want.push_back(c.sprite);
	want = sorted(want);
	want.erase(std::unique(want.begin(), want.end()), want.end());
	for (const char *top : {"sprites/", "level-sprites/", "world-sprites/"})
		want.erase(std::find(want.begin(), want.end(), top));
	EXPECT_EQ(sorted(held), want);
	const std::string sprites = build + "/sprites/art/";
	EXPECT_EQ(readfile(build + "/sprites.txt"),
		  sprites + "hero.png.spr;" + sprites + "slime.png.spr;" + sprites + "ui/icons.png.spr");
	expectnothing("the full build");

	// One sheet changes: only its sprite is written again.
	step.emplace(__FILE__, __LINE__, "a changed sheet");
	auto then = identities();
	find("art/slime.png").bytes = mixedbytes(400, 11);
	writefile(game + "/art/slime.png", find("art/slime.png").bytes);
	touchnewer(game + "/art/slime.png", spritefiles());
	EXPECT_EQ(runs(), names{"sprites/art/"});
	EXPECT_EQ(written(then), names{"art/slime.png"});
	expectnothing("a changed sheet");

	// One sheet's own frame size changes: only its sprite is written again.
	step.emplace(__FILE__, __LINE__, "a sheet's own size changed");
	then = identities();
	edit("\"48;64\"", "\"96;64\"");
	find("art/hero.png").width = 96;
	runs();
	EXPECT_EQ(written(then), names{"art/hero.png"});
	expectnothing("a sheet's own size changed");

	// The default size changes: only the sheets without a size of their own.
	step.emplace(__FILE__, __LINE__, "the default size changed");
	then = identities();
	edit("FRAME_SIZE 16 16", "FRAME_SIZE 16 24");
	find("levels/cave/deep/bat.png").height = 24;
	find("levels/desert/trees.png").height = 24;
	runs();
	EXPECT_EQ(written(then), (names{"levels/cave/deep/bat.png", "levels/desert/trees.png"}));
	expectpack();
	expectnothing("the default size changed");

	// A folder's size changes: only its sheets that have no deeper folder's
	// size or one of their own.
	step.emplace(__FILE__, __LINE__, "a folder's size changed");
	then = identities();
	edit("world/units/ 96 96", "world/units/ 72 80");
	find("world/units/knight.png").width = 72;
	find("world/units/knight.png").height = 80;
	runs();
	EXPECT_EQ(written(then), names{"world/units/knight.png"});
	expectnothing("a folder's size changed");
	expectall();

	// A removed sprite is made again, and only it.
	step.emplace(__FILE__, __LINE__, "a removed sprite");
	then = identities();
	ASSERT_EQ(unlink((build + "/world-sprites/units/small/rat.png.spr").c_str()), 0);
	EXPECT_EQ(runs(), names{"world-sprites/units/small/"});
	EXPECT_EQ(written(then), names{"world/units/small/rat.png"});
	expectnothing("a removed sprite");

	// A sheet added under levels/ is found without a configure of one's own,
	// and is the only one made.
	step.emplace(__FILE__, __LINE__, "an added sheet");
	then = identities();
	writefile(game + "/levels/cave/new.png", "new");
	touchnewer(game + "/levels/cave/new.png", spritefiles());
	runs();
	EXPECT_EQ(readfile(build + "/level-sprites/levels/cave/new.png.spr"), sprite(16, 24, "new"));
	EXPECT_EQ(written(then), names{});
	expectnothing("an added sheet");

	// Sheets that go take their sprites with them, and the folders that
	// leaves empty; nothing else is written.
	step.emplace(__FILE__, __LINE__, "removed sheets");
	then = identities();
	ASSERT_EQ(unlink((game + "/levels/cave/new.png").c_str()), 0);
	ASSERT_EQ(unlink((game + "/world/water/coast.png").c_str()), 0);
	ASSERT_EQ(rmdir((game + "/world/water").c_str()), 0);
	edit("DIRECTORY world/units world/water", "DIRECTORY world/units");
	runs();
	struct stat st;
	EXPECT_NE(stat((build + "/level-sprites/levels/cave/new.png.spr").c_str(), &st), 0);
	EXPECT_NE(stat((build + "/world-sprites/water").c_str(), &st), 0) << "an emptied folder of sprites stayed";
	EXPECT_EQ(stat((build + "/level-sprites/levels/cave/deep").c_str(), &st), 0);
	ASSERT_EQ(all.back().sheet, "world/water/coast.png");
	all.pop_back();
	then.pop_back();
	EXPECT_EQ(written(then), names{});
	expectnothing("removed sheets");

	// A new tool runs every folder's run, which writes every sprite again,
	// though its header and length are right: the new tool's bytes are its
	// own to give.
	step.emplace(__FILE__, __LINE__, "a new tool");
	auto everysheet = [&] {
		names sheets;
		for (auto &c : all)
			sheets.push_back(c.sheet);
		return sheets;
	};
	then = identities();
	touchnewer(tool, spritefiles());
	EXPECT_EQ(runs().size(), 7u);
	EXPECT_EQ(written(then), everysheet());
	expectall();
	expectnothing("a new tool");

	// A build folder that lost what CMake knew of the last configure, as
	// after rm -rf CMakeCache.txt CMakeFiles, still has the stamps of the
	// last runs in tilewright-state/, and writes just the sprite whose size
	// changed meanwhile.
	step.emplace(__FILE__, __LINE__, "a build folder without its CMakeFiles");
	auto reset = [&](const std::vector<std::string> &files) {
		for (auto &f : files)
			ASSERT_EQ(runchild("/bin/rm", {"-rf", build + "/" + f}).status, 0);
		r = runcmake(configure);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	};
	edit("\"96;64\"", "\"96;32\"");
	find("art/hero.png").height = 32;
	reset({"CMakeCache.txt", "CMakeFiles"});
	then = identities();
	runs();
	EXPECT_EQ(written(then), names{"art/hero.png"});
	expectall();
	expectnothing("a build folder without its CMakeFiles");

	// Without tilewright-state/ too, every sprite is written again: with no
	// records of the runs, nothing tells that the sprites there came from
	// this tool.
	step.emplace(__FILE__, __LINE__, "a reset build folder");
	reset({"CMakeCache.txt", "CMakeFiles", "tilewright-state"});
	then = identities();
	runs();
	EXPECT_EQ(written(then), everysheet());
	expectall();
	expectnothing("a reset build folder");

	// The game's install holds its sprites, each at its path under its
	// target's output folder, and nothing of tilewright's; the levels'
	// component holds just theirs.
	step.emplace(__FILE__, __LINE__, "the install");
	tempdir installs;
	r = runcmake({"--install", build, "--prefix", installs / "all"});
	EXPECT_EQ(r.status, 0) << r.err;
	r = runcmake({"--install", build, "--prefix", installs / "levels", "--component", "levels"});
	EXPECT_EQ(r.status, 0) << r.err;
	names installed;
	for (auto &f : installs.list())
		if (f.back() != '/')
			installed.push_back(f);
	EXPECT_EQ(installed, (names{"all/share/game/art/hero.png.spr", "all/share/game/art/slime.png.spr",
				    "all/share/game/art/ui/icons.png.spr", "all/share/game/levels/cave/deep/bat.png.spr",
				    "all/share/game/levels/desert/trees.png.spr",
				    "all/share/game/levels/forest/trees.png.spr", "all/share/game/world/units/knight.png.spr",
				    "all/share/game/world/units/small/bat.png.spr",
				    "all/share/game/world/units/small/rat.png.spr",
				    "levels/share/game/levels/cave/deep/bat.png.spr",
				    "levels/share/game/levels/desert/trees.png.spr",
				    "levels/share/game/levels/forest/trees.png.spr"}));
	for (auto &c : all) {
		std::string under = c.sprite.substr(c.sprite.find('/') + 1);
		if (c.sprite.rfind("world-", 0) == 0)
			under = "world/" + under;
		EXPECT_TRUE(installs.read("all/share/game/" + under) == sprite(c.width, c.height, c.bytes)) << c.sprite;
	}

	// A sprite that fails fails the build, named by its sheet, and leaves
	// the old sprite whole, the others of its folder written; the next build
	// tries it again. Reading a process's own memory at offset 0 fails with
	// EIO.
	step.emplace(__FILE__, __LINE__, "a failed sprite");
	std::string oldslime = readfile(sprites + "slime.png.spr");
	ASSERT_EQ(unlink((game + "/art/slime.png").c_str()), 0);
	ASSERT_EQ(symlink("/proc/self/mem", (game + "/art/slime.png").c_str()), 0); // its time is always now
	find("art/hero.png").bytes = "new hero";
	writefile(game + "/art/hero.png", find("art/hero.png").bytes);
	touchnewer(game + "/art/hero.png", spritefiles());
	for (int build_again = 0; build_again < 2; ++build_again) {
		r = runcmake({"--build", build});
		EXPECT_NE(r.status, 0);
		EXPECT_NE((r.out + r.err).find("tilewright-batch: cannot read '" + game + "/art/slime.png': Input/output error"),
			  std::string::npos)
			<< r.out << r.err;
		EXPECT_EQ(readfile(sprites + "slime.png.spr"), oldslime) << "the failed run changed the old sprite";
		EXPECT_TRUE(readfile(sprites + "hero.png.spr") == sprite(96, 32, "new hero"));
	}
	EXPECT_EQ(pending(dir), names{});

	// tilewright keeps out of the game's way: the game's package stays its
	// own, and tilewright's own tests are not part of its build.
	step.emplace(__FILE__, __LINE__, "tilewright out of the game's way");
	EXPECT_NE(readfile(build + "/CPackConfig.cmake").find("set(CPACK_PACKAGE_NAME \"game\")"), std::string::npos);
	EXPECT_NE(stat((build + "/tilewright/tests").c_str(), &st), 0) << "tilewright's tests are in the game's build";
}

INSTANTIATE_TEST_SUITE_P(Ways, Consumer,
			 testing::Values(way{"InstalledNinja", true, "Ninja"},
					 way{"InstalledMakefiles", true, "Unix Makefiles"},
					 way{"SubdirectoryNinja", false, "Ninja"},
					 way{"SubdirectoryMakefiles", false, "Unix Makefiles"},
					 way{"InstalledNinjaMultiConfig", true, "Ninja Multi-Config"}),
			 [](const testing::TestParamInfo<way> &i) { return i.param.name; });

// A small game of its own folder under dir, against an install of this
// build: the sheets, each with its bytes, and the CMakeLists.txt body after
// find_package().
struct smallgame {
	tempdir &dir;
	std::string generator;
	std::string buildpath = ""; // the build folder, when not dir/build
	std::vector<std::string> options = {}; // more for the configure step, such as -D settings

	std::string game() const { return dir / "game"; }
	std::string builddir() const { return buildpath.empty() ? dir / "build" : buildpath; }
	void sheet(const std::string &name, const std::string &bytes) const
	{
		mkdir(game().c_str(), 0755);
		mkdirs(game(), name);
		writefile(game() + "/" + name, bytes);
	}
	outcome configure(const std::string &body) const
	{
		install(dir / "prefix");
		mkdir(game().c_str(), 0755);
		writefile(game() + "/CMakeLists.txt",
			  "cmake_minimum_required(VERSION 3.25)\nproject(game LANGUAGES NONE)\n"
			  "find_package(tilewright 1.0 REQUIRED)\n" +
				  body);
		std::vector<std::string> args = {"-S", game(), "-B", builddir(), "-G", generator, "-DCMAKE_PREFIX_PATH=" + dir / "prefix"};
		args.insert(args.end(), options.begin(), options.end());
		return runcmake(args);
	}
	outcome build() const { return runcmake({"--build", builddir()}); }
};

bool have(const std::string &generator)
{
	return !std::string(generator.rfind("Ninja", 0) == 0 ? NINJA_PROGRAM : MAKE_PROGRAM).empty();
}

// A generator as a test's name: Ninja, Makefiles, NinjaMultiConfig.
std::string generatorname(const testing::TestParamInfo<const char *> &i)
{
	std::string name = i.param;
	return name == "Ninja" ? "Ninja" : name == "Unix Makefiles" ? "Makefiles" : "NinjaMultiConfig";
}

// The frame size each sheet gets from FRAME_SIZE, FRAME_SIZES' folders and
// sheets, and the sheet's own property.
struct sizecase {
	const char *name;
	std::string arguments, after; // in the call, and after it
	std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> sizes;
	std::string file = "", text = ""; // a frame-size file under the game's folder, and its lines
};

void PrintTo(const sizecase &c, std::ostream *os) { *os << c.name; }

class FrameSizes : public testing::TestWithParam<sizecase> {};

TEST_P(FrameSizes, DeepestFolderAndOwnSizeWin)
{
	const sizecase &c = GetParam();
	if (!have("Ninja"))
		GTEST_SKIP() << "ninja is not installed";
	tempdir dir;
	smallgame g{dir, "Ninja"};
	for (auto &[sheet, size] : c.sizes)
		g.sheet(sheet, "bytes of " + sheet);
	if (!c.file.empty())
		writefile(g.game() + "/" + c.file, c.text);
	outcome r = g.configure("tilewright_add_sprites(s DIRECTORY . ALL " + c.arguments + ")\n" + c.after);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	for (auto &[sheet, size] : c.sizes)
		EXPECT_TRUE(readfile(g.builddir() + "/sprites/" + sheet + ".spr") == sprite(size.first, size.second, "bytes of " + sheet))
			<< sheet;
}

// Every case's sheets; an odd name among them, which Ninja handles.
const std::string odd = "other/e $x:{y}.png";

INSTANTIATE_TEST_SUITE_P(
	Cases, FrameSizes,
	testing::Values(
		sizecase{"DefaultOnly", "FRAME_SIZE 1 2", "",
			 {{"a.png", {1, 2}}, {"ui/b.png", {1, 2}}, {"ui/deep/c.png", {1, 2}}, {"ui/deep/d.png", {1, 2}}, {odd, {1, 2}}}},
		sizecase{"FolderOverDefault", "FRAME_SIZE 1 1 FRAME_SIZES ui/ 2 2", "",
			 {{"a.png", {1, 1}}, {"ui/b.png", {2, 2}}, {"ui/deep/c.png", {2, 2}}, {"ui/deep/d.png", {2, 2}}, {odd, {1, 1}}}},
		sizecase{"DeepestFolderWinsInAnyOrder", "FRAME_SIZE 1 1 FRAME_SIZES ui/deep/ 3 3 ui/ 2 2", "",
			 {{"a.png", {1, 1}}, {"ui/b.png", {2, 2}}, {"ui/deep/c.png", {3, 3}}, {"ui/deep/d.png", {3, 3}}, {odd, {1, 1}}}},
		sizecase{"SheetOverItsFolders", "FRAME_SIZE 1 1 FRAME_SIZES ui/deep/c.png 4 4 ui/deep/ 3 3 ui/ 2 2", "",
			 {{"a.png", {1, 1}}, {"ui/b.png", {2, 2}}, {"ui/deep/c.png", {4, 4}}, {"ui/deep/d.png", {3, 3}}, {odd, {1, 1}}}},
		sizecase{"PropertyOverEverything", "FRAME_SIZE 1 1 FRAME_SIZES ui/deep/c.png 4 4 ui/deep/ 3 3",
			 "set_source_files_properties(ui/deep/c.png PROPERTIES TILEWRIGHT_FRAME_SIZE \"5;6\")",
			 {{"a.png", {1, 1}}, {"ui/b.png", {1, 1}}, {"ui/deep/c.png", {5, 6}}, {"ui/deep/d.png", {3, 3}}, {odd, {1, 1}}}},
		sizecase{"FoldersWithoutDefault", "FRAME_SIZES ./ 7 7 ui/ 8 9 \"" + odd + "\" 10 10", "",
			 {{"a.png", {7, 7}}, {"ui/b.png", {8, 9}}, {"ui/deep/c.png", {8, 9}}, {"ui/deep/d.png", {8, 9}}, {odd, {10, 10}}}},
		// The file's paths are relative to its own folder.
		sizecase{"FileByFolderAndSheet", "FRAME_SIZE 1 1 FRAME_SIZES_FILE ui/frame-sizes", "",
			 {{"a.png", {1, 1}}, {"ui/b.png", {2, 2}}, {"ui/deep/c.png", {4, 4}}, {"ui/deep/d.png", {3, 3}}, {odd, {1, 1}}},
			 "ui/frame-sizes", "# the user interface\n\n./ 2 2\n\t deep/  3\t3 # deeper\n   # deep/c.png 9 9\ndeep/c.png 4 4\n"},
		sizecase{"FileWithBlanksInAPath", "FRAME_SIZES_FILE frame-sizes", "",
			 {{"a.png", {7, 7}}, {"ui/b.png", {7, 7}}, {"ui/deep/c.png", {7, 7}}, {"ui/deep/d.png", {7, 7}}, {odd, {10, 12}}},
			 "frame-sizes", "./\t7 7\n  " + odd + " \t 10 12  \n"},
		// FRAME_SIZES wins for the same path; otherwise the two are one table.
		sizecase{"BuildFileOverFileForOnePath", "FRAME_SIZE 1 1 FRAME_SIZES ui/deep/ 5 5 ui/b.png 6 6 FRAME_SIZES_FILE ui/frame-sizes", "",
			 {{"a.png", {1, 1}}, {"ui/b.png", {6, 6}}, {"ui/deep/c.png", {4, 4}}, {"ui/deep/d.png", {5, 5}}, {odd, {1, 1}}},
			 "ui/frame-sizes", "deep/ 3 3\ndeep/c.png 4 4\nb.png 2 2\n"}),
	[](const testing::TestParamInfo<sizecase> &i) { return i.param.name; });

// Editing the frame-size file configures again by itself, and writes
// exactly the sprites whose size changed.
TEST(FrameSizesFile, EditingWritesJustTheSpritesWhoseSizeChanged)
{
	if (!have("Ninja"))
		GTEST_SKIP() << "ninja is not installed";
	tempdir dir;
	smallgame g{dir, "Ninja"};
	std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> sizes = {
		{"art/a/x.png", {2, 2}}, {"art/a/y.png", {2, 2}}, {"art/b/z.png", {3, 3}}, {"art/w.png", {1, 1}}};
	for (auto &[sheet, size] : sizes)
		g.sheet(sheet, "bytes of " + sheet);
	const std::string file = g.game() + "/art/frame-sizes";
	writefile(file, "a/ 2 2\nb/z.png 3 3\n");
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art FRAME_SIZES_FILE art/frame-sizes ALL)\n").status, 0);
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	auto spriteof = [&](const std::string &sheet) { return g.builddir() + "/sprites/" + sheet + ".spr"; };
	auto spritefiles = [&] {
		std::vector<std::string> files;
		for (auto &[sheet, size] : sizes)
			files.push_back(spriteof(sheet));
		return andstamps(files, g.builddir());
	};
	struct edit {
		const char *what, *text;
		std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> changed; // the sheets written, at their new sizes
	};
	for (const edit &e : {edit{"a sheet's size", "a/ 2 2\nb/z.png 4 4\n", {{"art/b/z.png", {4, 4}}}},
			      edit{"a sheet's own line added", "a/ 2 2\na/y.png 5 5\nb/z.png 4 4\n", {{"art/a/y.png", {5, 5}}}},
			      edit{"a folder's size", "a/ 6 2\na/y.png 5 5\nb/z.png 4 4\n", {{"art/a/x.png", {6, 2}}}},
			      edit{"comments only", "# sizes\n\na/ 6 2 # x\na/y.png 5 5\nb/z.png 4 4\n", {}},
			      edit{"the file's own folder", "./ 7 7\na/ 6 2\na/y.png 5 5\nb/z.png 4 4\n", {{"art/w.png", {7, 7}}}}}) {
		SCOPED_TRACE(e.what);
		std::map<std::string, fileidentity> then;
		for (auto &[sheet, size] : sizes)
			then[sheet] = identify(spriteof(sheet));
		writefile(file, e.text);
		touchnewer(file, spritefiles());
		r = g.build();
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		std::vector<std::string> written, expected;
		for (auto &[sheet, size] : e.changed) {
			sizes[sheet] = size;
			expected.push_back(sheet);
		}
		for (auto &[sheet, size] : sizes) {
			if (!(identify(spriteof(sheet)) == then[sheet]))
				written.push_back(sheet);
			EXPECT_TRUE(readfile(spriteof(sheet)) == sprite(size.first, size.second, "bytes of " + sheet)) << sheet;
		}
		EXPECT_EQ(written, expected);
	}
}

// PATTERN takes several globs: a sheet that matches any is taken, once;
// one that matches none is left out.
TEST(Patterns, EverySheetMatchingAnyGlobOnce)
{
	tempdir dir;
	smallgame g{dir, "Unix Makefiles"};
	for (const char *sheet : {"art/a.png", "art/B.PNG", "art/ui/c.png", "art/d.jpg", "art/e.PNG.txt"})
		g.sheet(sheet, sheet);
	outcome r = g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art PATTERN *.png *.PNG a* ALL)\n"
				"get_target_property(sprites s TILEWRIGHT_SPRITES)\n"
				"file(WRITE ${CMAKE_BINARY_DIR}/sprites.txt \"${sprites}\")\n");
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	const std::string sprites = g.builddir() + "/sprites/art/";
	EXPECT_EQ(readfile(g.builddir() + "/sprites.txt"),
		  sprites + "B.PNG.spr;" + sprites + "a.png.spr;" + sprites + "ui/c.png.spr");
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	for (const char *sheet : {"a.png", "B.PNG", "ui/c.png"})
		EXPECT_TRUE(readfile(sprites + sheet + ".spr") == sprite(1, 1, std::string("art/") + sheet)) << sheet;
}

// TILEWRIGHT_BATCH_FLAGS goes to every run: -v names each sprite written,
// by its path from the top build folder, where the runs run.
TEST(BatchFlags, GoToEveryRun)
{
	if (!have("Ninja"))
		GTEST_SKIP() << "ninja is not installed";
	tempdir dir;
	smallgame g{dir, "Ninja"};
	g.options = {"-DTILEWRIGHT_BATCH_FLAGS=-v -j1"};
	g.sheet("art/a.png", "a");
	g.sheet("art/ui/b.png", "b");
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art ALL)\n").status, 0);
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	for (const char *sheet : {"a.png", "ui/b.png"}) {
		std::string from = g.game() + "/art/" + sheet, to = std::string("sprites/art/") + sheet + ".spr";
		EXPECT_EQ(count(r.out, "'" + from + "' -> '" + to + "'\n"), 1u) << r.out;
	}
}

// A changed TILEWRIGHT_BATCH_FLAGS under make runs the target's run again,
// as its command changed, and writes no sprite that is up to date, though
// make removes the output of a rule whose command changed: the run's stamp.
TEST(BatchFlags, AChangedValueUnderMakeWritesNoSpriteAgain)
{
	tempdir dir;
	smallgame g{dir, "Unix Makefiles"};
	const std::vector<std::string> sheets = {"art/a.png", "art/ui/b.png"};
	for (auto &sheet : sheets)
		g.sheet(sheet, sheet);
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art ALL)\n").status, 0);
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	auto spriteof = [&](const std::string &sheet) { return g.builddir() + "/sprites/" + sheet + ".spr"; };
	std::vector<fileidentity> then;
	for (auto &sheet : sheets)
		then.push_back(identify(spriteof(sheet)));
	r = runcmake({g.builddir(), "-DTILEWRIGHT_BATCH_FLAGS=-j1"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(targetsin(r), std::vector<std::string>{"s"}) << r.out;
	EXPECT_EQ(runsin(r), std::vector<std::string>{}) << r.out;
	for (size_t i = 0; i < sheets.size(); ++i) {
		EXPECT_TRUE(readfile(spriteof(sheets[i])) == sprite(1, 1, sheets[i])) << sheets[i];
		EXPECT_TRUE(identify(spriteof(sheets[i])) == then[i]) << sheets[i] << " was written again";
	}
}

// Links to folders under DIRECTORY: each real folder searched once, a link
// to one searched already or to an ancestor of one left alone.
TEST(Links, EveryRealFolderIsSearchedOnce)
{
	tempdir dir;
	smallgame g{dir, "Unix Makefiles"};
	g.sheet("levels/a.png", "a");
	g.sheet("levels/cave/b.png", "b");
	g.sheet("shared/s.png", "s");
	for (auto [link, to] : std::vector<std::pair<const char *, const char *>>{{"levels/loop", "."},
										  {"levels/up", ".."},
										  {"levels/again", "cave"},
										  {"levels/cave/back", "../.."},
										  {"levels/shared", "../shared"},
										  {"levels/shared2", "../shared"},
										  {"shared/home", "../levels"}})
		ASSERT_EQ(symlink(to, (g.game() + "/" + link).c_str()), 0) << link;
	outcome r = g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY levels)\n"
				"get_target_property(sprites s TILEWRIGHT_SPRITES)\n"
				"file(WRITE ${CMAKE_BINARY_DIR}/sprites.txt \"${sprites}\")\n");
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	const std::string sprites = g.builddir() + "/sprites/levels/";
	EXPECT_EQ(readfile(g.builddir() + "/sprites.txt"),
		  sprites + "a.png.spr;" + sprites + "cave/b.png.spr;" + sprites + "shared/s.png.spr");
}

// A build folder inside the folder searched is left out of the search: its
// sprites are no sheets, and its changes do not reconfigure.
TEST(Links, BuildFolderInsideTheSearchIsLeftOut)
{
	if (!have("Ninja"))
		GTEST_SKIP() << "ninja is not installed";
	tempdir dir;
	smallgame g{dir, "Ninja", dir / "game/build"};
	g.sheet("a.png", "a");
	outcome r = g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY . PATTERN *.png* ALL)\n"
				"get_target_property(sprites s TILEWRIGHT_SPRITES)\n"
				"file(WRITE ${CMAKE_BINARY_DIR}/sprites.txt \"${sprites}\")\n");
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = g.build();
	EXPECT_EQ(r.out, "ninja: no work to do.\n");
	EXPECT_EQ(readfile(g.builddir() + "/sprites.txt"), g.builddir() + "/sprites/a.png.spr");
}

// A folder of sprites removed, with the folders in it, is made again by
// the build after, which writes its sprites and no other; the build after
// that runs nothing.
class RemovedFolder : public testing::TestWithParam<const char *> {};

TEST_P(RemovedFolder, IsMadeAgainWithItsSprites)
{
	const std::string generator = GetParam();
	if (!have(generator))
		GTEST_SKIP() << generator << " is not installed";
	tempdir dir;
	smallgame g{dir, generator};
	const std::vector<std::string> sheets = {"art/a.png", "art/ui/b.png", "art/ui/deep/c.png", "art/z/d.png"};
	for (auto &sheet : sheets)
		g.sheet(sheet, "bytes of " + sheet);
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art ALL)\n").status, 0);
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	auto spriteof = [&](const std::string &sheet) { return g.builddir() + "/sprites/" + sheet + ".spr"; };
	const fileidentity kept = identify(spriteof("art/z/d.png"));
	ASSERT_EQ(runchild("/bin/rm", {"-rf", g.builddir() + "/sprites/art/ui"}).status, 0);
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	for (auto &sheet : sheets)
		EXPECT_TRUE(readfile(spriteof(sheet)) == sprite(1, 1, "bytes of " + sheet)) << sheet;
	EXPECT_TRUE(identify(spriteof("art/z/d.png")) == kept) << "a sprite of another folder was written again";
	EXPECT_EQ(runsin(r), (std::vector<std::string>{"sprites/art/ui/", "sprites/art/ui/deep/"})) << r.out;
	// The folders made again changed the time of the one above them within
	// the run, whose stamp is dated at its end: the next build runs nothing.
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(targetsin(r), std::vector<std::string>{}) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Generators, RemovedFolder, testing::Values("Ninja", "Unix Makefiles"),
			 generatorname);

// A target may be named like its output folder, sprites/, under every
// generator, though Ninja names a target and a file alike; a sprite right
// in that folder, removed, is written again, and only it.
class TargetName : public testing::TestWithParam<const char *> {};

TEST_P(TargetName, MayBeItsOutputFoldersName)
{
	const std::string generator = GetParam();
	if (!have(generator))
		GTEST_SKIP() << generator << " is not installed";
	tempdir dir;
	smallgame g{dir, generator};
	g.sheet("art/a.png", "a");
	g.sheet("art/ui/b.png", "b");
	outcome r = g.configure("tilewright_add_sprites(sprites FRAME_SIZE 1 1 DIRECTORY art BASE_DIRECTORY art ALL)\n");
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	const std::string sprites = g.builddir() + "/sprites/";
	EXPECT_TRUE(readfile(sprites + "a.png.spr") == sprite(1, 1, "a"));
	EXPECT_TRUE(readfile(sprites + "ui/b.png.spr") == sprite(1, 1, "b"));
	const fileidentity kept = identify(sprites + "ui/b.png.spr");
	r = g.build();
	EXPECT_EQ(targetsin(r), std::vector<std::string>{}) << r.out;

	ASSERT_EQ(unlink((sprites + "a.png.spr").c_str()), 0);
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(runsin(r), std::vector<std::string>{"sprites/"}) << r.out;
	EXPECT_TRUE(readfile(sprites + "a.png.spr") == sprite(1, 1, "a"));
	EXPECT_TRUE(identify(sprites + "ui/b.png.spr") == kept);
	r = g.build();
	EXPECT_EQ(targetsin(r), std::vector<std::string>{}) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Generators, TargetName, testing::Values("Ninja", "Unix Makefiles", "Ninja Multi-Config"),
			 generatorname);

// The sprites of sheets that are gone go, where they are still sprites,
// with the folders that leaves empty, and nothing else: a file of the
// user's in a sprite's place stays, and so does a folder holding one; a link
// where a folder was stays, and so do the folder it leads to and what that
// holds, as the run removes nothing through a link.
TEST(StaleSprites, GoWithTheirEmptiedFoldersOnly)
{
	if (!have("Ninja"))
		GTEST_SKIP() << "ninja is not installed";
	tempdir dir;
	smallgame g{dir, "Ninja"};
	for (const char *sheet : {"art/a/x.png", "art/b/deep/y.png", "art/c/z.png", "art/d/w.png", "art/e.png", "art/f/v.png"})
		g.sheet(sheet, sheet);
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art ALL)\n").status, 0);
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	const std::string sprites = g.builddir() + "/sprites/art";
	writefile(sprites + "/c/z.png.spr", "mine");
	ASSERT_EQ(runchild("/bin/mv", {sprites + "/d", dir / "elsewhere"}).status, 0);
	ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (sprites + "/d").c_str()), 0);
	writefile(sprites + "/f/notes.txt", "mine too");
	for (const char *sheet : {"art/b/deep/y.png", "art/c/z.png", "art/d/w.png", "art/f/v.png"})
		ASSERT_EQ(unlink((g.game() + "/" + sheet).c_str()), 0);

	r = g.build();
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	std::vector<std::string> left;
	for (auto &f : dir.list())
		if (f.rfind("build/sprites/", 0) == 0 || f.rfind("elsewhere/", 0) == 0)
			left.push_back(f);
	EXPECT_EQ(left, (std::vector<std::string>{"build/sprites/", "build/sprites/art/", "build/sprites/art/a/",
						  "build/sprites/art/a/x.png.spr", "build/sprites/art/c/",
						  "build/sprites/art/c/z.png.spr", "build/sprites/art/d",
						  "build/sprites/art/e.png.spr", "build/sprites/art/f/",
						  "build/sprites/art/f/notes.txt", "elsewhere/", "elsewhere/w.png.spr"}));
	EXPECT_EQ(readfile(sprites + "/c/z.png.spr"), "mine");
	EXPECT_EQ(readfile(sprites + "/f/notes.txt"), "mine too");
}

// A renamed folder of sheets: the next build configures again by itself,
// writes the sprites of the folder's new name, and removes those of the old
// one with the folders that leaves empty; the build after runs nothing.
class RenamedFolder : public testing::TestWithParam<const char *> {};

TEST_P(RenamedFolder, MovesItsSprites)
{
	const std::string generator = GetParam();
	if (!have(generator))
		GTEST_SKIP() << generator << " is not installed";
	tempdir dir;
	smallgame g{dir, generator};
	for (const char *sheet : {"art/a.png", "art/old/b.png", "art/old/deep/c.png"})
		g.sheet(sheet, sheet);
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art ALL)\n").status, 0);
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	const fileidentity kept = identify(g.builddir() + "/sprites/art/a.png.spr");

	ASSERT_EQ(rename((g.game() + "/art/old").c_str(), (g.game() + "/art/new").c_str()), 0);
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::vector<std::string> sprites;
	for (auto &f : dir.list())
		if (f.rfind("build/sprites/", 0) == 0)
			sprites.push_back(f);
	EXPECT_EQ(sprites, (std::vector<std::string>{"build/sprites/", "build/sprites/art/", "build/sprites/art/a.png.spr",
						     "build/sprites/art/new/", "build/sprites/art/new/b.png.spr",
						     "build/sprites/art/new/deep/", "build/sprites/art/new/deep/c.png.spr"}));
	for (auto [sheet, bytes] : std::vector<std::pair<const char *, const char *>>{
		     {"art/new/b.png", "art/old/b.png"}, {"art/new/deep/c.png", "art/old/deep/c.png"}})
		EXPECT_TRUE(readfile(g.builddir() + "/sprites/" + sheet + ".spr") == sprite(1, 1, bytes)) << sheet;
	EXPECT_TRUE(identify(g.builddir() + "/sprites/art/a.png.spr") == kept);
	r = g.build();
	EXPECT_EQ(targetsin(r), std::vector<std::string>{}) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Generators, RenamedFolder, testing::Values("Ninja", "Unix Makefiles"),
			 generatorname);

// A folder of sheets whose name CMake's own script for make cannot hold
// between plain quotes (a '"' ends the string, a '${' or '$ENV{' reads a
// variable), under make: a build with nothing to do configures nothing and
// runs nothing, and a sheet added there configures again by itself and is
// written.
struct quotedcase {
	const char *name;
	std::string folder; // under art
};

void PrintTo(const quotedcase &c, std::ostream *os) { *os << c.name; }

class QuotedFolder : public testing::TestWithParam<quotedcase> {};

TEST_P(QuotedFolder, UnderMakeConfiguresAgainOnlyWhenItChanges)
{
	const std::string folder = "art/" + GetParam().folder;
	tempdir dir;
	smallgame g{dir, "Unix Makefiles"};
	g.sheet(folder + "/a.png", "a");
	g.sheet("art/b.png", "b");
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art ALL)\n").status, 0);
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out.find("Configuring"), std::string::npos) << r.out;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(runsin(r), std::vector<std::string>{}) << r.out;

	g.sheet(folder + "/c.png", "c");
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("Configuring"), std::string::npos) << r.out;
	for (auto [sheet, bytes] : std::vector<std::pair<std::string, const char *>>{
		     {folder + "/a.png", "a"}, {folder + "/c.png", "c"}, {"art/b.png", "b"}})
		EXPECT_TRUE(readfile(g.builddir() + "/sprites/" + sheet + ".spr") == sprite(1, 1, bytes)) << sheet;
}

INSTANTIATE_TEST_SUITE_P(Names, QuotedFolder,
			 testing::Values(quotedcase{"Quote", "say \"hi\""}, quotedcase{"Variable", "a${b}"},
					 quotedcase{"EnvironmentVariable", "a$ENV{b}"}),
			 [](const testing::TestParamInfo<quotedcase> &i) { return i.param.name; });

// A folder whose name ends in ')', which make reads as a member of an
// archive: a build with nothing to do runs nothing, a removed sprite there
// is written again, and so is the folder removed whole.
class ArchiveLikeFolder : public testing::TestWithParam<const char *> {};

TEST_P(ArchiveLikeFolder, IsBuiltLikeAnyOther)
{
	const std::string generator = GetParam();
	if (!have(generator))
		GTEST_SKIP() << generator << " is not installed";
	tempdir dir;
	smallgame g{dir, generator};
	// No sheet right under art/: a folder made again changes the time of the
	// one above it, whose run may be done by then and would run once more.
	const std::vector<std::string> sheets = {"art/fx (old)/a.png", "art/fx (old)/b.png", "art/z/c.png"};
	for (auto &sheet : sheets)
		g.sheet(sheet, "bytes of " + sheet);
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 1 2 DIRECTORY art ALL)\n").status, 0);
	const std::string folder = g.builddir() + "/sprites/art/fx (old)";
	auto expectall = [&] {
		for (auto &sheet : sheets)
			EXPECT_TRUE(readfile(g.builddir() + "/sprites/" + sheet + ".spr") == sprite(1, 2, "bytes of " + sheet)) << sheet;
	};
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	expectall();
	r = g.build();
	EXPECT_EQ(runsin(r), std::vector<std::string>{}) << r.out;

	ASSERT_EQ(unlink((folder + "/a.png.spr").c_str()), 0);
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(runsin(r), std::vector<std::string>{"sprites/art/fx (old)/"}) << r.out;
	expectall();

	std::filesystem::remove_all(folder);
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	expectall();
	r = g.build();
	EXPECT_EQ(runsin(r), std::vector<std::string>{}) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Generators, ArchiveLikeFolder, testing::Values("Ninja", "Unix Makefiles"),
			 generatorname);

// tilewright_install_sprites() installs a sprite whatever its name holds of
// what a CMake script reads, quotes and a ${...}, in a sheet's name and in a
// folder's: into a prefix, under DESTDIR, and to an absolute DESTINATION.
TEST(InstallSprites, NamesInstallAsTheyAre)
{
	if (!have("Ninja"))
		GTEST_SKIP() << "ninja is not installed";
	tempdir dir;
	smallgame g{dir, "Ninja"};
	const std::vector<std::string> sheets = {"art/say \"hi\".png", "art/${CMAKE_INSTALL_PREFIX}.png", "art/q \"x\" ${y}/b.png",
						 "art/plain.png"};
	for (auto &sheet : sheets)
		g.sheet(sheet, "bytes of " + sheet);
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 2 3 DIRECTORY art BASE_DIRECTORY art ALL)\n"
			      "tilewright_install_sprites(s DESTINATION share/game)\n"
			      "tilewright_install_sprites(s DESTINATION ${CMAKE_BINARY_DIR}/absolute COMPONENT far)\n")
			  .status,
		  0);
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	struct installcase {
		const char *what;
		std::vector<std::string> args;
		std::string destdir, root; // DESTDIR (empty for none), and where the sprites must be
	};
	for (const installcase &c :
	     {installcase{"into a prefix", {"--prefix", dir / "prefix-game"}, "", dir / "prefix-game/share/game"},
	      installcase{"under DESTDIR", {"--prefix", "/opt/game"}, dir / "staged", dir / "staged/opt/game/share/game"},
	      installcase{"to an absolute folder", {"--component", "far"}, "", g.builddir() + "/absolute"}}) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"DESTDIR=" + c.destdir, cmake, "--install", g.builddir()};
		args.insert(args.end(), c.args.begin(), c.args.end());
		r = runchild("/usr/bin/env", args);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(r.err, "");
		for (auto &sheet : sheets) {
			std::string name = sheet.substr(4) + ".spr";
			EXPECT_TRUE(readfile(c.root + "/" + name) == sprite(2, 3, "bytes of " + sheet)) << name;
		}
	}
}

// Ctrl-C in the middle of a build, then a build again: every sprite whole,
// no unfinished one left, and then nothing more to do. A sheet that is a
// FIFO holds its run in the middle of writing its sprite until the test
// lets it go.
class Interrupted : public testing::TestWithParam<const char *> {};

TEST_P(Interrupted, RebuildsEverySpriteWhole)
{
	const std::string generator = GetParam();
	if (!have(generator))
		GTEST_SKIP() << generator << " is not installed";
	tempdir dir;
	smallgame g{dir, generator};
	std::vector<std::string> sheets;
	for (const char *folder : {"a", "b", "c"})
		for (int i = 0; i < 10; ++i) {
			sheets.push_back(std::string("art/") + folder + "/s" + std::to_string(i) + ".png");
			g.sheet(sheets.back(), mixedbytes(1000 + static_cast<size_t>(i), static_cast<unsigned>(i)));
		}
	const std::string slow = g.game() + "/art/b/slow.png";
	ASSERT_EQ(mkfifo(slow.c_str(), 0644), 0);
	outcome r = g.configure("tilewright_add_sprites(s FRAME_SIZE 4 4 DIRECTORY art ALL)\n");
	ASSERT_EQ(r.status, 0) << r.out << r.err;

	// In a session of its own, as a shell runs a build, so that SIGINT goes
	// to the whole build as Ctrl-C sends it.
	child build("/usr/bin/setsid", {cmake, "--build", g.builddir()});
	int fifo = -1;
	ASSERT_TRUE(eventually([&] { return (fifo = open(slow.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
	ASSERT_EQ(write(fifo, "partly", 6), 6);
	const std::string folder = g.builddir() + "/sprites/art/b";
	ASSERT_TRUE(eventually([&] { return sizeat(pendingsprite(folder, "slow.png.spr")) > 0; }));
	ASSERT_EQ(kill(-build.pid(), SIGINT), 0);
	r = build.finish();
	close(fifo);
	EXPECT_NE(r.status, 0) << r.out << r.err;
	EXPECT_EQ(pending(dir), std::vector<std::string>{});
	for (auto &sheet : sheets) {
		std::string made = g.builddir() + "/sprites/" + sheet + ".spr";
		if (sizeat(made) >= 0) {
			EXPECT_TRUE(readfile(made) == sprite(4, 4, readfile(g.game() + "/" + sheet))) << made;
		}
	}

	ASSERT_EQ(unlink(slow.c_str()), 0);
	writefile(slow, "slow");
	sheets.push_back("art/b/slow.png");
	r = g.build();
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	for (auto &sheet : sheets)
		EXPECT_TRUE(readfile(g.builddir() + "/sprites/" + sheet + ".spr") == sprite(4, 4, readfile(g.game() + "/" + sheet)))
			<< sheet;
	EXPECT_EQ(pending(dir), std::vector<std::string>{});
	r = g.build();
	EXPECT_EQ(runsin(r), std::vector<std::string>{}) << r.out;
}

// Ctrl-C in a build that writes every sprite of a folder again, each
// sheet having changed: the sprites already written stay, whole and new,
// the one held part-way stays whole and old, and the next build writes just
// that one. Ninja removes the changed outputs of a command it interrupts, so
// no sprite may be an output of the folder's command.
TEST_P(Interrupted, KeepsEveryWrittenSpriteAndTheNextBuildWritesTheRest)
{
	const std::string generator = GetParam();
	if (!have(generator))
		GTEST_SKIP() << generator << " is not installed";
	tempdir dir;
	smallgame g{dir, generator};
	std::vector<std::string> sheets;
	for (int i = 0; i < 200; ++i) {
		char name[32];
		snprintf(name, sizeof name, "art/s%03d.png", i);
		sheets.push_back(name);
		g.sheet(name, "old " + mixedbytes(50 + static_cast<size_t>(i), static_cast<unsigned>(i)));
	}
	const std::string slow = g.game() + "/art/slow.png";
	ASSERT_EQ(mkfifo(slow.c_str(), 0644), 0);
	outcome r = g.configure("tilewright_add_sprites(s FRAME_SIZE 4 4 DIRECTORY art ALL)\n");
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	const std::string folder = g.builddir() + "/sprites/art";
	auto spriteof = [&](const std::string &sheet) { return g.builddir() + "/sprites/" + sheet + ".spr"; };
	auto spritefiles = [&] {
		std::vector<std::string> files{spriteof("art/slow.png")};
		for (auto &sheet : sheets)
			files.push_back(spriteof(sheet));
		return andstamps(files, g.builddir());
	};
	// A build in a session of its own, as a shell runs one, so that SIGINT
	// goes to the whole build as Ctrl-C sends it; it is held on the FIFO
	// sheet once it has a reader.
	auto startbuild = [&] { return std::make_unique<child>("/usr/bin/setsid", std::vector<std::string>{cmake, "--build", g.builddir()}); };
	auto openfifo = [&] {
		int fd = -1;
		EXPECT_TRUE(eventually([&] { return (fd = open(slow.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
		return fd;
	};

	// The first build, the FIFO sheet let go at once.
	auto build = startbuild();
	int fifo = openfifo();
	ASSERT_GE(fifo, 0);
	ASSERT_EQ(write(fifo, "old slow", 8), 8);
	close(fifo);
	r = build->finish();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_TRUE(readfile(spriteof("art/slow.png")) == sprite(4, 4, "old slow"));

	// Every sheet changes; the build is stopped while it holds the FIFO
	// sheet part-way, once every other sprite is written.
	for (auto &sheet : sheets)
		writefile(g.game() + "/" + sheet, "new " + readfile(g.game() + "/" + sheet).substr(4));
	for (auto &sheet : sheets)
		touchnewer(g.game() + "/" + sheet, spritefiles());
	build = startbuild();
	fifo = openfifo();
	ASSERT_GE(fifo, 0);
	ASSERT_EQ(write(fifo, "partly", 6), 6);
	ASSERT_TRUE(eventually([&] { return sizeat(pendingsprite(folder, "slow.png.spr")) > 0; }));
	ASSERT_TRUE(eventually([&] {
		return std::all_of(sheets.begin(), sheets.end(), [&](auto &sheet) {
			return sizeat(spriteof(sheet)) > 0 && readfile(spriteof(sheet)).substr(24, 3) == "new";
		});
	}));
	ASSERT_EQ(kill(-build->pid(), SIGINT), 0);
	r = build->finish();
	close(fifo);
	EXPECT_NE(r.status, 0) << r.out << r.err;
	EXPECT_EQ(pending(dir), std::vector<std::string>{});
	size_t gone = 0;
	for (auto &sheet : sheets) {
		if (sizeat(spriteof(sheet)) < 0)
			++gone;
		else
			EXPECT_TRUE(readfile(spriteof(sheet)) == sprite(4, 4, readfile(g.game() + "/" + sheet))) << sheet;
	}
	EXPECT_EQ(gone, 0u) << "of " << sheets.size() << " sprites written before the interrupt";
	EXPECT_TRUE(readfile(spriteof("art/slow.png")) == sprite(4, 4, "old slow"));

	// The next build writes the held sprite and no other.
	std::vector<fileidentity> then;
	for (auto &sheet : sheets)
		then.push_back(identify(spriteof(sheet)));
	ASSERT_EQ(unlink(slow.c_str()), 0);
	writefile(slow, "new slow");
	r = g.build();
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(readfile(spriteof("art/slow.png")) == sprite(4, 4, "new slow"));
	for (size_t i = 0; i < sheets.size(); ++i) {
		EXPECT_TRUE(readfile(spriteof(sheets[i])) == sprite(4, 4, readfile(g.game() + "/" + sheets[i]))) << sheets[i];
		EXPECT_TRUE(identify(spriteof(sheets[i])) == then[i]) << sheets[i] << " was written again";
	}
	r = g.build();
	EXPECT_EQ(runsin(r), std::vector<std::string>{}) << r.out;
}

// A build stopped just after a folder's run touched its stamp loses the
// stamp: the generator removes the output of a command it stopped whose
// time changed. The next build runs that folder again and writes just what
// is out of date, here one changed sheet's sprite, not every sprite of it.
TEST_P(Interrupted, ALostStampWritesJustWhatIsOutOfDate)
{
	const std::string generator = GetParam();
	if (!have(generator))
		GTEST_SKIP() << generator << " is not installed";
	tempdir dir;
	smallgame g{dir, generator};
	const std::vector<std::string> sheets = {"art/a.png", "art/b.png", "art/c.png"};
	for (auto &sheet : sheets)
		g.sheet(sheet, "old " + sheet);
	ASSERT_EQ(g.configure("tilewright_add_sprites(s FRAME_SIZE 4 4 DIRECTORY art ALL)\n").status, 0);
	outcome r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	auto spriteof = [&](const std::string &sheet) { return g.builddir() + "/sprites/" + sheet + ".spr"; };
	std::vector<std::string> stamps, spritefiles;
	for (auto &f : dir.list())
		if (f.size() > 6 && f.compare(f.size() - 6, 6, ".stamp") == 0)
			stamps.push_back(dir / f);
	ASSERT_EQ(stamps.size(), 1u);
	for (auto &sheet : sheets)
		spritefiles.push_back(spriteof(sheet));
	spritefiles = andstamps(spritefiles, g.builddir());

	ASSERT_EQ(unlink(stamps[0].c_str()), 0);
	writefile(g.game() + "/art/b.png", "new art/b.png");
	touchnewer(g.game() + "/art/b.png", spritefiles);
	std::vector<fileidentity> then;
	for (auto &sheet : sheets)
		then.push_back(identify(spriteof(sheet)));
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	for (size_t i = 0; i < sheets.size(); ++i) {
		EXPECT_TRUE(readfile(spriteof(sheets[i])) == sprite(4, 4, readfile(g.game() + "/" + sheets[i]))) << sheets[i];
		EXPECT_EQ(identify(spriteof(sheets[i])) == then[i], sheets[i] != "art/b.png") << sheets[i];
	}
	r = g.build();
	EXPECT_EQ(runsin(r), std::vector<std::string>{}) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Generators, Interrupted, testing::Values("Ninja", "Unix Makefiles", "Ninja Multi-Config"),
			 generatorname);

// Names that reach no build file but through a link, or that a generator
// holds: each sheet is written, and a build with nothing to do runs
// nothing.
struct takencase {
	const char *name;
	const char *generator;
	std::string call;                 // the call, its sheets under art
	std::vector<std::string> sheets;  // its sheets under the game's folder
	std::string other = "";           // a file that is no sheet
};

void PrintTo(const takencase &c, std::ostream *os) { *os << c.name; }

class TakenNames : public testing::TestWithParam<takencase> {};

TEST_P(TakenNames, AreBuiltAndLeftAlone)
{
	const takencase &c = GetParam();
	if (!have(c.generator))
		GTEST_SKIP() << c.generator << " is not installed";
	tempdir dir;
	smallgame g{dir, c.generator};
	for (auto &sheet : c.sheets)
		g.sheet(sheet, "bytes of " + sheet);
	if (!c.other.empty())
		g.sheet(c.other, "not a sheet");
	outcome r = g.configure(c.call + "\n");
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	for (auto &sheet : c.sheets)
		EXPECT_TRUE(readfile(g.builddir() + "/sprites/" + sheet + ".spr") == sprite(1, 1, "bytes of " + sheet)) << sheet;
	r = g.build();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(targetsin(r), std::vector<std::string>{}) << r.out;
	EXPECT_EQ(r.out.find("Re-running CMake"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
	Names, TakenNames,
	testing::Values(takencase{"BarInFolderWithoutSheetsUnderNinja", "Ninja",
				  "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art ALL)", {"art/d.png"}, "art/a|b/notes.txt"},
			// The property puts the sheet's path on the run's command line.
			takencase{"HashAndAnglesUnderMake", "Unix Makefiles",
				  "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art ALL)\n"
				  "set_source_files_properties(\"art/a#b.png\" PROPERTIES TILEWRIGHT_FRAME_SIZE \"1;1\")",
				  {"art/a#b.png", "art/c<d>.png", "art/e.png"}}),
	[](const testing::TestParamInfo<takencase> &i) { return i.param.name; });

struct brokencase {
	const char *name;
	std::string body;    // the project after its project() line
	std::string message; // what configuring must say; @GAME@ is its folder, @DIR@ the one above
	std::string sheet = "";                 // another sheet in the game's folder
	const char *generator = "Unix Makefiles"; // the one the name needs
	bool insource = false;                    // built in the game's own folder
	std::string othersheet = "";              // one more sheet in the game's folder
	std::string sizes = "";                   // when set, the lines of art/frame-sizes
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
	for (auto &sheet : {c.sheet, c.othersheet})
		if (!sheet.empty()) {
			mkdirs(dir / "game", sheet);
			dir.write("game/" + sheet, "x");
		}
	if (!c.sizes.empty())
		dir.write("game/art/frame-sizes", c.sizes);
	dir.write("game/CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject(game LANGUAGES NONE)\n" + c.body);

	outcome r = runcmake({"-S", dir / "game", "-B", dir / (c.insource ? "game" : "build"), "-G", c.generator,
			      "-DCMAKE_PREFIX_PATH=" + dir / "prefix"});

	EXPECT_NE(r.status, 0);
	// CMake folds long messages over lines; compare with the folds undone.
	std::string said = replaceall(r.out + r.err, "\n  ", " ");
	std::string message = replaceall(replaceall(c.message, "@GAME@", dir / "game"), "@DIR@", dir.path());
	EXPECT_NE(said.find(message), std::string::npos) << said;
}

const std::string find = "find_package(tilewright 1.0 REQUIRED)\n";
const std::string filed = "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art FRAME_SIZES_FILE art/frame-sizes)";

INSTANTIATE_TEST_SUITE_P(
	Cases, BrokenConsumer,
	testing::Values(
		brokencase{"FrameSizeNotDigits", find + "tilewright_add_sprites(s FRAME_SIZE 32 x SHEETS a.png)",
			   "tilewright_add_sprites(s): --size=32xx: frame height 'x' is not a number"},
		brokencase{"FrameSizeOneNumber", find + "tilewright_add_sprites(s FRAME_SIZE 32 SHEETS a.png)",
			   "tilewright_add_sprites(s): the frame size \"32\" is not a width and a height"},
		brokencase{"FrameSizeTooLarge", find + "tilewright_add_sprites(s FRAME_SIZE 1 02147483648 SHEETS a.png)",
			   "tilewright_add_sprites(s): --size=1x02147483648: frame height '02147483648' is out of range (largest is 2147483647)"},
		brokencase{"SheetFrameSizeNotAList",
			   find + "tilewright_add_sprites(s SHEETS a.png)\n"
				  "set_source_files_properties(a.png PROPERTIES TILEWRIGHT_FRAME_SIZE \"48 64\")",
			   "TILEWRIGHT_FRAME_SIZE of @GAME@/a.png: the frame size \"48 64\" is not a width and a height"},
		brokencase{"NoFrameSize", find + "tilewright_add_sprites(s SHEETS a.png)",
			   "tilewright_add_sprites(s): the sheet '@GAME@/a.png' has no frame size"},
		brokencase{"MissingSheet", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png missing.png)",
			   "tilewright_add_sprites(s): cannot open '@GAME@/missing.png': No such file or directory"},
		brokencase{"NoSheets", find + "tilewright_add_sprites(s FRAME_SIZE 1 1)",
			   "tilewright_add_sprites(s): no SHEETS or DIRECTORY given"},
		brokencase{"MissingDirectory", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art)",
			   "tilewright_add_sprites(s): cannot open '@GAME@/art': No such file or directory"},
		brokencase{"DirectoryWithoutSheets",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY ../game PATTERN *.jpg)",
			   "tilewright_add_sprites(s): no sheet under '@GAME@' matches *.jpg"},
		brokencase{"PatternWithAFolder", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY .. PATTERN game/*.png)",
			   "tilewright_add_sprites(s): pattern 'game/*.png' holds a '/', which no file name does"},
		brokencase{"PatternWithoutDirectory", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png PATTERN *.png)",
			   "tilewright_add_sprites(s): PATTERN is for DIRECTORY, which is not given"},
		brokencase{"TwoCallsOneSprite",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png)\n"
				  "tilewright_add_sprites(t FRAME_SIZE 1 1 SHEETS ../outside/a.png)",
			   "tilewright_add_sprites(t): another call of tilewright_add_sprites() writes its sprite "
			   "@DIR@/build/sprites/a.png.spr too"},
		brokencase{"InstallWithoutDestination",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png)\ntilewright_install_sprites(s)",
			   "tilewright_install_sprites(s): no DESTINATION given"},
		brokencase{"InstallUnknownKeyword",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png)\n"
				  "tilewright_install_sprites(s DESTINATION d RENAME x)",
			   "tilewright_install_sprites(s): unknown arguments: RENAME x"},
		brokencase{"InstallNoSuchTarget", find + "tilewright_install_sprites(nothing DESTINATION d)",
			   "get_target_property() called with non-existent target \"nothing\""},
		brokencase{"InstallOtherTarget", find + "add_custom_target(x)\ntilewright_install_sprites(x DESTINATION d)",
			   "tilewright_install_sprites(x): x is not a target of tilewright_add_sprites()"},
		brokencase{"UnknownKeyword", find + "tilewright_add_sprites(s FRAMESIZE 1 1 SHEETS a.png)",
			   "tilewright_add_sprites(s): unknown arguments: FRAMESIZE 1 1"},
		brokencase{"TwoSheetsOneSprite", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png ../outside/a.png)",
			   "tilewright_add_sprites(s): '@GAME@/a.png' and '@DIR@/outside/a.png' both write "
			   "'@DIR@/build/sprites/a.png.spr'; neither is written"},
		brokencase{"FrameSizesFolderHoldsNoSheet",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png FRAME_SIZES art/ 2 2)",
			   "tilewright_add_sprites(s): --size-of=art/=2x2: 'art/' names no folder of sheets under @GAME@/a.png"},
		brokencase{"FrameSizesNamesNoSheet",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png FRAME_SIZES b.png 2 2)",
			   "tilewright_add_sprites(s): --size-of=b.png=2x2: 'b.png' names no sheet under @GAME@/a.png"},
		brokencase{"FrameSizesFolderWithoutSlash",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art FRAME_SIZES art 2 2)",
			   "tilewright_add_sprites(s): --size-of=art=2x2: 'art' names no sheet under @GAME@/art, a folder without "
			   "the slash that makes a folder's entry: art/",
			   "art/b.png"},
		brokencase{"FrameSizesNotThreeEach", find + "tilewright_add_sprites(s SHEETS a.png FRAME_SIZES a.png 2)",
			   "tilewright_add_sprites(s): FRAME_SIZES takes a sheet or folder, a width and a height each time"},
		brokencase{"FrameSizesNotDigits", find + "tilewright_add_sprites(s SHEETS a.png FRAME_SIZES a.png 2 x)",
			   "tilewright_add_sprites(s): --size-of=a.png=2xx: frame height 'x' is not a number"},
		brokencase{"FileSizeNotANumber", find + filed, "tilewright_add_sprites(s): art/frame-sizes:3: frame width 'x' is not a number",
			   "art/hero.png", "Unix Makefiles", false, "", "# sizes\n./ 32 32\nhero.png x 32\n"},
		brokencase{"FileSizeTooLarge", find + filed,
			   "tilewright_add_sprites(s): art/frame-sizes:1: frame height '2147483648' is out of range (largest is 2147483647)",
			   "art/hero.png", "Unix Makefiles", false, "", "hero.png 1 2147483648\n"},
		brokencase{"FileLineWithoutHeight", find + filed,
			   "tilewright_add_sprites(s): art/frame-sizes:2: give a path, a frame width and a frame height", "art/hero.png",
			   "Unix Makefiles", false, "", "\nhero.png 32 # and 32\n"},
		brokencase{"FileNamesNoSheet", find + filed, "tilewright_add_sprites(s): art/frame-sizes:7: 'hero.pmg' names no sheet under @GAME@/art",
			   "art/hero.png", "Unix Makefiles", false, "", "./ 1 1\n\n\n\n\n\nhero.pmg 2 2\n"},
		brokencase{"FileFolderHoldsNoSheet", find + filed, "tilewright_add_sprites(s): art/frame-sizes:1: 'ui/' names no folder of sheets under @GAME@/art",
			   "art/hero.png", "Unix Makefiles", false, "art/ui/notes.txt", "ui/ 1 1\n"},
		brokencase{"FileFolderWithoutSlash", find + filed,
			   "tilewright_add_sprites(s): art/frame-sizes:1: 'ui' names no sheet under @GAME@/art, a folder without the slash "
			   "that makes a folder's entry: ui/",
			   "art/hero.png", "Unix Makefiles", false, "art/ui/b.png", "ui 1 1\n"},
		brokencase{"FileSizesOnePathTwice", find + filed, "tilewright_add_sprites(s): art/frame-sizes:3: './hero.png' has a size on line 1 too",
			   "art/hero.png", "Unix Makefiles", false, "", "hero.png 1 1\n./ 2 2\n./hero.png 3 3\n"},
		brokencase{"FileMissing", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png FRAME_SIZES_FILE sizes)",
			   "tilewright_add_sprites(s): cannot open 'sizes': No such file or directory"},
		brokencase{"FrameSizesPathUnderDirectory",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art FRAME_SIZES hero.png 2 2)",
			   "tilewright_add_sprites(s): --size-of=hero.png=2x2: 'hero.png' names no sheet under @GAME@/art",
			   "art/hero.png"},
		brokencase{"FrameSizesPathUnderBase",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS art/ui/b.png BASE_DIRECTORY art FRAME_SIZES ui/b.png 2 2)",
			   "tilewright_add_sprites(s): --size-of=ui/b.png=2x2: 'ui/b.png' names no sheet under @GAME@/art/ui/b.png",
			   "art/ui/b.png"},
		brokencase{"SemicolonInName", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art)",
			   "tilewright_add_sprites(s): the sheet '@GAME@/art/x;y.png' has a ';' in its name, which CMake cannot handle",
			   "art/x;y.png", "Ninja"},
		brokencase{"SemicolonInNameAmongOthers", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art)",
			   "tilewright_add_sprites(s): the sheet '@GAME@/art/items/potion;1.png' has a ';' in its name, which CMake "
			   "cannot handle",
			   "art/items/potion;1.png", "Ninja", false, "art/tiles/grass.png"},
		brokencase{"SemicolonInFolderName", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art)",
			   "tilewright_add_sprites(s): the folder '@GAME@/art/x;y' has a ';' in its name, which CMake cannot handle",
			   "art/x;y/a.png"},
		brokencase{"CarriageReturnInNameUnderMake", find + "tilewright_add_sprites(s FRAME_SIZE 3 2 DIRECTORY art ALL)",
			   "tilewright_add_sprites(s): '@GAME@/art/a\\rb.png' has 'a carriage return' in its name, which CMake cannot "
			   "handle",
			   "art/a\rb.png"},
		brokencase{"CarriageReturnInFolderNameUnderNinja", find + "tilewright_add_sprites(s FRAME_SIZE 3 2 DIRECTORY art ALL)",
			   "tilewright_add_sprites(s): '@GAME@/art/a\\rb' has 'a carriage return' in its name, which CMake cannot "
			   "handle",
			   "art/a\rb/c.png", "Ninja", false, "art/d.png"},
		brokencase{"ColonInNameUnderMake", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art)",
			   "tilewright_add_sprites(s): '@GAME@/art/x:y.png' has ':' in its name, which Unix Makefiles cannot handle",
			   "art/x:y.png"},
		brokencase{"UnpairedBracketInFolderName", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art)",
			   "tilewright_add_sprites(s): '@GAME@/art/]=]' has a '[' or ']' without its pair in its name, which CMake "
			   "cannot handle",
			   "art/]=]/a.png", "Ninja", false, "art/z/b.png"},
		brokencase{"UnpairedBracketInSheetName", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art)",
			   "tilewright_add_sprites(s): '@GAME@/art/a[.png' has a '[' or ']' without its pair in its name, which CMake "
			   "cannot handle",
			   "art/a[.png", "Ninja", false, "art/b.png"},
		brokencase{"ArchiveMemberNameUnderMake", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art PATTERN *)",
			   "tilewright_add_sprites(s): '@GAME@/art/hero (1)' ends in ')' after a '(', which Unix Makefiles reads as a "
			   "member of an archive",
			   "art/hero (1)"},
		brokencase{"MakeVariableInName", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS art/$(x).png)",
			   "tilewright_add_sprites(s): '@GAME@/art/$(x).png' has '$(' in its name, which Ninja cannot handle",
			   "art/$(x).png", "Ninja"},
		brokencase{"MakeVariableInNameUnderMake", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art)",
			   "tilewright_add_sprites(s): '@GAME@/art/$(x).png' has '$(' in its name, which Unix Makefiles cannot handle",
			   "art/$(x).png"},
		brokencase{"BarInName", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY art)",
			   "tilewright_add_sprites(s): '@GAME@/art/x|y.png' has '|' in its name, which Ninja cannot handle",
			   "art/x|y.png", "Ninja"},
		brokencase{"DirectoryHoldsAnInSourceBuild",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY .)",
			   "tilewright_add_sprites(s): the folder \".\" holds the files of this build, which is in the source tree: "
			   "build in a folder of its own, as with cmake -B build",
			   "", "Ninja", true},
		brokencase{"SheetOutsideBase", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS ../outside/a.png BASE_DIRECTORY .)",
			   "tilewright_add_sprites(s): SHEETS ../outside/a.png is not under BASE_DIRECTORY ."},
		brokencase{"DirectoryOutsideBase",
			   find + "tilewright_add_sprites(s FRAME_SIZE 1 1 DIRECTORY ../outside BASE_DIRECTORY .)",
			   "tilewright_add_sprites(s): DIRECTORY ../outside is not under BASE_DIRECTORY ."},
		brokencase{"MissingBase", find + "tilewright_add_sprites(s FRAME_SIZE 1 1 SHEETS a.png BASE_DIRECTORY art)",
			   "tilewright_add_sprites(s): SHEETS a.png is not under BASE_DIRECTORY art"},
		brokencase{"CMakeTooOld", "set(CMAKE_VERSION 3.19.8)\n" + find,
			   "tilewright's CMake package needs CMake 3.20 or newer; this is CMake 3.19.8"},
		brokencase{"VersionTwoRefused", "find_package(tilewright 2.0 REQUIRED)",
			   "compatible with requested version \"2.0\""}),
	[](const testing::TestParamInfo<brokencase> &i) { return i.param.name; });

} // namespace
