// End-to-end tests: the built binary, run as a child process with exact
// arguments, checked on its exit status, both output streams, and every byte
// of every file in the folder it ran in.
#include "support.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string tool = TILEWRIGHT;
const std::string usage = "tilewright FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE] \n";

outcome run(const tempdir &dir, const std::vector<std::string> &args, childoptions opts = {})
{
	opts.cwd = dir.path();
	return runchild(tool, args, opts);
}

// Makes a device node in the test's folder, or says why it cannot.
bool makenode(const tempdir &dir, const std::string &name, unsigned major, unsigned minor)
{
	return mknod((dir / name).c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0;
}

std::string describe(const std::vector<std::string> &args)
{
	std::string s;
	for (auto &a : args)
		s += "'" + a + "' ";
	return s;
}

// ---- Command lines that write a sprite ----------------------------------

struct goodcase {
	const char *name;
	std::vector<std::string> args;
	std::string image;   // the image's name in the folder
	std::string payload; // the image's bytes
	std::string output;  // where the sprite must appear
	std::uint32_t width, height;
	std::optional<std::string> oldoutput = std::nullopt; // the output's bytes before the run
};

void PrintTo(const goodcase &c, std::ostream *os) { *os << c.name; }

class GoodCommandLine : public testing::TestWithParam<goodcase> {};

TEST_P(GoodCommandLine, WritesExactlyTheSprite)
{
	const goodcase &c = GetParam();
	tempdir dir;
	std::vector<std::string> expected = {c.image, c.output};
	if (auto slash = c.image.find('/'); slash != std::string::npos) {
		ASSERT_EQ(mkdir((dir / c.image.substr(0, slash)).c_str(), 0755), 0);
		expected.push_back(c.image.substr(0, slash + 1));
	}
	dir.write(c.image, c.payload);
	if (c.oldoutput)
		dir.write(c.output, *c.oldoutput);

	outcome r = run(dir, c.args);

	EXPECT_EQ(r.status, 0) << describe(c.args);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(dir.read(c.output), sprite(c.width, c.height, c.payload));
	EXPECT_EQ(dir.read(c.image), c.payload);
	EXPECT_EQ(dir.list(), sorted(expected));
}

const std::string someimage = mixedbytes(1000);

INSTANTIATE_TEST_SUITE_P(
	Cases, GoodCommandLine,
	testing::Values(
		goodcase{"DefaultOutputBesideImage", {"32", "48", "img.png"}, "img.png", someimage, "img.png.spr", 32, 48},
		goodcase{"LeadingZeros", {"007", "0000000000000016", "img.png"}, "img.png", someimage, "img.png.spr", 7, 16},
		goodcase{"EmptySizesAreZero", {"", "", "img.png"}, "img.png", someimage, "img.png.spr", 0, 0},
		goodcase{"LargestSizes", {"2147483647", "02147483647", "img.png"}, "img.png", someimage, "img.png.spr",
			 2147483647, 2147483647},
		goodcase{"ExplicitOutputExtraArgumentsIgnored",
			 {"256", "0", "img.png", "out.bin", "extra", ""},
			 "img.png",
			 someimage,
			 "out.bin",
			 256,
			 0},
		goodcase{"LongerOldOutputLeavesNoTail", {"1", "2", "hero.png"}, "hero.png", "tiny", "hero.png.spr", 1, 2,
			 std::string(5000, 'X')},
		goodcase{"NonAsciiName", {"3", "4", "\xc3\xa9t\xe9 1.png"}, "\xc3\xa9t\xe9 1.png", someimage,
			 "\xc3\xa9t\xe9 1.png.spr", 3, 4},
		goodcase{"NameWithoutExtension", {"3", "4", "sheet"}, "sheet", someimage, "sheet.spr", 3, 4},
		goodcase{"ImageInSubfolder", {"3", "4", "art/walk.png"}, "art/walk.png", someimage, "art/walk.png.spr", 3, 4},
		goodcase{"EmptyImage", {"16", "16", "empty.png"}, "empty.png", "", "empty.png.spr", 16, 16},
		goodcase{"EndsInZeroByte", {"1", "1", "img"}, "img", someimage + std::string(1, '\0'), "img.spr", 1, 1},
		goodcase{"EndsInFFByte", {"1", "1", "img"}, "img", someimage + "\xff", "img.spr", 1, 1},
		goodcase{"LineEndingsAndControlBytes", {"1", "1", "img"}, "img", std::string("\r\n\x1a\0\n\r\x1a", 7),
			 "img.spr", 1, 1}),
	[](const testing::TestParamInfo<goodcase> &i) { return i.param.name; });

// ---- Command lines that are rejected ------------------------------------

struct badcase {
	const char *name;
	std::vector<std::string> args;
	std::string err = "";
};

void PrintTo(const badcase &c, std::ostream *os) { *os << c.name; }

class RejectedCommandLine : public testing::TestWithParam<badcase> {};

TEST_P(RejectedCommandLine, PrintsUsageAndTouchesNoFile)
{
	const badcase &c = GetParam();
	tempdir dir;
	dir.write("img.png", someimage);
	dir.write("old.spr", "old sprite");

	outcome r = run(dir, c.args);

	EXPECT_EQ(r.status, 1) << describe(c.args);
	EXPECT_EQ(r.out, usage);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "old.spr"}));
	EXPECT_EQ(dir.read("img.png"), someimage);
	EXPECT_EQ(dir.read("old.spr"), "old sprite");
}

