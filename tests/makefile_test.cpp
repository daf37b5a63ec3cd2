// The README's batch example: examples/Makefile run under make -j.
#include "support.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <utime.h>

namespace {

struct sheet {
	std::uint32_t width, height;
	std::string bytes;
};

TEST(ExampleMakefile, BuildsEverySheetAndRebuildsOnlyWhatFailed)
{
	if (std::string(MAKE_PROGRAM).empty())
		GTEST_SKIP() << "make is not installed";
	tempdir dir;
	ASSERT_EQ(mkdir((dir / "sheets").c_str(), 0755), 0);
	// A copy of the example, as a game would take it.
	dir.write("Makefile", readfile(EXAMPLES "/Makefile"));
	auto makeargs = [&](std::vector<std::string> more = {}) {
		more.insert(more.end(), {"-s", "-j4", "-f", dir / "Makefile", "TILEWRIGHT=" TILEWRIGHT});
		return more;
	};
	// hero and slime have frame sizes of their own in the Makefile.
	std::map<std::string, sheet> sheets = {
		{"hero", {48, 64, mixedbytes(9000, 1)}},  {"slime", {24, 32, mixedbytes(700, 2)}},
		{"coin", {32, 32, mixedbytes(300, 3)}},   {"tiles", {32, 32, mixedbytes(5000, 4)}},
		{"empty", {32, 32, ""}},                  {"door", {32, 32, mixedbytes(64, 5)}},
	};
	for (auto &[name, s] : sheets)
		dir.write("sheets/" + name + ".png", s.bytes);

	// Under a file-size limit the two large sheets fail part-way...
	childoptions limited;
	limited.cwd = dir.path();
	limited.fsizelimit = 2000;
	outcome r = runchild(MAKE_PROGRAM, makeargs({"-k"}), limited);
	EXPECT_NE(r.status, 0);
	EXPECT_EQ(count(r.err, "tilewright: cannot write 'sprites/"), 2u) << r.err;
	EXPECT_EQ(count(r.err, progress), sheets.size()) << r.err;
	for (auto &[name, s] : sheets) {
		auto got = dir.read("sprites/" + name + ".spr");
		if (s.bytes.size() + 24 > 2000) {
			EXPECT_FALSE(got) << name << ".spr is half-written";
		} else {
			EXPECT_TRUE(got == sprite(s.width, s.height, s.bytes)) << name;
		}
	}

	// ...and the next build runs just those two.
	childoptions plain;
	plain.cwd = dir.path();
	r = runchild(MAKE_PROGRAM, makeargs(), plain);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, progress + progress);
	for (auto &[name, s] : sheets)
		EXPECT_TRUE(dir.read("sprites/" + name + ".spr") == sprite(s.width, s.height, s.bytes)) << name;

	// A sheet that changes is the only one rebuilt.
	dir.write("sheets/coin.png", "new coin");
	struct utimbuf older = {time(nullptr) - 10, time(nullptr) - 10};
	ASSERT_EQ(utime((dir / "sprites/coin.spr").c_str(), &older), 0);
	r = runchild(MAKE_PROGRAM, makeargs(), plain);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(dir.read("sprites/coin.spr"), sprite(32, 32, "new coin"));

	// A sheet whose frame size changes is the only one rebuilt, with the new
	// size.
	std::string makefile = readfile(dir / "Makefile");
	ASSERT_EQ(count(makefile, "hero.spr: FRAME_WIDTH = 48"), 1u);
	dir.write("Makefile", replaceall(makefile, "hero.spr: FRAME_WIDTH = 48", "hero.spr: FRAME_WIDTH = 96"));
	r = runchild(MAKE_PROGRAM, makeargs(), plain);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(dir.read("sprites/hero.spr") == sprite(96, 64, sheets["hero"].bytes));
	EXPECT_TRUE(dir.read("sprites/slime.spr") == sprite(24, 32, sheets["slime"].bytes));
}

} // namespace