std::string outofrange(const std::string &which, const std::string &arg)
{
	return "tilewright: frame " + which + " '" + arg + "' is out of range (largest is 2147483647)\n";
}

const std::string hundredsofdigits(300, '9');

INSTANTIATE_TEST_SUITE_P(
	Cases, RejectedCommandLine,
	testing::Values(badcase{"NoArguments", {}}, badcase{"OneArgument", {"32"}}, badcase{"TwoArguments", {"32", "32"}},
			badcase{"LetterHeight", {"32", "x", "img.png"}},
			badcase{"LetterWidthWithOutput", {"x", "32", "img.png", "old.spr"}},
			badcase{"Plus", {"+5", "5", "img.png"}}, badcase{"Minus", {"5", "-5", "img.png"}},
			badcase{"Point", {"1.5", "2", "img.png"}}, badcase{"Hex", {"0x10", "2", "img.png"}},
			badcase{"Suffix", {"32px", "32", "img.png"}}, badcase{"BlankBefore", {" 32", "32", "img.png"}},
			badcase{"BlankAfter", {"32", "32 ", "img.png"}},
			badcase{"ArabicIndicDigit", {"\xd9\xa3", "32", "img.png"}},
			badcase{"HighByte", {"3", "3\xff", "img.png"}},
			badcase{"MalformedWithMissingImage", {"x", "1", "missing.png"}},
			badcase{"WidthTooLarge", {"2147483648", "1", "img.png"}, outofrange("width", "2147483648")},
			badcase{"HeightWouldWrapTo32", {"1", "4294967328", "img.png", "old.spr"},
				outofrange("height", "4294967328")},
			badcase{"LeadingZerosThenTooLarge", {"1", "0002147483648", "img.png"},
				outofrange("height", "0002147483648")},
			badcase{"HundredsOfDigits", {hundredsofdigits, "1", "img.png"}, outofrange("width", hundredsofdigits)},
			badcase{"TooLargeWithMissingImage", {"1", "9999999999", "missing.png"},
				outofrange("height", "9999999999")}),
	[](const testing::TestParamInfo<badcase> &i) { return i.param.name; });

// ---- Files that cannot be read or written -------------------------------

TEST(Failure, MissingImageLeavesAnExistingSpriteAlone)
{
	for (auto args : {std::vector<std::string>{"32", "32", "hero.png"},
			  std::vector<std::string>{"32", "32", "hero.png", "hero.png.spr"}}) {
		tempdir dir;
		dir.write("hero.png.spr", "a good old sprite");
		outcome r = run(dir, args);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "tilewright: cannot open 'hero.png': No such file or directory\n");
		EXPECT_EQ(dir.list(), std::vector<std::string>{"hero.png.spr"});
		EXPECT_EQ(dir.read("hero.png.spr"), "a good old sprite");
	}
}

TEST(Failure, DirectoryAsImage)
{
	tempdir dir;
	ASSERT_EQ(mkdir((dir / "art").c_str(), 0755), 0);
	outcome r = run(dir, {"32", "32", "art"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "tilewright: cannot read 'art': Is a directory\n");
	EXPECT_EQ(dir.list(), std::vector<std::string>{"art/"});
}

TEST(Failure, OutputCannotBeOpened)
{
	struct {
		const char *output, *reason;
	} cases[] = {{"nodir/out.spr", "No such file or directory"}, {"sub", "Is a directory"},
		     {"sub/", "Is a directory"},        {"img.png/", "Not a directory"},
		     {"nodir/", "No such file or directory"}, {"", "No such file or directory"}};
	for (auto c : cases) {
		tempdir dir;
		dir.write("img.png", someimage);
		ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
		outcome r = run(dir, {"32", "32", "img.png", c.output});
		EXPECT_EQ(r.status, 2) << c.output;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "tilewright: cannot open '" + std::string(c.output) + "': " + c.reason + "\n");
		EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "sub/"}));
		EXPECT_EQ(dir.read("img.png"), someimage);
	}
}

TEST(Failure, ControlBytesInANameStayOnOneLine)
{
	tempdir dir;
	outcome r = run(dir, {"1", "1", "two\nlines\t\x1b.png"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright: cannot open 'two\\nlines\\t\\x1b.png': No such file or directory\n");
	EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

struct samecase {
	const char *name;
	std::vector<std::string> args;
	std::string shown; // how the output is named in the message
};

void PrintTo(const samecase &c, std::ostream *os) { *os << c.name; }

class SameFile : public testing::TestWithParam<samecase> {};

TEST_P(SameFile, RefusesAndLeavesTheImageWhole)
{
	const samecase &c = GetParam();
	tempdir dir;
	dir.write("img.png", someimage);
	ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
	ASSERT_EQ(link((dir / "img.png").c_str(), (dir / "hard.png").c_str()), 0);
	ASSERT_EQ(symlink("img.png", (dir / "soft.spr").c_str()), 0);
	ASSERT_EQ(symlink("img.png", (dir / "img.png.spr").c_str()), 0);
	auto before = dir.list();

	outcome r = run(dir, c.args);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "tilewright: '" + c.args[2] + "' and '" + c.shown + "' are the same file\n");
	EXPECT_EQ(dir.read("img.png"), someimage);
	EXPECT_EQ(dir.list(), before);
}

INSTANTIATE_TEST_SUITE_P(Spellings, SameFile,
			 testing::Values(samecase{"SamePath", {"1", "1", "img.png", "img.png"}, "img.png"},
					 samecase{"DotSlash", {"1", "1", "img.png", "./img.png"}, "./img.png"},
					 samecase{"DotDot", {"1", "1", "img.png", "sub/../img.png"}, "sub/../img.png"},
					 samecase{"HardLink", {"1", "1", "img.png", "hard.png"}, "hard.png"},
					 samecase{"SymbolicLink", {"1", "1", "img.png", "soft.spr"}, "soft.spr"},
					 samecase{"DefaultOutputLinksToImage", {"1", "1", "img.png"}, "img.png.spr"},
					 samecase{"ImageThroughLink", {"1", "1", "soft.spr", "img.png"}, "img.png"}),
			 [](const testing::TestParamInfo<samecase> &i) { return i.param.name; });

struct limitcase {
	const char *name;
	rlim_t limit;      // the child's file-size limit
	bool imagefrompipe; // the image comes through standard input
	bool ignorexfsz;    // the caller already ignores SIGXFSZ
	bool outputexists;  // an older sprite sits at the output path
};

void PrintTo(const limitcase &c, std::ostream *os) { *os << c.name; }

class FileSizeLimit : public testing::TestWithParam<limitcase> {};

TEST_P(FileSizeLimit, FailsTheRunAndLeavesTheOldSpriteOrNone)
{
	const limitcase &c = GetParam();
	tempdir dir;
	std::string payload = mixedbytes(300000);
	dir.write("img.png", payload);
	if (c.outputexists)
		dir.write("out.spr", "an older sprite");
	childoptions opts;
	opts.fsizelimit = c.limit;
	if (c.ignorexfsz)
		opts.ignored = {SIGXFSZ};
	if (c.imagefrompipe)
		opts.stdin_data = payload;

	outcome r = run(dir, {"8", "8", c.imagefrompipe ? "/dev/stdin" : "img.png", "out.spr"}, opts);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress + "tilewright: cannot write 'out.spr': File too large\n");
	if (c.outputexists) {
		EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
		EXPECT_EQ(dir.read("out.spr"), "an older sprite");
	} else {
		EXPECT_EQ(dir.list(), std::vector<std::string>{"img.png"});
	}
	EXPECT_EQ(dir.read("img.png"), payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSizeLimit,
			 testing::Values(limitcase{"InTheHeader", 10, false, false, false},
					 limitcase{"MidCopyRegularFiles", 100000, false, false, true},
					 limitcase{"MidCopyFromPipe", 100000, true, false, false},
					 limitcase{"CallerIgnoresSignal", 100000, false, true, true}),
			 [](const testing::TestParamInfo<limitcase> &i) { return i.param.name; });

TEST(Failure, BehindALinkTheOldSpriteAndTheLinkStay)
{
	tempdir dir;
	dir.write("img.png", mixedbytes(50000));
	dir.write("real.spr", "older");
	ASSERT_EQ(symlink("real.spr", (dir / "out.spr").c_str()), 0);
	childoptions opts;
	opts.fsizelimit = 1000;
	outcome r = run(dir, {"8", "8", "img.png", "out.spr"}, opts);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, progress + "tilewright: cannot write 'out.spr': File too large\n");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr", "real.spr"}));
	EXPECT_EQ(dir.read("real.spr"), "older");
	struct stat st;
	EXPECT_EQ(lstat((dir / "out.spr").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Failure, FullDeviceIsReportedAndKept)
{
	tempdir dir;
	dir.write("img.png", someimage);
	if (!makenode(dir, "full", 1, 7)) // the numbers of /dev/full
		GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
	outcome r = run(dir, {"8", "8", "img.png", "full"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress + "tilewright: cannot write 'full': No space left on device\n");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"full", "img.png"}));
	struct stat st;
	ASSERT_EQ(lstat((dir / "full").c_str(), &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(Failure, ReadErrorKeepsTheOldSprite)
{
	// Reading a process's own memory at offset 0 fails with EIO: nothing is
	// mapped there.
	tempdir dir;
	ASSERT_EQ(symlink("/proc/self/mem", (dir / "mem.png").c_str()), 0);
	dir.write("out.spr", "an older sprite");
	outcome r = run(dir, {"8", "8", "mem.png", "out.spr"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress + "tilewright: cannot read 'mem.png': Input/output error\n");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"mem.png", "out.spr"}));
	EXPECT_EQ(dir.read("out.spr"), "an older sprite");
}

// ---- Runs stopped or misled from outside ---------------------------------

// True once pid runs the tool and sleeps in the kernel: blocked, here, in
// opening a FIFO that has no writer. The tool's path in its command line
// tells it from the test's own fork before the exec; /proc/PID/exe would
// not, as under binfmt_misc (a cross build's tests) it names the emulator,
// which puts its own path before the tool's.
bool blockedintool(pid_t pid)
{
	std::string proc = "/proc/" + std::to_string(pid);
	const std::string nul(1, '\0');
	if ((nul + readfile(proc + "/cmdline")).find(nul + tool + nul) == std::string::npos)
		return false;
	std::string stat = readfile(proc + "/stat");
	size_t paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// Each handled signal, with an old sprite that a rename replaces and with one
// that is rewritten in place because it has a second name.
class SignalMidCopy : public testing::TestWithParam<std::tuple<signalcase, bool>> {};

TEST_P(SignalMidCopy, LeavesNoPartOfTheSpriteAndEndsByTheSignal)
{
	// The image comes through a pipe that the test holds half-written, so
	// the run is mid-sprite, whatever the machine's speed, when the signal
	// comes.
	auto [sc, inplace] = GetParam();
	if (sc.sig == SIGRTMAX && !std::string(EMULATOR).empty())
		GTEST_SKIP() << EMULATOR << " keeps the last real-time signal for itself";
	tempdir dir;
	dir.write("out.spr", "an older sprite");
	if (inplace) {
		ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
	}
	childoptions opts;
	opts.cwd = dir.path();
	opts.stdin_data = "";
	child c(tool, {"8", "8", "/dev/stdin", "out.spr"}, opts);
	c.feed(mixedbytes(2 << 20));
	ASSERT_TRUE(eventually([&, inplace = inplace] {
		return (inplace ? sizeat(dir / "out.spr") : sizeat(pendingsprite(dir.path(), "out.spr"))) > (1 << 20);
	}));

	ASSERT_EQ(kill(c.pid(), sc.sig), 0);
	outcome r = c.finish();

	EXPECT_EQ(r.signal, sc.sig);
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	if (inplace) {
		// Emptied, so that its other name shows no part of a sprite, and
		// removed.
		EXPECT_EQ(dir.list(), std::vector<std::string>{"other.spr"});
		EXPECT_EQ(dir.read("other.spr"), "");
	} else {
		EXPECT_EQ(dir.list(), std::vector<std::string>{"out.spr"});
		EXPECT_EQ(dir.read("out.spr"), "an older sprite");
	}
}

INSTANTIATE_TEST_SUITE_P(Handled, SignalMidCopy, testing::Combine(testing::ValuesIn(handled), testing::Bool()),
			 [](const testing::TestParamInfo<std::tuple<signalcase, bool>> &i) {
				 return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "InPlace" : "Replacing");
			 });

TEST(Signals, OneTheCallerIgnoresStaysIgnored)
{
	tempdir dir;
	std::string payload = mixedbytes(3 << 20, 5);
	childoptions opts;
	opts.cwd = dir.path();
	opts.stdin_data = "";
	opts.ignored = {SIGHUP};
	child c(tool, {"8", "8", "/dev/stdin", "out.spr"}, opts);
	c.feed(payload.substr(0, 2 << 20));
	ASSERT_TRUE(eventually([&] { return sizeat(pendingsprite(dir.path(), "out.spr")) > (1 << 20); }));

	ASSERT_EQ(kill(c.pid(), SIGHUP), 0);
	c.feed(payload.substr(2 << 20));
	outcome r = c.finish();

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(dir.read("out.spr") == sprite(8, 8, payload)) << "out.spr differs from the sprite";
	EXPECT_EQ(dir.list(), std::vector<std::string>{"out.spr"});
}

TEST(Signals, BeforeTheOutputIsOpenedTheOldSpriteStays)
{
	// The run waits in opening a FIFO image that has no writer yet.
	tempdir dir;
	ASSERT_EQ(mkfifo((dir / "img.fifo").c_str(), 0600), 0);
	dir.write("out.spr", "a good old sprite");
	childoptions opts;
	opts.cwd = dir.path();
	child c(tool, {"8", "8", "img.fifo", "out.spr"}, opts);
	ASSERT_TRUE(eventually([&] { return blockedintool(c.pid()); }));

	ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
	outcome r = c.finish();

	EXPECT_EQ(r.signal, SIGTERM);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.read("out.spr"), "a good old sprite");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.fifo", "out.spr"}));
}

TEST(Signals, AtAnyMomentLeaveTheOldSpriteTheNewOneOrNothing)
{
	// Signals at moments spread over a whole run, from before the image is
	// opened to after the sprite is closed. Whenever one lands, the sprite
	// path holds the old sprite or the complete new one; never a part, and
	// never nothing.
	const std::string payload = mixedbytes(32 << 20, 9);
	tempdir dir(inmemory(3 * payload.size()));
	const std::string old = "a good old sprite", expected = sprite(4, 4, payload);
	dir.write("img.png", payload);
	childoptions opts;
	opts.cwd = dir.path();

	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(runchild(tool, {"4", "4", "img.png", "out.spr"}, opts).status, 0);
	auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) * 3 / 2;

	const int signals[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
	int kept = 0;
	for (int i = 0; i < 40; ++i) {
		int sig = signals[i % 4];
		dir.write("out.spr", old);
		child c(tool, {"4", "4", "img.png", "out.spr"}, opts);
		usleep(static_cast<useconds_t>(span.count() * ((i * 37) % 40) / 40));
		kill(c.pid(), sig);
		outcome r = c.finish();

		auto got = dir.read("out.spr");
		if (r.status == 0) {
			EXPECT_TRUE(got == expected) << "run " << i << " succeeded with a wrong sprite";
		} else {
			EXPECT_EQ(r.signal, sig) << "run " << i << ": " << r.err;
			EXPECT_TRUE(got == old || got == expected)
				<< "run " << i << " left " << (got ? std::to_string(got->size()) + " bytes" : "nothing");
			kept += got == old;
		}
		EXPECT_TRUE(readfile(dir / "img.png") == payload) << "run " << i << " changed the image";
		EXPECT_EQ(pendingsprite(dir.path(), "out.spr"), "") << "run " << i << " left its new file";
	}
	std::printf("%d of 40 runs were stopped before the new sprite was in place\n", kept);
}

struct changecase {
	const char *name;
	bool truncate; // cut the image to half its size; otherwise rewrite one byte in place
	bool inplace;  // the old sprite has a second name, so it is rewritten in place
};

void PrintTo(const changecase &c, std::ostream *os) { *os << c.name; }

class ImageChangedWhileRead : public testing::TestWithParam<changecase> {};

TEST_P(ImageChangedWhileRead, FailsTheRunAndCommitsNothing)
{
	// The run is held with SIGSTOP part-way through the image while another
	// program changes it; the sprite would mix two versions of the image.
	const changecase &c = GetParam();
	const std::string payload = mixedbytes(64 << 20, 13);
	tempdir dir(inmemory(4 * payload.size()));
	childoptions opts;
	opts.cwd = dir.path();
	auto written = [&] { return writtenat(dir, "out.spr"); };
	bool held = false;
	for (int attempt = 0; attempt < 10 && !held; ++attempt) {
		dir.write("img.png", payload);
		dir.write("out.spr", "an older sprite");
		unlink((dir / "other.spr").c_str());
		if (c.inplace) {
			ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
		}
		child run(tool, {"8", "8", "img.png", "out.spr"}, opts);
		auto giveup = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (written() < (1 << 20) && std::chrono::steady_clock::now() < giveup) {
		}
		kill(run.pid(), SIGSTOP);
		held = written() > 0 && written() < static_cast<off_t>(payload.size());
		if (!held) { // too late: it finished, or all but
			kill(run.pid(), SIGCONT);
			run.finish();
			continue;
		}
		int fd = open((dir / "img.png").c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		if (c.truncate) {
			ASSERT_EQ(ftruncate(fd, static_cast<off_t>(payload.size() / 2)), 0);
		} else {
			ASSERT_EQ(pwrite(fd, "!", 1, static_cast<off_t>(payload.size() / 2)), 1);
		}
		close(fd);
		kill(run.pid(), SIGCONT);
		outcome r = run.finish();

		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, progress + "tilewright: cannot read 'img.png': it changed while it was read\n");
		if (c.inplace) {
			EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "other.spr"}));
			EXPECT_EQ(dir.read("other.spr"), "");
		} else {
			EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
			EXPECT_EQ(dir.read("out.spr"), "an older sprite");
		}
	}
	if (!held)
		GTEST_SKIP() << "no run could be held part-way through the image";
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageChangedWhileRead,
			 testing::Values(changecase{"Truncated", true, false}, changecase{"RewrittenInPlace", false, false},
					 changecase{"TruncatedSpriteInPlace", true, true},
					 changecase{"RewrittenSpriteInPlace", false, true}),
			 [](const testing::TestParamInfo<changecase> &i) { return i.param.name; });

struct stderrcase {
	const char *name;
	bool oldsprite;   // an older sprite is at the output path
	bool ignorepipe;  // the caller ignores SIGPIPE
};

void PrintTo(const stderrcase &c, std::ostream *os) { *os << c.name; }

class BrokenStandardError : public testing::TestWithParam<stderrcase> {};

TEST_P(BrokenStandardError, LeavesNoPartialSprite)
{
	// Standard error is a pipe whose reader has gone, as with a build log
	// that was closed. The progress line then raises SIGPIPE before the old
	// sprite is emptied; a caller that ignores SIGPIPE gets a complete run.
	const stderrcase &c = GetParam();
	tempdir dir;
	dir.write("img.png", someimage);
	if (c.oldsprite)
		dir.write("out.spr", "a good old sprite");
	childoptions opts;
	opts.brokenstderr = true;
	if (c.ignorepipe)
		opts.ignored = {SIGPIPE};

	outcome r = run(dir, {"2", "2", "img.png", "out.spr"}, opts);

	EXPECT_EQ(r.out, "");
	if (c.ignorepipe) {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(dir.read("out.spr"), sprite(2, 2, someimage));
	} else {
		EXPECT_EQ(r.signal, SIGPIPE);
		EXPECT_EQ(dir.read("out.spr"), c.oldsprite ? std::optional<std::string>("a good old sprite") : std::nullopt);
	}
	EXPECT_EQ(dir.read("img.png"), someimage);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenStandardError,
			 testing::Values(stderrcase{"NewSprite", false, false}, stderrcase{"OldSpriteKept", true, false},
					 stderrcase{"NewSpriteSigpipeIgnored", false, true},
					 stderrcase{"OldSpriteSigpipeIgnored", true, true}),
			 [](const testing::TestParamInfo<stderrcase> &i) { return i.param.name; });

struct closedcase {
	const char *name;
	std::vector<int> closed;
};

void PrintTo(const closedcase &c, std::ostream *os) { *os << c.name; }

class ClosedStandardStreams : public testing::TestWithParam<closedcase> {};

TEST_P(ClosedStandardStreams, NoFileTakesTheirPlace)
{
	// Every combination in which the image or the sprite would otherwise get
	// descriptor 1 or 2 and the progress line would land in a file.
	const closedcase &c = GetParam();
	tempdir dir;
	dir.write("img.png", someimage);
	dir.write("out.spr", "an older sprite");
	childoptions opts;
	opts.closed = c.closed;
	bool noerr = std::count(c.closed.begin(), c.closed.end(), 2) > 0;

	outcome r = run(dir, {"5", "6", "img.png", "out.spr"}, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, noerr ? "" : progress);
	EXPECT_EQ(dir.read("out.spr"), sprite(5, 6, someimage));
	EXPECT_EQ(dir.read("img.png"), someimage);
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
}

TEST_P(ClosedStandardStreams, NamedAsTheOutputIsABadDescriptor)
{
	// /dev/stdout with standard output closed names no descriptor of the
	// caller's, whatever the run put in its place.
	const closedcase &c = GetParam();
	tempdir dir;
	dir.write("img.png", someimage);
	childoptions opts;
	opts.closed = c.closed;
	const int named = c.closed.back();
	const std::string path = named == 0 ? "/dev/stdin" : named == 1 ? "/dev/stdout" : "/dev/stderr";
	bool noerr = std::count(c.closed.begin(), c.closed.end(), 2) > 0;

	outcome r = run(dir, {"5", "6", "img.png", path}, opts);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, noerr ? "" : "tilewright: cannot open '" + path + "': Bad file descriptor\n");
	EXPECT_EQ(dir.read("img.png"), someimage);
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png"}));
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStandardStreams,
			 testing::Values(closedcase{"Output", {1}}, closedcase{"Error", {2}},
					 closedcase{"InputAndOutput", {0, 1}}, closedcase{"InputAndError", {0, 2}},
					 closedcase{"OutputAndError", {1, 2}}, closedcase{"All", {0, 1, 2}}),
			 [](const testing::TestParamInfo<closedcase> &i) { return i.param.name; });

TEST(SameFile, FifoOrPipeOnBothSidesIsRefused)
{
	// Reading back what it writes, such a run would never end: the wait is
	// bounded so that a hang fails the test instead of the suite.
	tempdir dir;
	ASSERT_EQ(mkfifo((dir / "img.fifo").c_str(), 0600), 0);
	ASSERT_EQ(symlink("img.fifo", (dir / "link.fifo").c_str()), 0);
	// Held open for reading and writing by the test, so that the run's own
	// open of the image does not wait for a writer.
	int held = open((dir / "img.fifo").c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_GE(held, 0);
	ASSERT_EQ(write(held, "x", 1), 1);

	childoptions opts;
	opts.timeout = 20;
	for (auto output : {"img.fifo", "link.fifo"}) {
		outcome r = run(dir, {"1", "1", "img.fifo", output}, opts);
		EXPECT_FALSE(r.timedout) << output;
		EXPECT_EQ(r.status, 2) << output;
		EXPECT_EQ(r.err, std::string("tilewright: 'img.fifo' and '") + output + "' are the same file\n");
	}
	close(held);

	opts.stdin_data = "x";
	outcome r = run(dir, {"1", "1", "/dev/stdin", "/dev/stdin"}, opts);
	EXPECT_FALSE(r.timedout);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "tilewright: '/dev/stdin' and '/dev/stdin' are the same file\n");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.fifo", "link.fifo"}));
}

// ---- Every kind of image and output, on every copy path ------------------

enum class end { regular, pipe, proc };

struct pathcase {
	const char *name;
	end from, to;
	size_t size; // of the image; ignored for the /proc file
};

void PrintTo(const pathcase &c, std::ostream *os) { *os << c.name; }

class CopyPath : public testing::TestWithParam<pathcase> {};

TEST_P(CopyPath, GivesEveryByte)
{
	const pathcase &c = GetParam();
	tempdir dir;
	std::string image, payload;
	childoptions opts;
	if (c.from == end::proc) {
		image = "/proc/sys/kernel/ostype"; // its size reads as 0
		payload = readfile(image);
		ASSERT_FALSE(payload.empty());
	} else {
		payload = mixedbytes(c.size, 7);
		dir.write("img.png", payload);
		image = "img.png";
		if (c.from == end::pipe) {
			image = "/dev/stdin";
			opts.stdin_data = payload;
		}
	}
	std::string output = c.to == end::pipe ? "/dev/stdout" : "out.spr";

	outcome r = run(dir, {"64", "32", image, output}, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	std::string expected = sprite(64, 32, payload);
	if (c.to == end::pipe) {
		EXPECT_TRUE(r.out == expected) << "standard output differs from the sprite";
	} else {
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(dir.read("out.spr") == expected) << "out.spr differs from the sprite";
	}
	std::vector<std::string> files;
	if (c.from != end::proc)
		files.push_back("img.png");
	if (c.to != end::pipe)
		files.push_back("out.spr");
	EXPECT_EQ(dir.list(), files);
}

// The copy writes the sprite in blocks of 256 KiB, the first one behind the
// 24-byte header.
constexpr size_t block = 256 * 1024, manyblocks = 20 * 1024 * 1024 + 12345;

INSTANTIATE_TEST_SUITE_P(Paths, CopyPath,
			 testing::Values(pathcase{"RegularToRegular", end::regular, end::regular, 5000},
					 pathcase{"RegularToRegularManyBlocks", end::regular, end::regular, manyblocks},
					 pathcase{"RegularToRegularFillsOneBlock", end::regular, end::regular, block - 24},
					 pathcase{"RegularToRegularOneByteIntoTheSecondBlock", end::regular, end::regular, block - 23},
					 pathcase{"RegularToRegularFillsTwoBlocks", end::regular, end::regular, 2 * block - 24},
					 pathcase{"RegularToPipe", end::regular, end::pipe, manyblocks},
					 pathcase{"PipeToRegular", end::pipe, end::regular, manyblocks},
					 pathcase{"PipeToRegularFillsOneBlock", end::pipe, end::regular, block - 24},
					 pathcase{"PipeToPipe", end::pipe, end::pipe, 300000},
					 pathcase{"EmptyPipe", end::pipe, end::regular, 0},
					 pathcase{"ProcToRegular", end::proc, end::regular, 0},
					 pathcase{"ProcToPipe", end::proc, end::pipe, 0}),
			 [](const testing::TestParamInfo<pathcase> &i) { return i.param.name; });

TEST(SpecialFiles, FifoAsImage)
{
	tempdir dir;
	ASSERT_EQ(mkfifo((dir / "img.fifo").c_str(), 0600), 0);
	std::string payload = mixedbytes(300000, 3);
	std::thread feeder([&] { writefile(dir / "img.fifo", payload); });
	outcome r = run(dir, {"8", "16", "img.fifo"});
	feeder.join();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(dir.read("img.fifo.spr") == sprite(8, 16, payload));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.fifo", "img.fifo.spr"}));
}

TEST(SpecialFiles, FifoAsOutput)
{
	tempdir dir;
	std::string payload = mixedbytes(300000, 4);
	dir.write("img.png", payload);
	ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
	// The reader is there first: one that came later would be waited for,
	// and the wait said (security_test's FifoSprite). A writer of the
	// test's own keeps it from seeing an end before the run has begun.
	int fd = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0); // its reads wait for the writer from here
	int holder = open((dir / "out.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(holder, 0);
	std::string got;
	std::thread reader([&] {
		char buf[1 << 16];
		for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
			got.append(buf, static_cast<size_t>(n));
		close(fd);
	});
	outcome r = run(dir, {"8", "16", "img.png", "out.fifo"});
	close(holder);
	reader.join();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(got == sprite(8, 16, payload));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.fifo"}));
}

TEST(SpecialFiles, CharacterDevices)
{
	// /dev/null read gives an empty payload; written, it takes everything.
	tempdir dir;
	dir.write("img.png", someimage);
	outcome r = run(dir, {"8", "16", "/dev/null", "out.spr"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(dir.read("out.spr"), sprite(8, 16, ""));

	r = run(dir, {"8", "16", "img.png", "/dev/null"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);

	r = run(dir, {"8", "16", "/dev/null", "/dev/null"}); // the same device on both sides is fine
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
	EXPECT_EQ(dir.read("img.png"), someimage);
}

TEST(SpecialFiles, OneBlockDeviceUnderTwoNamesIsRefused)
{
	// Two nodes of the test's own for one loop device: the image would be
	// overwritten through the second.
	tempdir dir;
	if (mknod((dir / "a.blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0 ||
	    mknod((dir / "b.blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
		GTEST_SKIP() << "cannot make a block device node here: " << std::strerror(errno);
	int probe = open((dir / "a.blk").c_str(), O_RDONLY);
	if (probe < 0)
		GTEST_SKIP() << "cannot open a loop device here: " << std::strerror(errno);
	close(probe);

	outcome r = run(dir, {"1", "1", "a.blk", "b.blk"});

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "tilewright: 'a.blk' and 'b.blk' are the same file\n");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.blk", "b.blk"}));
}

// ---- The caller's own descriptors ------------------------------------------

struct fdcase {
	const char *name;
	const char *image, *output; // the descriptor's file is "fd.file", given to the run as fd
	int fd;
	bool append;        // the descriptor is O_APPEND
	std::string before; // what fd.file holds before the run; the descriptor stands at its end
	std::optional<rlim_t> fsizelimit;
	std::string after;  // what fd.file holds after the run, "<sprite>" standing for the sprite
	int status;
	std::string err;
};

void PrintTo(const fdcase &c, std::ostream *os) { *os << c.name; }

class OwnDescriptor : public testing::TestWithParam<fdcase> {};

TEST_P(OwnDescriptor, IsUsedWhereItStandsNeverReopened)
{
	const fdcase &c = GetParam();
	tempdir dir;
	const std::string payload = mixedbytes(300000, 23);
	const bool imageside = std::string(c.image) != "img.png";
	dir.write("img.png", payload);
	dir.write("fd.file", c.before);
	int fd = open((dir / "fd.file").c_str(), O_RDWR | O_CLOEXEC | (c.append ? O_APPEND : 0));
	ASSERT_GE(fd, 0);
	ASSERT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(c.before.size()));
	if (imageside) {
		ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7); // the image is read from here on
	}
	childoptions opts;
	opts.passed = {{fd, c.fd}};
	opts.fsizelimit = c.fsizelimit;

	// The lowest descriptor the child starts without: one that the test
	// does not pass on (closed, or closed on exec), nor gives it.
	int free = 3;
	while (free == c.fd || (fcntl(free, F_GETFD) >= 0 && (fcntl(free, F_GETFD) & FD_CLOEXEC) == 0))
		++free;
	const std::string output = replaceall(c.output, "<free>", std::to_string(free));

	outcome r = run(dir, {"4", "2", c.image, output}, opts);
	close(fd);

	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, replaceall(c.err, "<free>", std::to_string(free)));
	const std::string made = sprite(4, 2, imageside ? c.before.substr(7) : payload);
	EXPECT_TRUE(dir.read("fd.file") == replaceall(c.after, "<sprite>", made)) << "fd.file differs";
	EXPECT_EQ(dir.read("img.png"), payload);
	EXPECT_EQ(dir.read("out.spr"), imageside ? std::optional<std::string>(made) : std::nullopt);
	EXPECT_EQ(dir.list(), imageside ? (std::vector<std::string>{"fd.file", "img.png", "out.spr"})
					: (std::vector<std::string>{"fd.file", "img.png"}));
}

const std::string logged = "an earlier line of the log\n";

INSTANTIATE_TEST_SUITE_P(
	Cases, OwnDescriptor,
	testing::Values(
		fdcase{"AppendedLogKeepsItsLines", "img.png", "/dev/stdout", 1, true, logged, {}, logged + "<sprite>", 0,
		       progress},
		fdcase{"SharedOutputKeepsWhatCameBefore", "img.png", "/dev/stdout", 1, false, "x\n", {}, "x\n<sprite>", 0,
		       progress},
		fdcase{"DevFdAtItsOffset", "img.png", "/dev/fd/5", 5, false, "abc", {}, "abc<sprite>", 0, progress},
		fdcase{"ProcSelfFdAtItsOffset", "img.png", "/proc/self/fd/5", 5, false, "abc", {}, "abc<sprite>", 0,
		       progress},
		fdcase{"FailedRunCutsTheLogBack", "img.png", "/dev/stdout", 1, true, logged, 100000, logged, 2,
		       progress + "tilewright: cannot write '/dev/stdout': File too large\n"},
		fdcase{"StdinImageReadFromWhereItStands", "/dev/stdin", "out.spr", 0, false, someimage, {}, someimage, 0,
		       progress},
		fdcase{"DevFdImageReadFromWhereItStands", "/dev/fd/5", "out.spr", 5, false, someimage, {}, someimage, 0,
		       progress},
		fdcase{"ClosedDescriptorIsRefused", "img.png", "/dev/fd/6", 5, false, "abc", {}, "abc", 2,
		       "tilewright: cannot open '/dev/fd/6': Bad file descriptor\n"},
		// The lowest number the run starts without is the image's by the time
		// the output is opened: not the caller's.
		fdcase{"TheRunsOwnDescriptorIsRefused", "img.png", "/dev/fd/<free>", 5, false, "abc", {}, "abc", 2,
		       "tilewright: cannot open '/dev/fd/<free>': Bad file descriptor\n"}),
	[](const testing::TestParamInfo<fdcase> &i) { return i.param.name; });

TEST(OwnDescriptor, WhatAShellWroteBeforeStays)
{
	// { echo x; tilewright 1 1 a.png /dev/stdout; } > f
	tempdir dir;
	dir.write("a.png", someimage);
	int fd = open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "x\n", 2), 2);
	childoptions opts;
	opts.passed = {{fd, 1}};
	outcome first = run(dir, {"1", "1", "a.png", "/dev/stdout"}, opts);
	outcome second = run(dir, {"2", "2", "a.png", "/dev/stdout"}, opts);
	close(fd);

	EXPECT_EQ(first.status, 0);
	EXPECT_EQ(second.status, 0);
	EXPECT_EQ(first.err + second.err, progress + progress);
	EXPECT_TRUE(dir.read("f") == "x\n" + sprite(1, 1, someimage) + sprite(2, 2, someimage)) << "f differs";
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.png", "f"}));
}

TEST(SpecialFiles, ImagePastFourGiBThroughAPipe)
{
	// A sparse image of just over 4 GiB, with a few marked bytes about the
	// 4 GiB line, streamed to standard output: every byte is counted and
	// every non-zero byte is checked against where it must be. On tmpfs the
	// holes read as zeros without filling 4 GiB of page cache first.
	tempdir dir(inmemory(1 << 20));
	const off_t size = (off_t{4} << 30) + (1 << 20) + 3;
	const std::vector<std::pair<off_t, char>> marks = {
		{0, 'a'}, {(off_t{4} << 30) - 1, 'b'}, {off_t{4} << 30, 'c'}, {size - 1, 'd'}};
	{
		int fd = open((dir / "huge.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, size), 0);
		for (auto [at, byte] : marks)
			ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
		close(fd);
	}
	std::vector<std::pair<off_t, char>> expected;
	std::string header = sprite(1, 1, "");
	for (size_t i = 0; i < header.size(); ++i)
		if (header[i] != '\0')
			expected.emplace_back(static_cast<off_t>(i), header[i]);
	for (auto [at, byte] : marks)
		expected.emplace_back(at + 24, byte);

	static const char zeros[1 << 20] = {};
	off_t count = 0;
	std::vector<std::pair<off_t, char>> seen;
	childoptions opts;
	opts.onout = [&](const char *p, size_t n) {
		if (std::memcmp(p, zeros, n) != 0)
			for (size_t i = 0; i < n; ++i)
				if (p[i] != '\0')
					seen.emplace_back(count + static_cast<off_t>(i), p[i]);
		count += static_cast<off_t>(n);
	};

	outcome r = run(dir, {"1", "1", "huge.png", "/dev/stdout"}, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(count, size + 24);
	EXPECT_EQ(seen, expected);
}

} // namespace
