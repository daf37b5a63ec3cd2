// tilewright-batch run as a child process: every sprite of a batch, from the
// command line or a list, the failures among them, signals mid-batch, the
// update mode, and names with any bytes.
#include "support.h"
#include "../src/uniqueFd.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <csignal>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <poll.h>
#include <regex>
#include <set>
#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The program under test, as a path from the build. The tests start it as a separate process and
// judge it by its exit status, its two output streams and the files it leaves, so nothing of the
// batch's own code runs inside this test program.
const std::string batch = TILEWRIGHT_BATCH;
// Built with a count because a literal "\0" joined with + would be read as a C string that ends at
// once, adding no byte. The lists for -0 below are put together from this.
const std::string nul(1, '\0');

// Sets the working folder over anything the caller put in opts, so relative names in args, lists
// and expected messages mean files in dir. It comes back once the child has ended; a test that
// must act while the batch runs uses child itself and then sets cwd on its own.
outcome run(const tempdir &dir, const std::vector<std::string> &args, childoptions opts = {})
{
	opts.cwd = dir.path();
	return runchild(batch, args, opts);
}

// The lines of s, sorted: threads finish their sprites in any order.
std::vector<std::string> lines(const std::string &s)
{
	// getline drops the newline and also yields a last line that has none, so a missing final
	// newline goes unnoticed here. An empty string gives an empty vector, which is how "nothing
	// was printed" compares. Tests that care about the order run with -j1 and compare the whole
	// text instead.
	std::vector<std::string> v;
	std::istringstream in(s);
	for (std::string l; std::getline(in, l);)
		v.push_back(l);
	return sorted(v);
}

// An input image: a path relative to the test's folder, and the bytes written there. The batch is
// expected to copy these bytes as they are, so they need not be a real picture.
struct sheet {
	std::string name, bytes;
};

// A sprite a case expects. The image is named rather than held, and bytesof finds its bytes in
// sheets, so image must be spelt as it is there, even where the batch was given another spelling
// of the path.
struct made {
	std::string name;
	std::uint32_t width, height;
	std::string image; // whose bytes it holds
};

// The images a case writes, every byte value among them.
const std::vector<sheet> sheets = {
	{"hero.png", mixedbytes(3000, 1)}, {"slime.png", mixedbytes(70000, 2)}, {"empty.png", ""},
	{"art/ui/icons.png", mixedbytes(300, 3)}, {"with space.png", mixedbytes(10, 4)},
};

// A name that is not in sheets gives the same answer as empty.png, no bytes. A misspelt image in a
// case's table would therefore be compared with a sprite that is a header alone.
std::string bytesof(const std::string &name)
{
	for (auto &s : sheets)
		if (s.name == name)
			return s.bytes;
	return "";
}

// Returns void because the ASSERT macros need it; a failed one leaves this function but not the
// test that called it. art comes before art/ui since mkdir makes one level at a time, and both
// before the files, one of which lies in art/ui.
void writesheets(const tempdir &dir)
{
	ASSERT_EQ(mkdir((dir / "art").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "art/ui").c_str(), 0755), 0);
	for (auto &s : sheets)
		dir.write(s.name, s.bytes);
}

// ---- Every sprite of a batch, byte for byte -----------------------------

struct bytescase {
	const char *name;
	std::vector<std::string> args;
	// Optional so that "no list file" differs from a list file with nothing in it: when this is
	// set, sheets.list exists and must also be found in the folder afterwards.
	std::optional<std::string> list; // written to "sheets.list" when given
	std::optional<std::string> stdin_data;
	std::vector<made> sprites;
};

// googletest finds this through the argument's type and prints the case's name in a failure.
// Without it the message would show the struct as raw bytes.
void PrintTo(const bytescase &c, std::ostream *os) { *os << c.name; }

class Bytes : public testing::TestWithParam<std::tuple<bytescase, const char *>> {};

TEST_P(Bytes, EverySpriteExactAndNamedOnceByVerbose)
{
	// Copies the pair out of the parameter: the case, and the jobs option in the form it has on
	// the command line, "-j1" or "-j3".
	auto [c, jobs] = GetParam();
	tempdir dir;
	writesheets(dir);
	if (c.list)
		dir.write("sheets.list", *c.list);
	childoptions opts;
	opts.stdin_data = c.stdin_data;
	// These two come before the case's own arguments because one case begins with "--", after
	// which "-v" and "-j1" would be taken as operands.
	std::vector<std::string> args = {"-v", jobs};
	args.insert(args.end(), c.args.begin(), c.args.end());

	outcome r = run(dir, args, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// Folders are listed with a slash at the end, as dir.list() gives them. The expected names
	// cover the whole tree, so a hidden or temporary file left behind fails the comparison just as
	// a missing sprite does.
	std::vector<std::string> expected = {"art/", "art/ui/"}, verbose;
	for (auto &s : sheets) {
		expected.push_back(s.name);
		EXPECT_EQ(dir.read(s.name), s.bytes) << "an image changed";
	}
	if (c.list)
		expected.push_back("sheets.list");
	for (auto &m : c.sprites) {
		// Compared inside EXPECT_TRUE, not with EXPECT_EQ, so that a mismatch names the sprite
		// instead of printing up to 70000 binary bytes twice.
		EXPECT_TRUE(dir.read(m.name) == sprite(m.width, m.height, bytesof(m.image))) << m.name << " differs";
		expected.push_back(m.name);
		verbose.push_back("'" + m.image + "' -> '" + m.name + "'");
	}
	EXPECT_EQ(dir.list(), sorted(expected));
	EXPECT_EQ(lines(r.out), sorted(verbose));
}

// Six lines that give four sprites. The empty line and the one of blanks are skipped, blanks
// around and between fields are dropped, and "0007 0" is width 7 and height 0. 2147483647 is the
// largest size accepted, and the last line must count although no newline ends it.
const std::string linelist = "16 16 hero.png\n"
			     "\n"
			     "  32\t\t48   slime.png   slime.spr  \n"
			     "\t \n"
			     "0007 0 art/ui/icons.png art/icons.spr\n"
			     "2147483647 1 empty.png"; // no newline at the end

// Three entries of four NUL-ended fields each. The fourth field cannot be left out: hero.png's is
// empty, which asks for the default hero.png.spr. The empty height of the third entry reads as 0,
// and blanks are ordinary bytes in "with space.png" and "art/ui/out put".
const std::string nullist = "16" + nul + "16" + nul + "hero.png" + nul + nul + //
			    "32" + nul + "48" + nul + "slime.png" + nul + "slime.spr" + nul + //
			    "7" + nul + "" + nul + "with space.png" + nul + "art/ui/out put" + nul;

const std::vector<made> linesprites = {{"hero.png.spr", 16, 16, "hero.png"},
				      {"slime.spr", 32, 48, "slime.png"},
				      {"art/icons.spr", 7, 0, "art/ui/icons.png"},
				      {"empty.png.spr", 2147483647, 1, "empty.png"}};
const std::vector<made> nulsprites = {{"hero.png.spr", 16, 16, "hero.png"},
				     {"slime.spr", 32, 48, "slime.png"},
				     {"art/ui/out put", 7, 0, "with space.png"}};

// Nine cases, each run with one job and with three, make 18 tests. The same line and NUL lists are
// read once from a file and once from standard input and must give the same sprites. One image may
// be named twice so long as its two sprites have different names.
INSTANTIATE_TEST_SUITE_P(
	Forms, Bytes,
	testing::Combine(
		testing::Values(
			bytescase{"Arguments",
				  {"24", "32", "hero.png", "art/ui/icons.png", "with space.png", "empty.png"},
				  std::nullopt,
				  std::nullopt,
				  {{"hero.png.spr", 24, 32, "hero.png"},
				   {"art/ui/icons.png.spr", 24, 32, "art/ui/icons.png"},
				   {"with space.png.spr", 24, 32, "with space.png"},
				   {"empty.png.spr", 24, 32, "empty.png"}}},
			bytescase{"OptionsAfterTheOperands", {"1", "2", "hero.png", "-u"}, std::nullopt, std::nullopt,
				  {{"hero.png.spr", 1, 2, "hero.png"}}},
			bytescase{"DashDashBeforeTheOperands", {"--", "1", "2", "hero.png"}, std::nullopt, std::nullopt,
				  {{"hero.png.spr", 1, 2, "hero.png"}}},
			bytescase{"LineList",
				  {"--from=sheets.list"},
				  linelist,
				  std::nullopt,
				  linesprites},
			bytescase{"LineListOnStandardInput",
				  {"-f", "-"},
				  std::nullopt,
				  linelist,
				  linesprites},
			bytescase{"NulList",
				  {"-0", "-fsheets.list"},
				  nullist,
				  std::nullopt,
				  nulsprites},
			bytescase{"NulListOnStandardInput",
				  {"--null", "--from=-"},
				  std::nullopt,
				  nullist,
				  nulsprites},
			bytescase{"EmptyList", {"--from=sheets.list"}, "\n\n", std::nullopt, {}},
			bytescase{"OneSheetTwiceWithTwoSizes",
				  {"-f", "-"},
				  std::nullopt,
				  "1 1 hero.png a.spr\n2 2 hero.png b.spr\n",
				  {{"a.spr", 1, 1, "hero.png"}, {"b.spr", 2, 2, "hero.png"}}}),
		testing::Values("-j1", "-j3")),
	[](const testing::TestParamInfo<std::tuple<bytescase, const char *>> &i) {
		// A googletest name may hold letters, digits and underscores, so the + 1 steps over the
		// dash of "-j3". LineList with three jobs is then named LineList_j3.
		return std::string(std::get<0>(i.param).name) + "_" + (std::get<1>(i.param) + 1);
	});

// ---- A file at a sprite's name after a row of new sprites -----------------

// After a row of new sprites a thread guesses the next one new, and does not
// look its name up: where a file is there after all, the sprite must still
// go to it as to any file found at its name, from the image's first byte.
struct foundcase {
	const char *name;
	// A plain function pointer, so the lambdas in the table cannot capture anything and work on
	// the folder they are given. It runs after f/, g/ and the images exist, so that it can put
	// links between the two folders.
	void (*make)(const tempdir &dir); // what is at f/x.png.spr, and beside it
	std::vector<std::string> files;   // every file afterwards but the images and the new sprites
	// Apart from files, because a name may exist without holding the sprite itself, and one sprite
	// may be seen under two names, through a hard link or a symbolic one.
	std::vector<std::string> holdsx;  // those that hold x.png's sprite
	std::string err;                  // the batch's standard error
	const char *link = nullptr;       // where f/x.png.spr, a symbolic link, still leads
};

void PrintTo(const foundcase &c, std::ostream *os) { *os << c.name; }

// Aims at the guess in writesprite, which skips the look at the output's name after guessafter,
// that is 2, new sprites in a row on one thread.
class FoundAfterNewOnes : public testing::TestWithParam<foundcase> {};

TEST_P(FoundAfterNewOnes, GoesToWhatIsThereAndTheRowGoesOn)
{
	const foundcase &c = GetParam();
	tempdir dir;
	ASSERT_EQ(mkdir((dir / "f").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "g").c_str(), 0755), 0);
	// The order matters. a.png and b.png bring the row to 2, c.png is guessed new and is, and
	// x.png is guessed new wrongly, its name being taken. d.png comes last to show that the run
	// goes on after the wrong guess.
	const std::vector<std::string> images = {"a.png", "b.png", "c.png", "x.png", "d.png"};
	for (size_t i = 0; i < images.size(); ++i) // x.png: more than one block of the copy
		dir.write("f/" + images[i], mixedbytes(images[i] == "x.png" ? 600000 : 100 + i, static_cast<unsigned>(i)));
	c.make(dir);

	// One job, because the row is counted per thread: spread over several, a.png and b.png need
	// not come before x.png on the same one, and x.png would be looked up in the ordinary way.
	outcome r = run(dir, {"-j1", "3", "5", "f/a.png", "f/b.png", "f/c.png", "f/x.png", "f/d.png"});

	// A case with a message is one where x.png's sprite could not be written. That gives status 2,
	// while the other four sprites are still expected to be whole.
	EXPECT_EQ(r.status, c.err.empty() ? 0 : 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.err);
	std::vector<std::string> files = c.files;
	files.insert(files.end(), {"f/", "g/"});
	for (size_t i = 0; i < images.size(); ++i) {
		files.push_back("f/" + images[i]);
		// What becomes of x.png's sprite differs between the cases, so its names come from c.files
		// and its bytes are checked through c.holdsx further down.
		if (images[i] != "x.png") {
			files.push_back("f/" + images[i] + ".spr");
			EXPECT_EQ(dir.read("f/" + images[i] + ".spr"), sprite(3, 5, *dir.read("f/" + images[i]))) << images[i];
		}
	}
	EXPECT_EQ(dir.list(), sorted(files));
	for (auto &f : c.holdsx)
		EXPECT_TRUE(dir.read(f) == sprite(3, 5, *dir.read("f/x.png"))) << f << " does not hold x.png's sprite";
	if (c.link != nullptr) {
		// readlink writes no ending NUL, so the string is made from the count it returns. A
		// failure gives -1, hence an empty string, which differs from c.link and fails the test
		// when the link was replaced by a file.
		char to[PATH_MAX];
		ssize_t n = readlink((dir / "f/x.png.spr").c_str(), to, sizeof to);
		EXPECT_EQ(std::string(to, n > 0 ? static_cast<size_t>(n) : 0), c.link) << "the link is not what it was";
	}
}

// One kind of thing at f/x.png.spr per case: a file, a file with a second name, a link to a file,
// a link whose target is yet to be made, and a folder. The first four end with x.png's sprite in
// place; the folder is refused with the message a batch gives for any output that is a folder.
INSTANTIATE_TEST_SUITE_P(
	Cases, FoundAfterNewOnes,
	testing::Values(
		foundcase{"AnOldSprite", [](const tempdir &d) { d.write("f/x.png.spr", "an older sprite"); },
			  {"f/x.png.spr"}, {"f/x.png.spr"}, ""},
		// Rewritten in place, so that both names show it.
		foundcase{"AHardLinkedSprite",
			  [](const tempdir &d) {
				  d.write("f/x.png.spr", "an older sprite");
				  // The second name lies in another folder. Replacing f/x.png.spr by a new file
				  // would leave the old bytes under g/other.spr, which holdsx would show.
				  ASSERT_EQ(link((d / "f/x.png.spr").c_str(), (d / "g/other.spr").c_str()), 0);
			  },
			  {"f/x.png.spr", "g/other.spr"}, {"f/x.png.spr", "g/other.spr"}, ""},
		// A link stays a link, and the file it leads to takes the sprite.
		foundcase{"ALinkToASprite",
			  [](const tempdir &d) {
				  d.write("g/real.spr", "an older sprite");
				  // The target is relative to the folder of the link, f/, not to the working
				  // folder of the batch, hence the "../".
				  ASSERT_EQ(symlink("../g/real.spr", (d / "f/x.png.spr").c_str()), 0);
			  },
			  {"f/x.png.spr", "g/real.spr"}, {"f/x.png.spr", "g/real.spr"}, "", "../g/real.spr"},
		foundcase{"ALinkToNothingYet",
			  [](const tempdir &d) { ASSERT_EQ(symlink("../g/new.spr", (d / "f/x.png.spr").c_str()), 0); },
			  {"f/x.png.spr", "g/new.spr"}, {"g/new.spr"}, "", "../g/new.spr"},
		foundcase{"AFolder", [](const tempdir &d) { ASSERT_EQ(mkdir((d / "f/x.png.spr").c_str(), 0755), 0); },
			  {"f/x.png.spr/"}, {},
			  "tilewright-batch: cannot open 'f/x.png.spr': Is a directory\n"}),
	[](const testing::TestParamInfo<foundcase> &i) { return i.param.name; });

// ---- Command lines that are rejected -------------------------------------

struct rejectcase {
	const char *name;
	std::vector<std::string> args;
	std::string err;
};

void PrintTo(const rejectcase &c, std::ostream *os) { *os << c.name; }

class RejectedCommandLine : public testing::TestWithParam<rejectcase> {};

// A command line found wrong ends with status 1, apart from the 2 of a file that could not be read
// or written. hero.png is there and could be converted, so an unchanged listing shows that the
// arguments are judged before any sprite is started.
TEST_P(RejectedCommandLine, SaysWhyAndTouchesNoFile)
{
	const rejectcase &c = GetParam();
	tempdir dir;
	dir.write("hero.png", "image");
	dir.write("sheets.list", "1 1 hero.png\n");

	outcome r = run(dir, c.args);

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	// The whole of standard error is compared, so that the reason must come as one line and with
	// nothing else, such as a usage text, after it.
	EXPECT_EQ(r.err, "tilewright-batch: " + c.err + "\n");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"hero.png", "sheets.list"}));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, RejectedCommandLine,
	testing::Values(
		rejectcase{"NoArguments", {}, "missing FRAMEWIDTH FRAMEHEIGHT IMAGEFILE... (see tilewright-batch --help)"},
		rejectcase{"NoHeight", {"1"}, "missing FRAMEHEIGHT IMAGEFILE... (see tilewright-batch --help)"},
		rejectcase{"NoImage", {"1", "1"}, "missing IMAGEFILE... (see tilewright-batch --help)"},
		rejectcase{"LetterWidth", {"x2", "1", "hero.png"}, "frame width 'x2' is not a number"},
		rejectcase{"NegativeHeight", {"1", "-1", "hero.png"}, "unknown option '-1' (see tilewright-batch --help)"},
		rejectcase{"HeightOutOfRange",
			   {"1", "2147483648", "hero.png"},
			   "frame height '2147483648' is out of range (largest is 2147483647)"},
		rejectcase{"ListAndOperands",
			   {"--from=sheets.list", "1", "1", "hero.png"},
			   "--from takes no FRAMEWIDTH FRAMEHEIGHT IMAGEFILE (see tilewright-batch --help)"},
		rejectcase{"NullWithoutList", {"-0", "1", "1", "hero.png"}, "--null needs --from=LIST (see tilewright-batch --help)"},
		rejectcase{"ZeroJobs", {"-j0", "1", "1", "hero.png"}, "number of jobs '0' is not a positive number"},
		rejectcase{"JobsOutOfRange", {"-j", "99999999999", "1", "1", "hero.png"},
			   "number of jobs '99999999999' is out of range (largest is 2147483647)"},
		rejectcase{"SignedJobs", {"--jobs=+2", "1", "1", "hero.png"}, "number of jobs '+2' is not a positive number"},
		rejectcase{"FromWithoutValue", {"-f"}, "option '-f' needs a value"},
		// -s's value named behind the option as typed, -s or --size.
		rejectcase{"SizeWithoutAnX", {"-s", "3", "hero.png"}, "-s 3: size '3' is not WIDTHxHEIGHT"},
		rejectcase{"SizeWithALetter", {"--size=1xq", "hero.png"}, "--size=1xq: frame height 'q' is not a number"},
		rejectcase{"SizeOutOfRange", {"-s", "99999999999x1", "hero.png"},
			   "-s 99999999999x1: frame width '99999999999' is out of range (largest is 2147483647)"},
		rejectcase{"SizeJoined", {"-s1xx", "hero.png"}, "-s 1xx: frame height 'x' is not a number"},
		rejectcase{"SizeInACluster", {"-vs1xx", "hero.png"}, "-s 1xx: frame height 'x' is not a number"},
		rejectcase{"SizeLongApart", {"--size", "x1x", "hero.png"}, "--size=x1x: frame height '1x' is not a number"},
		rejectcase{"SizeForAList", {"-f", "sheets.list", "-s", "1x\t"}, "-s 1x\\t: frame height '\\t' is not a number"},
		rejectcase{"SizeWithoutImages", {"-s", "1x1"}, "missing IMAGEFILE... (see tilewright-batch --help)"},
		rejectcase{"SizeListAndImages", {"-s", "1x1", "-f", "sheets.list", "hero.png"},
			   "--from takes no IMAGEFILE (see tilewright-batch --help)"},
		rejectcase{"TargetWithoutValue", {"1", "1", "hero.png", "--target-directory"}, "option '--target-directory' needs a value"},
		rejectcase{"UnknownLongOption", {"--fast", "1", "1", "hero.png"}, "unknown option '--fast' (see tilewright-batch --help)"},
		rejectcase{"NamelessLongOption", {"--=x", "1", "1", "hero.png"}, "unknown option '--=x' (see tilewright-batch --help)"},
		// Each option named as it was typed, never by getopt's own code for it.
		rejectcase{"VersionWithAValue", {"--version=1"}, "option '--version' takes no value"},
		rejectcase{"HelpWithAValue", {"--help=x"}, "option '--help' takes no value"},
		rejectcase{"DryRunWithAValue", {"--dry-run=1", "1", "1", "hero.png"}, "option '--dry-run' takes no value"},
		rejectcase{"AbbreviatedNullWithAValue", {"--nu=1", "-f", "sheets.list"}, "option '--nu' takes no value"},
		rejectcase{"AmbiguousAbbreviation", {"--v", "1", "1", "hero.png"},
			   "option '--v' is ambiguous; possibilities: '--verbose' '--version'"},
		rejectcase{"ValueMissingInACluster", {"1", "1", "hero.png", "-vf"}, "option '-f' needs a value"},
		rejectcase{"UnknownInAClusterAfterALongOption", {"--jobs=2", "-xv", "1", "1", "hero.png"},
			   "unknown option '-x' (see tilewright-batch --help)"}),
	[](const testing::TestParamInfo<rejectcase> &i) { return i.param.name; });

TEST(CommandLine, HelpAndVersionGoToStandardOutput)
{
	tempdir dir;
	outcome help = run(dir, {"--help"}), version = run(dir, {"--version"});
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(help.err, "");
	// rfind with position 0 can match at the start alone, so this asks whether the text begins
	// with the usage line and leaves the rest of the help free to change.
	EXPECT_EQ(help.out.rfind("Usage: tilewright-batch [OPTION]... FRAMEWIDTH FRAMEHEIGHT IMAGEFILE...\n", 0), 0u);
	EXPECT_EQ(version.status, 0);
	EXPECT_EQ(version.out, "tilewright-batch (tilewright) " TILEWRIGHT_VERSION "\n");
	EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// ---- Failures among successes ---------------------------------------------

struct failcase {
	// A list in which some entries fail and others do not. Both the messages and the sprites are
	// stated in full, so a case shows what is refused and also that its neighbours are unharmed.
	const char *name;
	std::string list;
	bool nul;
	int status;
	std::vector<std::string> err; // in the list's order: these run on one thread
	std::vector<made> sprites;    // written, besides which no file is new
};

void PrintTo(const failcase &c, std::ostream *os) { *os << c.name; }

class FailureAmongSuccesses : public testing::TestWithParam<failcase> {};

// old.spr stands for a user's earlier work: the MissingImage case names it as the output of an
// image that does not exist. writesprite opens the image before it touches the output, and the
// last check here holds it to that.
TEST_P(FailureAmongSuccesses, ReportsEachOnOneLineAndDoesTheRest)
{
	const failcase &c = GetParam();
	tempdir dir;
	writesheets(dir);
	dir.write("sheets.list", c.list);
	dir.write("old.spr", "an old sprite");
	// With one job the messages come in the list's order, so standard error can be compared as one
	// text rather than as sorted lines.
	std::vector<std::string> args = {"-j1", "-f", "sheets.list"};
	if (c.nul)
		args.push_back("-0");

	outcome r = run(dir, args);

	EXPECT_EQ(r.status, c.status);
	std::string err;
	for (auto &l : c.err)
		err += "tilewright-batch: " + l + "\n";
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(r.out, "");
	std::vector<std::string> expected = {"art/", "art/ui/", "sheets.list", "old.spr"};
	for (auto &s : sheets)
		expected.push_back(s.name);
	for (auto &m : c.sprites) {
		EXPECT_TRUE(dir.read(m.name) == sprite(m.width, m.height, bytesof(m.image))) << m.name << " differs";
		expected.push_back(m.name);
	}
	EXPECT_EQ(dir.list(), sorted(expected));
	EXPECT_EQ(dir.read("old.spr"), "an old sprite");
}

// The end of the message for a list line with too few or too many fields, the same in three of the
// expected lines below.
const std::string fieldnames = " (FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE])";

INSTANTIATE_TEST_SUITE_P(
	Cases, FailureAmongSuccesses,
	testing::Values(
		failcase{"MissingImage",
			 "1 1 hero.png\n1 1 missing.png old.spr\n2 2 slime.png\n",
			 false,
			 2,
			 {"cannot open 'missing.png': No such file or directory"},
			 {{"hero.png.spr", 1, 1, "hero.png"}, {"slime.png.spr", 2, 2, "slime.png"}}},
		failcase{"FolderAsImageAndOutputInNoFolder",
			 "1 1 art\n1 1 hero.png nowhere/x.spr\n3 3 empty.png\n",
			 false,
			 2,
			 {"cannot read 'art': Is a directory", "cannot open 'nowhere/x.spr': No such file or directory"},
			 {{"empty.png.spr", 3, 3, "empty.png"}}},
		failcase{"SameFile",
			 "1 1 hero.png hero.png\n1 1 slime.png ./slime.png\n4 4 empty.png\n",
			 false,
			 2,
			 {"'hero.png' and 'hero.png' are the same file", "'slime.png' and './slime.png' are the same file"},
			 {{"empty.png.spr", 4, 4, "empty.png"}}},
		failcase{"MalformedLines",
			 "x2 1 hero.png\n1 99999999999 hero.png\n1 1\n1 1 a b c\n-1 1 hero.png\n5 6 slime.png\n",
			 false,
			 1,
			 {"'sheets.list' line 1: frame width 'x2' is not a number",
			  "'sheets.list' line 2: frame height '99999999999' is out of range (largest is 2147483647)",
			  "'sheets.list' line 3: too few fields" + fieldnames, "'sheets.list' line 4: too many fields" + fieldnames,
			  "'sheets.list' line 5: frame width '-1' is not a number"},
			 {{"slime.png.spr", 5, 6, "slime.png"}}},
		failcase{"LineNumbersCountEmptyLines",
			 "\n\n1 1 hero.png\n \n1 1\n",
			 false,
			 1,
			 {"'sheets.list' line 5: too few fields" + fieldnames},
			 {{"hero.png.spr", 1, 1, "hero.png"}}},
		// The more serious status wins, as grep's and diff's 2 does.
		failcase{"FailureOutranksARejectedEntry",
			 "1 1 missing.png\nz 1 hero.png\n1 1 slime.png\n",
			 false,
			 2,
			 {"cannot open 'missing.png': No such file or directory",
			  "'sheets.list' line 2: frame width 'z' is not a number"},
			 {{"slime.png.spr", 1, 1, "slime.png"}}},
		failcase{"MalformedNulEntries",
			 "1" + nul + "q" + nul + "hero.png" + nul + nul + "2" + nul + "2" + nul + "slime.png" + nul + nul + "3" +
				 nul + "3" + nul + "hero.png",
			 true,
			 1,
			 {"'sheets.list' entry 1: frame height 'q' is not a number",
			  "'sheets.list' entry 3: the list ends after 3 of the entry's 4 fields"},
			 {{"slime.png.spr", 2, 2, "slime.png"}}},
		failcase{"FieldLongerThanAnyPath",
			 "1 1 " + std::string(5000, 'n') + "\n2 2 hero.png\n",
			 false,
			 1,
			 {"'sheets.list' line 1: a field is longer than the longest path (4095 bytes)"},
			 {{"hero.png.spr", 2, 2, "hero.png"}}},
		failcase{"NulEntryWithEmptyImage",
			 "1" + nul + "1" + nul + nul + "x.spr" + nul + "2" + nul + "2" + nul + "hero.png" + nul + nul,
			 true,
			 2,
			 {"cannot open '': No such file or directory"},
			 {{"hero.png.spr", 2, 2, "hero.png"}}}),
	[](const testing::TestParamInfo<failcase> &i) { return i.param.name; });

TEST(Failure, ListThatCannotBeOpened)
{
	tempdir dir;
	outcome r = run(dir, {"--from=missing.list"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "tilewright-batch: cannot open 'missing.list': No such file or directory\n");
	EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// A folder can be opened for reading, and it is the first read that fails with EISDIR. That is why
// the message here says "cannot read" where the missing list above gives "cannot open".
TEST(Failure, ListThatCannotBeRead)
{
	tempdir dir;
	ASSERT_EQ(mkdir((dir / "art").c_str(), 0755), 0);
	outcome r = run(dir, {"--from=art"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot read 'art': Is a directory\n");
	EXPECT_EQ(dir.list(), std::vector<std::string>{"art/"});
}

// With descriptor 1 closed neither verbose line can be written, yet there is one message for the
// two, and both sprites are still made. The failure shows in the status, 2, and does not stop the
// work.
TEST(Failure, VerboseListingThatCannotBeWrittenIsReportedOnce)
{
	tempdir dir;
	writesheets(dir);
	childoptions opts;
	opts.closed = {1};
	outcome r = run(dir, {"-v", "1", "1", "hero.png", "slime.png"}, opts);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot write standard output: Bad file descriptor\n");
	EXPECT_TRUE(dir.read("hero.png.spr") == sprite(1, 1, bytesof("hero.png")));
	EXPECT_TRUE(dir.read("slime.png.spr") == sprite(1, 1, bytesof("slime.png")));
}

TEST(Failure, ClosedStandardInputAsTheListIsABadDescriptor)
{
	if (!std::string(EMULATOR).empty())
		GTEST_SKIP() << "binfmt_misc hands " << EMULATOR << " the program on the lowest free descriptor, 0 here";
	tempdir dir;
	childoptions opts;
	opts.closed = {0};
	outcome r = run(dir, {"-f", "-"}, opts);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot read '-': Bad file descriptor\n");
	EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

TEST(Failure, ClosedStandardErrorTakesNoFilesPlace)
{
	// The failure's line has nowhere to go, and must not land in the list,
	// an image or a sprite, whichever took number 2.
	tempdir dir;
	writesheets(dir);
	dir.write("sheets.list", "1 1 missing.png\n1 1 hero.png\n1 1 gone.png\n1 1 slime.png\n");
	childoptions opts;
	opts.closed = {2};
	outcome r = run(dir, {"-j2", "-f", "sheets.list"}, opts);
	EXPECT_EQ(r.status, 2);
	EXPECT_TRUE(dir.read("hero.png.spr") == sprite(1, 1, bytesof("hero.png")));
	EXPECT_TRUE(dir.read("slime.png.spr") == sprite(1, 1, bytesof("slime.png")));
	EXPECT_EQ(dir.read("sheets.list"), "1 1 missing.png\n1 1 hero.png\n1 1 gone.png\n1 1 slime.png\n");
	EXPECT_EQ(dir.read("hero.png"), bytesof("hero.png"));
}

// ---- Entries that a batch must refuse, or read otherwise -------------------

struct entrycase {
	const char *name;
	std::vector<std::string> args;         // after -jN
	std::optional<std::string> list;       // written to "sheets.list" when given
	// Kept apart from list because the two are treated differently: a list in a file can be
	// searched for clashing outputs before anything is written, while one in a pipe goes by once.
	std::optional<std::string> stdin_data; // the list through a pipe
	int status;
	std::vector<std::string> err; // every line, in any order
	std::vector<made> sprites;    // written, besides which no file is new
};

void PrintTo(const entrycase &c, std::ostream *os) { *os << c.name; }

class Refused : public testing::TestWithParam<std::tuple<entrycase, int>> {};

// Run with one and with four jobs: which entry is refused must not depend on which thread comes to
// it first. The messages are compared sorted, as threads may print them in any order.
TEST_P(Refused, SaysWhichEntryAndWritesTheRestExactly)
{
	auto [c, jobs] = GetParam();
	tempdir dir;
	writesheets(dir);
	if (c.list)
		dir.write("sheets.list", *c.list);
	childoptions opts;
	opts.stdin_data = c.stdin_data;
	std::vector<std::string> args = {"-j" + std::to_string(jobs)};
	args.insert(args.end(), c.args.begin(), c.args.end());

	outcome r = run(dir, args, opts);

	EXPECT_EQ(r.status, c.status);
	std::vector<std::string> err;
	for (auto &l : c.err)
		err.push_back("tilewright-batch: " + l);
	EXPECT_EQ(lines(r.err), sorted(err));
	EXPECT_EQ(r.out, "");
	std::vector<std::string> expected = {"art/", "art/ui/"};
	for (auto &s : sheets) {
		expected.push_back(s.name);
		EXPECT_EQ(dir.read(s.name), s.bytes) << "an image changed";
	}
	if (c.list)
		expected.push_back("sheets.list");
	for (auto &m : c.sprites) {
		EXPECT_TRUE(dir.read(m.name) == sprite(m.width, m.height, bytesof(m.image))) << m.name << " differs";
		expected.push_back(m.name);
	}
	EXPECT_EQ(dir.list(), sorted(expected));
}

const std::string twowrite = " both write ";
const std::string nonewritten = "; none of them is written";

// Outputs clash by the file they mean, not by spelling: "art//ui/../x.spr" and "art/x.spr/" both
// come to art/x.spr, and a default hero.png.spr clashes with "./hero.png.spr". From a file or the
// command line none of the clashing entries is written; from a pipe the first is already under
// way, so the later ones are refused. A carriage return is dropped at a line's end and refused
// elsewhere.
INSTANTIATE_TEST_SUITE_P(
	Cases, Refused,
	testing::Combine(
		testing::Values(
			// The list's own descriptor as an image would read the rest of
			// the list as its bytes.
			entrycase{"DevStdinIsTheList", {"-f", "-"}, std::nullopt,
				  "1 1 hero.png\n1 1 /dev/stdin eaten.spr\n2 2 slime.png\n3 3 empty.png\n", 1,
				  {"'-' line 2: IMAGEFILE '/dev/stdin' is the list being read, which it would read to its end"},
				  {{"hero.png.spr", 1, 1, "hero.png"}, {"slime.png.spr", 2, 2, "slime.png"}, {"empty.png.spr", 3, 3, "empty.png"}}},
			entrycase{"DevFdZeroIsTheList", {"-0", "-f", "-"}, std::nullopt,
				  "1" + nul + "1" + nul + "/dev/fd/0" + nul + "eaten.spr" + nul + "2" + nul + "2" + nul + "slime.png" + nul + nul,
				  1, {"'-' entry 1: IMAGEFILE '/dev/fd/0' is the list being read, which it would read to its end"},
				  {{"slime.png.spr", 2, 2, "slime.png"}}},
			entrycase{"ProcSelfFdIsTheListFile", {"-f", "/dev/stdin"}, std::nullopt,
				  "1 1 /proc/self/fd/0 eaten.spr\n2 2 slime.png\n", 1,
				  {"'/dev/stdin' line 1: IMAGEFILE '/proc/self/fd/0' is the list being read, which it would read to its end"},
				  {{"slime.png.spr", 2, 2, "slime.png"}}},
			entrycase{"NulByteInALine", {"-f", "-"}, std::nullopt,
				  "1 1 hero.png" + nul + "junk out.spr\n2 2 slime.png\n", 1,
				  {"'-' line 1: a NUL byte in the line (a list with NUL bytes needs -0)"},
				  {{"slime.png.spr", 2, 2, "slime.png"}}},
			entrycase{"CrlfLineEnds", {"-f", "sheets.list"},
				  "1 1 hero.png\r\n\r\n2 2 slime.png out.spr\r\n3 3 empty.png \r\n4 4 art/ui/icons.png\r", std::nullopt, 0, {},
				  {{"hero.png.spr", 1, 1, "hero.png"}, {"out.spr", 2, 2, "slime.png"}, {"empty.png.spr", 3, 3, "empty.png"},
				   {"art/ui/icons.png.spr", 4, 4, "art/ui/icons.png"}}},
			entrycase{"CarriageReturnInsideALine", {"-f", "-"}, std::nullopt,
				  "1 1 hero.png a\rb.spr\n1 1 slime.png\r \n\r\r\n2 2 empty.png\n", 1,
				  {"'-' line 1: a carriage return that does not end the line",
				   "'-' line 2: a carriage return that does not end the line",
				   "'-' line 3: a carriage return that does not end the line"},
				  {{"empty.png.spr", 2, 2, "empty.png"}}},
			// Two entries with one sprite: neither is written, whichever
			// spelling each uses.
			entrycase{"SameOutputInAListFile", {"-f", "sheets.list"},
				  "1 1 hero.png out.spr\n2 2 slime.png ./out.spr\n3 3 empty.png\n"
				  "1 1 hero.png art//ui/../x.spr\n2 2 slime.png art/x.spr/\n",
				  std::nullopt, 1,
				  {"'sheets.list' lines 1 and 2" + twowrite + "'out.spr'" + nonewritten,
				   "'sheets.list' lines 4 and 5" + twowrite + "'art/x.spr'" + nonewritten},
				  {{"empty.png.spr", 3, 3, "empty.png"}}},
			entrycase{"DefaultOutputNamedByAnother", {"-0", "-f", "sheets.list"},
				  "1" + nul + "1" + nul + "hero.png" + nul + nul + "2" + nul + "2" + nul + "slime.png" + nul +
					  "./hero.png.spr" + nul + "3" + nul + "3" + nul + "./hero.png" + nul + nul + "4" + nul + "4" +
					  nul + "empty.png" + nul + nul,
				  std::nullopt, 1,
				  {"'sheets.list' entries 1, 2 and 3 all write 'hero.png.spr'" + nonewritten},
				  {{"empty.png.spr", 4, 4, "empty.png"}}},
			entrycase{"SameOutputOnTheCommandLine", {"1", "1", "hero.png", "./hero.png", "slime.png"}, std::nullopt,
				  std::nullopt, 1,
				  {"IMAGEFILE 'hero.png' and IMAGEFILE './hero.png'" + twowrite + "'hero.png.spr'" + nonewritten},
				  {{"slime.png.spr", 1, 1, "slime.png"}}},
			// A pipe is read once: the first entry wins, the later ones are
			// refused.
			entrycase{"SameOutputThroughAPipe", {"-f", "-"}, std::nullopt,
				  "1 1 hero.png out.spr\n2 2 slime.png out.spr\n3 3 empty.png ./out.spr\n", 1,
				  {"'-' line 2: its sprite 'out.spr' is line 1's too", "'-' line 3: its sprite './out.spr' is line 1's too"},
				  {{"out.spr", 1, 1, "hero.png"}}}),
		testing::Values(1, 4)),
	[](const testing::TestParamInfo<std::tuple<entrycase, int>> &i) {
		return std::string(std::get<0>(i.param).name) + "_j" + std::to_string(std::get<1>(i.param));
	});

// The list's own file is recognised here by a path like any other, not by a /dev name. The test is
// the list's writer, so it needs the batch running beside it and uses child rather than run.
TEST(Refused, AFifoListNamedAsAnImageIsTheList)
{
	tempdir dir;
	writesheets(dir);
	ASSERT_EQ(mkfifo((dir / "sheets.fifo").c_str(), 0600), 0);
	childoptions opts;
	opts.cwd = dir.path();
	opts.timeout = 30; // reading its list as an image, a batch would wait for ever
	child c(batch, {"-j2", "-f", "sheets.fifo"}, opts);
	{
		// Opening a FIFO for writing waits until the batch has opened it for reading, so no other
		// signal between the two is needed. The braces close it again: while a writer is open the
		// batch would wait for more of the list, and finish below would wait for the batch.
		uniquefd w(open((dir / "sheets.fifo").c_str(), O_WRONLY | O_CLOEXEC));
		ASSERT_TRUE(w.ok());
		const std::string list = "1 1 hero.png\n1 1 sheets.fifo eaten.spr\n2 2 slime.png\n";
		ASSERT_EQ(write(w.get(), list.data(), list.size()), static_cast<ssize_t>(list.size()));
	}
	outcome r = c.finish();
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tilewright-batch: 'sheets.fifo' line 2: IMAGEFILE 'sheets.fifo' is the list being read, which it "
			 "would read to its end\n");
	EXPECT_TRUE(dir.read("hero.png.spr") == sprite(1, 1, bytesof("hero.png")));
	EXPECT_TRUE(dir.read("slime.png.spr") == sprite(2, 2, bytesof("slime.png")));
	// No value means no such file: the refused entry must not leave even an empty eaten.spr.
	EXPECT_EQ(dir.read("eaten.spr"), std::nullopt);
}

// Two names whose FNV-1a hashes are one, as anyone could work out offline
// for an unkeyed hash: neither is refused, from a pipe or a file.
class CollidingNames : public testing::TestWithParam<bool> {};

TEST_P(CollidingNames, AreBothWritten)
{
	const bool piped = GetParam();
	tempdir dir;
	ASSERT_EQ(mkdir((dir / "o").c_str(), 0755), 0);
	dir.write("o/0matkwtjglq5c", "first");
	dir.write("o/esed11nmjvexg", "second");
	const std::string list = "o/0matkwtjglq5c\no/esed11nmjvexg\n";
	childoptions opts;
	std::vector<std::string> expected = {"o/", "o/0matkwtjglq5c", "o/0matkwtjglq5c.spr", "o/esed11nmjvexg",
					     "o/esed11nmjvexg.spr"};
	if (piped) {
		opts.stdin_data = list;
	} else {
		dir.write("sheets.list", list);
		expected.push_back("sheets.list");
	}

	outcome r = run(dir, {"-s", "1x1", "-f", piped ? "-" : "sheets.list"}, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(dir.read("o/0matkwtjglq5c.spr") == sprite(1, 1, "first"));
	EXPECT_TRUE(dir.read("o/esed11nmjvexg.spr") == sprite(1, 1, "second"));
	EXPECT_EQ(dir.list(), sorted(expected));
}

INSTANTIATE_TEST_SUITE_P(Lists, CollidingNames, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "ThroughAPipe" : "InAFile"; });

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addresssanitizer = true;
#elif defined(__has_feature)
constexpr bool addresssanitizer = __has_feature(address_sanitizer);
#else
constexpr bool addresssanitizer = false;
#endif

// 150,000 entries of one sprite, whose paths the second look keeps, under
// a limit on the heap that the start-up fits in several times over: memory
// runs out, the list's is named, and the command line is said as such.
class OutputsNotKept : public testing::TestWithParam<bool> {};

TEST_P(OutputsNotKept, SaysSoAndWritesNothing)
{
	if (addresssanitizer)
		GTEST_SKIP() << "the address sanitizer's runtime maps more memory than the limit";
	if (!std::string(EMULATOR).empty())
		GTEST_SKIP() << "the limit would be the emulator's too";
	const bool list = GetParam();
	tempdir dir;
	const int n = 150000;
	std::vector<std::string> args = {"-n", "-s", "1x1"};
	if (list) {
		std::string entries;
		for (int i = 0; i < n; ++i)
			entries += "a\n";
		dir.write("sheets.list", entries);
		args.insert(args.end(), {"-f", "sheets.list"});
	} else {
		args.insert(args.end(), n, "a");
	}
	const auto before = dir.list();
	childoptions opts;
	opts.datalimit = 4 << 20;

	outcome r = run(dir, args, opts);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, list ? "tilewright-batch: cannot keep the outputs 'sheets.list': Cannot allocate memory\n"
			      : "tilewright-batch: cannot keep the outputs of the command line: Cannot allocate memory\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.list(), before);
}

INSTANTIATE_TEST_SUITE_P(Entries, OutputsNotKept, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "OfAList" : "OfTheCommandLine"; });

// ---- The caller's own descriptors, and a closed pipe ------------------------

TEST(OwnDescriptor, EntriesWritingStandardOutputComeWholeInTheListsOrder)
{
	// Large enough that on threads their writes would mix in the pipe.
	tempdir dir(inmemory(8 << 20));
	std::string list, expected;
	for (int i = 0; i < 8; ++i) {
		// Image i has its own length and bytes, and its sprite on standard output has width i, so
		// two sprites in the wrong order or mixed together cannot give the expected text by
		// chance.
		std::string image = std::to_string(i) + ".png", bytes = mixedbytes(300000 + 1000 * static_cast<size_t>(i), static_cast<unsigned>(i));
		dir.write(image, bytes);
		// Entries 2 and 5 say /dev/fd/1 and the other six /dev/stdout, and the order must hold
		// across both spellings. Eight entries with one output are not refused as clashing here,
		// as they would be for an ordinary file.
		list += std::to_string(i) + " 1 " + image + (i % 3 == 2 ? " /dev/fd/1" : " /dev/stdout") + "\n";
		// These give the four threads other work in between, so that keeping standard output in
		// order is tested while sprites that go to files finish at their own pace.
		list += "1 1 " + image + "\n"; // and a file between them
		expected += sprite(static_cast<std::uint32_t>(i), 1, bytes);
	}
	dir.write("sheets.list", list);

	outcome r = run(dir, {"-j4", "-f", "sheets.list"});

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	// A failure tells the size of what arrived; the sprites run to more than two million bytes,
	// too many to print.
	EXPECT_TRUE(r.out == expected) << "standard output holds " << r.out.size() << " bytes, not the sprites in order";
	for (int i = 0; i < 8; ++i) {
		std::string image = std::to_string(i) + ".png";
		EXPECT_TRUE(dir.read(image + ".spr") == sprite(1, 1, *dir.read(image))) << image;
	}
}

TEST(OwnDescriptor, OnlyTheCallersAreTheCallers)
{
	// A piped list whose outputs pass the megabyte that the batch keeps in
	// memory, so that the batch holds a file of its own for them, then
	// entries into /dev/fd/3 to 9, of which the caller passed none: each is
	// refused, whatever the batch holds at that number (its file of
	// outputs, which such an entry wrote into once), and the last entry,
	// whose sprite the first one wrote, is still refused.
	tempdir dir;
	std::string folder;
	for (int i = 0; i < 15; ++i) {
		folder += (i > 0 ? "/" : "") + std::string(250, static_cast<char>('a' + i));
		ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
	}
	dir.write("a.png", "an image");
	std::string list;
	const int n = 300; // records of some 3,800 bytes each
	for (int i = 0; i < n; ++i)
		list += "1 1 a.png " + folder + "/" + std::to_string(i) + ".spr\n";
	std::string expected;
	for (int fd = 3; fd <= 9; ++fd) {
		list += "1 1 a.png /dev/fd/" + std::to_string(fd) + "\n";
		expected += "tilewright-batch: '-' line " + std::to_string(n + fd - 2) + ": OUTPUTFILE '/dev/fd/" + std::to_string(fd) +
			    "' names no descriptor that the batch was started with\n";
	}
	list += "1 1 a.png " + folder + "/0.spr\n";
	expected += "tilewright-batch: '-' line " + std::to_string(n + 8) + ": its sprite '" + folder + "/0.spr' is line 1's too\n";
	childoptions opts;
	opts.stdin_data = list;

	outcome r = run(dir, {"-j1", "-f", "-"}, opts);

	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, expected);
	std::vector<std::string> files = {"a.png"};
	for (int i = 0; i < 15; ++i)
		files.push_back(folder.substr(0, 251 * static_cast<size_t>(i + 1) - 1) + "/"); // folders end in '/'
	for (int i = 0; i < n; ++i) {
		const std::string spr = folder + "/" + std::to_string(i) + ".spr";
		EXPECT_TRUE(dir.read(spr) == sprite(1, 1, "an image")) << i;
		files.push_back(spr);
	}
	EXPECT_EQ(dir.list(), sorted(files));
}

// A -v batch on GetParam() threads of n sheets, 0.png on, into a pipe whose
// reader is gone, as head(1) leaves it once it has its line.
class ClosedPipe : public testing::TestWithParam<int> {
protected:
	// Inside this fixture's tests the name sheets means this function and hides the table of
	// images above. It writes n images of 2000 bytes and returns the whole command line, so the
	// caller must not add -v or -j again.
	std::vector<std::string> sheets(tempdir &dir, int n)
	{
		std::vector<std::string> args = {"-v", "-j" + std::to_string(GetParam()), "1", "1"};
		for (int i = 0; i < n; ++i) {
			dir.write(std::to_string(i) + ".png", mixedbytes(2000, static_cast<unsigned>(i)));
			args.push_back(std::to_string(i) + ".png");
		}
		return args;
	}

	// The write end, handed to the batch as its standard output.
	int readerless()
	{
		// The read end is closed before the batch starts, so its very first write meets a pipe
		// without a reader, with no race against a reader that leaves later. The caller owns the
		// descriptor returned and closes it after the run; -1 means that no pipe could be made.
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0)
			return -1;
		close(p[0]);
		return p[1];
	}
};

TEST_P(ClosedPipe, VerboseIntoAPipeNobodyReadsEndsBySigpipe)
{
	tempdir dir;
	std::vector<std::string> args = sheets(dir, 200);
	int out = readerless();
	ASSERT_GE(out, 0);
	childoptions opts;
	// A pair is the descriptor here and the number it gets in the child, so the batch has this
	// pipe as its standard output in place of one that the test reads.
	opts.passed = {{out, 1}};

	outcome r = run(dir, args, opts);
	close(out);

	EXPECT_EQ(r.signal, SIGPIPE);
	EXPECT_EQ(r.err, "");
	// Which sprites are finished when the signal comes is a matter of timing, so they are not
	// named. What must hold is that each .spr file present is whole, that no pending file is left,
	// and that fewer than 200 were made, which shows that the signal ended the run early.
	size_t written = 0;
	for (auto &name : dir.list()) {
		EXPECT_FALSE(ispending(name)) << name;
		if (name.size() > 4 && name.substr(name.size() - 4) == ".spr") {
			++written;
			std::string image = name.substr(0, name.size() - 4);
			EXPECT_TRUE(dir.read(name) == sprite(1, 1, *dir.read(image))) << name;
		}
	}
	EXPECT_LT(written, 200u) << "the batch went on after its standard output was gone";
}

TEST_P(ClosedPipe, WithSigpipeIgnoredTheFailureIsSaidOnceAndEverySpriteWritten)
{
	tempdir dir;
	std::vector<std::string> args = sheets(dir, 20);
	int out = readerless();
	ASSERT_GE(out, 0);
	childoptions opts;
	opts.passed = {{out, 1}};
	// With SIGPIPE ignored the write fails with EPIPE instead of ending the process, and the batch
	// then treats it like any output that cannot be written: one message, status 2, and the
	// remaining sprites still made.
	opts.ignored = {SIGPIPE};

	outcome r = run(dir, args, opts);
	close(out);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot write standard output: Broken pipe\n");
	for (int i = 0; i < 20; ++i) {
		std::string image = std::to_string(i) + ".png";
		EXPECT_TRUE(dir.read(image + ".spr") == sprite(1, 1, *dir.read(image))) << image;
	}
}

// Entries whose sprite is the dead pipe itself, with -v's lines into it too:
// the first failure is said, and no other, as the files go on being written.
TEST_P(ClosedPipe, WithSigpipeIgnoredEntriesIntoTheDeadPipeSayItOnce)
{
	tempdir dir;
	std::string list;
	for (int i = 0; i < 40; ++i) {
		dir.write(std::to_string(i) + ".png", mixedbytes(2000, static_cast<unsigned>(i)));
		list += "1 1 " + std::to_string(i) + ".png " + (i % 2 == 0 ? "/dev/stdout" : i % 3 == 0 ? "/dev/fd/1" : "") + "\n";
	}
	dir.write("sheets.list", list);
	int out = readerless();
	ASSERT_GE(out, 0);
	childoptions opts;
	opts.passed = {{out, 1}};
	opts.ignored = {SIGPIPE};

	outcome r = run(dir, {"-v", "-j" + std::to_string(GetParam()), "-f", "sheets.list"}, opts);
	close(out);

	EXPECT_EQ(r.status, 2);
	// On threads a -v line may find the pipe gone first.
	EXPECT_TRUE(r.err == "tilewright-batch: cannot write '/dev/stdout': Broken pipe\n" ||
		    (GetParam() > 1 && r.err == "tilewright-batch: cannot write standard output: Broken pipe\n"))
		<< r.err;
	for (int i = 1; i < 40; i += 2) {
		std::string image = std::to_string(i) + ".png";
		if (i % 3 == 0)
			EXPECT_EQ(dir.read(image + ".spr"), std::nullopt) << image;
		else
			EXPECT_TRUE(dir.read(image + ".spr") == sprite(1, 1, *dir.read(image))) << image;
	}
}

// An entry into the dead pipe that fails for a reason of its own, an image
// that is not there, says that reason; the first one that writes into the
// pipe still says the pipe is broken, once.
TEST_P(ClosedPipe, WithSigpipeIgnoredAnotherFailureFirstLeavesTheBrokenPipeToBeSaid)
{
	tempdir dir;
	dir.write("0.png", mixedbytes(2000, 3));
	dir.write("1.png", mixedbytes(2000, 4));
	dir.write("2.png", mixedbytes(2000, 5));
	dir.write("sheets.list", "1 1 missing.png /dev/stdout\n1 1 0.png /dev/stdout\n1 1 1.png /dev/fd/1\n1 1 2.png\n");
	int out = readerless();
	ASSERT_GE(out, 0);
	childoptions opts;
	opts.passed = {{out, 1}};
	opts.ignored = {SIGPIPE};

	outcome r = run(dir, {"-j" + std::to_string(GetParam()), "-f", "sheets.list"}, opts);
	close(out);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot open 'missing.png': No such file or directory\n"
			 "tilewright-batch: cannot write '/dev/stdout': Broken pipe\n");
	EXPECT_TRUE(dir.read("2.png.spr") == sprite(1, 1, *dir.read("2.png")));
	EXPECT_EQ(dir.list(), sorted({"0.png", "1.png", "2.png", "2.png.spr", "sheets.list"}));
}

INSTANTIATE_TEST_SUITE_P(Jobs, ClosedPipe, testing::Values(1, 4), [](const testing::TestParamInfo<int> &i) {
	// Appended, not "j" + ...: g++ 12 for s390x warns of an overlap there.
	std::string name = "j";
	return name += std::to_string(i.param);
});

// ---- From a shell script: --size, --target-directory, --dry-run --------------

struct shellcase {
	const char *name;
	std::vector<std::string> args;
	std::optional<std::string> stdin_data;
	int status;
	std::string out;
	std::vector<std::string> err; // in the list's order: -j1
	std::vector<made> sprites;    // written, besides which only their folders are new
	// Folders the batch makes itself under the target. They are listed because the comparison of
	// the tree is exact; a dry run or a refused entry must leave this empty.
	std::vector<std::string> folders = {}; // made under out/
	// Name and bytes of files put there first. They are expected back unchanged, so a file that
	// stands where the batch wants a folder must survive the attempt.
	std::vector<std::pair<std::string, std::string>> files = {}; // there before the run, and after it
};

void PrintTo(const shellcase &c, std::ostream *os) { *os << c.name; }

class FromAScript : public testing::TestWithParam<shellcase> {};

TEST_P(FromAScript, WritesExactlyTheSpritesNamedAndNoOtherFile)
{
	const shellcase &c = GetParam();
	tempdir dir;
	writesheets(dir);
	// Made before c.files is written, since one of those is out/art, and before the run, since
	// --target-directory has to exist already: TargetDirectoryMissing shows that the batch does
	// not make it.
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	std::vector<std::string> expected = {"art/", "art/ui/", "out/"};
	for (auto &[name, bytes] : c.files) {
		dir.write(name, bytes);
		expected.push_back(name);
	}
	childoptions opts;
	opts.stdin_data = c.stdin_data;
	std::vector<std::string> args = {"-j1"};
	args.insert(args.end(), c.args.begin(), c.args.end());

	outcome r = run(dir, args, opts);

	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.out, c.out);
	std::string err;
	for (auto &l : c.err)
		err += "tilewright-batch: " + l + "\n";
	EXPECT_EQ(r.err, err);
	for (auto &s : sheets) {
		expected.push_back(s.name);
		EXPECT_EQ(dir.read(s.name), s.bytes) << "an image changed";
	}
	for (auto &[name, bytes] : c.files)
		EXPECT_EQ(dir.read(name), bytes) << name;
	for (auto &m : c.sprites) {
		EXPECT_TRUE(dir.read(m.name) == sprite(m.width, m.height, bytesof(m.image))) << m.name << " differs";
		expected.push_back(m.name);
	}
	for (auto &f : c.folders)
		expected.push_back(f);
	EXPECT_EQ(dir.list(), sorted(expected));
}

// With -s an entry is a bare path, so a line keeps its leading blank, and " with space.png" is
// another, missing file. "0016x" is width 16 and height 0. A path whose last NUL is missing is
// refused, as it may have been cut short. Under -t the image's folders are repeated below the
// target, so "..", absolute paths and an OUTPUTFILE are refused with status 1.
INSTANTIATE_TEST_SUITE_P(
	Cases, FromAScript,
	testing::Values(
		shellcase{"SizeWithImages", {"-s", "2x3", "hero.png", "art/ui/icons.png"}, std::nullopt, 0, "", {},
			  {{"hero.png.spr", 2, 3, "hero.png"}, {"art/ui/icons.png.spr", 2, 3, "art/ui/icons.png"}}},
		shellcase{"SizeLongFormWithLeadingZerosAndAnEmptyHeight", {"--size=0016x", "hero.png"}, std::nullopt, 0, "", {},
			  {{"hero.png.spr", 16, 0, "hero.png"}}},
		// What find -print0 gives: one NUL-ended path an entry.
		shellcase{"SizeWithFindPrint0", {"-s", "16x8", "-0", "-f", "-"},
			  "./hero.png" + nul + "art/ui/icons.png" + nul + "with space.png" + nul, 0, "", {},
			  {{"hero.png.spr", 16, 8, "hero.png"}, {"art/ui/icons.png.spr", 16, 8, "art/ui/icons.png"},
			   {"with space.png.spr", 16, 8, "with space.png"}}},
		// A line is one path, blanks and all.
		shellcase{"SizeWithLines", {"-s", "1x2", "-f", "-"},
			  std::string("hero.png\n\nwith space.png\r\n with space.png\nart/ui/icons.png"), 2, "",
			  {"cannot open ' with space.png': No such file or directory"},
			  {{"hero.png.spr", 1, 2, "hero.png"}, {"with space.png.spr", 1, 2, "with space.png"},
			   {"art/ui/icons.png.spr", 1, 2, "art/ui/icons.png"}}},
		shellcase{"SizeLinesRefuseNulAndStrayReturns", {"-s", "1x2", "-f", "-"},
			  "hero.png" + nul + "x\nslime.png\rx\nempty.png\n", 1, "",
			  {"'-' line 1: a NUL byte in the line (a list with NUL bytes needs -0)",
			   "'-' line 2: a carriage return that does not end the line"},
			  {{"empty.png.spr", 1, 2, "empty.png"}}},
		shellcase{"SizeNulListEndingWithoutItsNul", {"-s", "1x2", "-0", "-f", "-"}, "hero.png" + nul + "slime.png", 1, "",
			  {"'-' entry 2: the list ends in a path with no NUL byte after it"},
			  {{"hero.png.spr", 1, 2, "hero.png"}}},
		shellcase{"TargetDirectory", {"-s", "1x1", "-t", "out", "./hero.png", "art/ui/icons.png", "art/../with space.png"},
			  std::nullopt, 1, "",
			  {"IMAGEFILE 'art/../with space.png' has a '..' component, which would lead out of --target-directory"},
			  {{"out/hero.png.spr", 1, 1, "hero.png"}, {"out/art/ui/icons.png.spr", 1, 1, "art/ui/icons.png"}},
			  {"out/art/", "out/art/ui/"}},
		shellcase{"TargetDirectoryWithAList", {"--target-directory=out/", "-f", "-"}, std::string("1 1 hero.png\n2 2 art/ui/icons.png\n"
			  "3 3 /abs.png\n4 4 slime.png slime.spr\n"), 1, "",
			  {"'-' line 3: IMAGEFILE '/abs.png' is an absolute path (--target-directory takes relative ones)",
			   "'-' line 4: IMAGEFILE 'slime.png' has an OUTPUTFILE, for which --target-directory has no place"},
			  {{"out/hero.png.spr", 1, 1, "hero.png"}, {"out/art/ui/icons.png.spr", 2, 2, "art/ui/icons.png"}},
			  {"out/art/", "out/art/ui/"}},
		shellcase{"TargetFolderInTheWayOfAFile", {"-s", "1x1", "-t", "out", "art/ui/icons.png", "hero.png"}, std::nullopt, 2, "",
			  {"cannot make folder 'out/art': Not a directory"},
			  {{"out/hero.png.spr", 1, 1, "hero.png"}}, {}, {{"out/art", "a file"}}},
		shellcase{"TargetDirectoryMissing", {"-s", "1x1", "-t", "nowhere", "hero.png"}, std::nullopt, 2, "",
			  {"cannot open 'nowhere': No such file or directory"}, {}},
		shellcase{"TargetSameSpriteTwice", {"-s", "1x1", "-t", "out", "hero.png", "./hero.png"}, std::nullopt, 1, "",
			  {"IMAGEFILE 'hero.png' and IMAGEFILE './hero.png' both write 'out/hero.png.spr'; none of them is written"},
			  {}},
		// A dry run prints what would be written, and writes nothing.
		shellcase{"DryRun", {"-n", "1", "1", "hero.png", "missing.png", "slime.png"}, std::nullopt, 2,
			  "hero.png.spr\nslime.png.spr\n", {"cannot open 'missing.png': No such file or directory"}, {}},
		shellcase{"DryRunWithAListAndOutputs", {"--dry-run", "-f", "-"}, std::string("1 1 hero.png a.spr\n2 2 slime.png\n"), 0,
			  "a.spr\nslime.png.spr\n", {}, {}},
		shellcase{"DryRunUnderATargetMakesNoFolder", {"-n", "-s", "1x1", "-t", "out", "art/ui/icons.png"}, std::nullopt, 0,
			  "out/art/ui/icons.png.spr\n", {}, {}},
		shellcase{"DryRunNulEndedWithNul", {"-n", "-s", "1x1", "-0", "-f", "-"}, "hero.png" + nul + "with space.png" + nul, 0,
			  "hero.png.spr" + nul + "with space.png.spr" + nul, {}, {}}),
	[](const testing::TestParamInfo<shellcase> &i) { return i.param.name; });

TEST(FromAScript, TargetFoldersAreMadeAsMkdirMakesThemAndNoLinkIsFollowed)
{
	tempdir dir;
	writesheets(dir);
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
	// A link where the batch would make a folder, as another user could
	// plant one: it leads out of the target, and is neither followed nor
	// replaced.
	ASSERT_EQ(symlink("../elsewhere", (dir / "out/art").c_str()), 0);
	childoptions opts;
	opts.umask = 027;

	outcome dry = run(dir, {"-n", "-j1", "-s", "1x1", "-t", "out", "art/ui/icons.png", "hero.png"}, opts);
	outcome r = run(dir, {"-j1", "-s", "1x1", "-t", "out", "art/ui/icons.png", "hero.png"}, opts);
	ASSERT_EQ(unlink((dir / "out/art").c_str()), 0);
	outcome again = run(dir, {"-j1", "-s", "2x2", "-t", "out", "art/ui/icons.png"}, opts);

	const std::string refused =
		"tilewright-batch: cannot write 'out/art/ui/icons.png.spr': its folder 'out/art' is a symbolic link\n";
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, refused);
	// -n refuses it as the run does.
	EXPECT_EQ(dry.status, 2);
	EXPECT_EQ(dry.out, "out/hero.png.spr\n");
	EXPECT_EQ(dry.err, refused);
	EXPECT_TRUE(dir.read("out/hero.png.spr") == sprite(1, 1, bytesof("hero.png")));
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_TRUE(dir.read("out/art/ui/icons.png.spr") == sprite(2, 2, bytesof("art/ui/icons.png")));
	for (const char *folder : {"out/art", "out/art/ui"}) {
		struct stat st;
		ASSERT_EQ(lstat((dir / folder).c_str(), &st), 0) << folder;
		EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
		EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
	}
	EXPECT_EQ(dir.read("elsewhere/ui/icons.png.spr"), std::nullopt);
	EXPECT_EQ(inode(dir / "elsewhere/ui"), 0u) << "a folder was made through the link";
}

TEST(FromAScript, ADryRunReadsNoImageAndWaitsForNoFifo)
{
	tempdir dir;
	writesheets(dir);
	ASSERT_EQ(mkfifo((dir / "held.fifo").c_str(), 0600), 0);
	childoptions opts;
	// Three kinds of image are named: a FIFO, which a dry run takes without opening it, a folder,
	// which it can refuse by looking alone, and a regular file. The timeout turns a run that hangs
	// into a failure.
	opts.timeout = 30; // a dry run that opened the FIFO would wait for a writer
	outcome r = run(dir, {"-n", "1", "1", "held.fifo", "art", "hero.png"}, opts);
	EXPECT_FALSE(r.timedout);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "held.fifo.spr\nhero.png.spr\n");
	EXPECT_EQ(r.err, "tilewright-batch: cannot read 'art': Is a directory\n");
	EXPECT_EQ(dir.read("held.fifo.spr"), std::nullopt);
	EXPECT_EQ(dir.read("hero.png.spr"), std::nullopt);
}

// ---- The dry run's listing --------------------------------------------------

// The lines of -n, as a build reads them through a pipe, go out a buffer at
// a time, each write ending at a line's end: a list of 3,000 images and a
// tree's sheets and sprites (-r -n -v) in a few writes, where each line took
// two to four.
class DryRunListing : public testing::TestWithParam<bool> {};

TEST_P(DryRunListing, GoesOutInWholeLinesABufferAtATime)
{
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const bool tree = GetParam();
	tempdir dir, logs;
	ASSERT_EQ(mkdir((dir / "art").c_str(), 0755), 0);
	std::string list, expected;
	for (int i = 0; i < 3000; ++i) {
		const std::string image = "art/" + std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'x') + ".png";
		dir.write(image, "");
		list += image + "\n";
		expected += (tree ? image + "\tout/" + image.substr(4) : image) + ".spr\n";
	}
	dir.write("sheets.list", list);
	std::vector<std::string> args = {"-qq", "-e", "trace=write", "-e", "signal=none", "-o", logs / "trace",
					 "-E", "ASAN_OPTIONS=detect_leaks=0", "--", batch, "-n", "-s", "1x1"};
	if (tree)
		args.insert(args.end(), {"-r", "-v", "-t", "out", "art/./"});
	else
		args.insert(args.end(), {"-f", "sheets.list"});
	childoptions opts;
	opts.cwd = dir.path();

	outcome r = runchild(STRACE, args, opts);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	const std::string &out = r.out;
	if (tree) // folder by folder, as the tree goes
		EXPECT_TRUE(lines(out) == lines(expected)) << out.size() << " bytes, not " << expected.size();
	else
		EXPECT_TRUE(out == expected) << out.size() << " bytes, not " << expected.size();
	const std::string trace = readfile(logs / "trace");
	const std::regex write("write\\(1, .*\\) = (\\d+)");
	size_t writes = 0, at = 0, insidealine = 0;
	std::istringstream in(trace);
	for (std::string l; std::getline(in, l);) {
		std::smatch m;
		if (!std::regex_match(l, m, write))
			continue;
		++writes;
		at += std::stoul(m[1]);
		ASSERT_LE(at, out.size());
		insidealine += out[at - 1] != '\n';
	}
	EXPECT_EQ(insidealine, 0u) << "of " << writes << " writes";
	EXPECT_EQ(at, out.size()) << trace.substr(0, 2000);
	EXPECT_LE(writes, 8u) << out.size() << " bytes in " << writes << " writes";
}

INSTANTIATE_TEST_SUITE_P(Of, DryRunListing, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "ATree" : "AList"; });

// Into a pipe whose reader is gone, in several buffers' worth of lines: the
// batch ends by SIGPIPE at the first write, or, where SIGPIPE is ignored,
// says so once, goes on to the last entry and exits 2.
TEST(DryRunListing, IntoAPipeNobodyReadsEndsBySigpipeOrSaysSoOnce)
{
	tempdir dir;
	std::string list;
	for (int i = 0; i < 6000; ++i)
		list += "1 1 /dev/null " + std::to_string(i) + std::string(40, 'x') + ".spr\n";
	list += "1 1 missing.png\n"; // the last entry, said only where the batch went on
	dir.write("sheets.list", list);
	for (bool ignored : {false, true}) {
		SCOPED_TRACE(ignored ? "ignored" : "default");
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		close(p[0]);
		childoptions opts;
		opts.passed = {{p[1], 1}};
		if (ignored)
			opts.ignored = {SIGPIPE};

		outcome r = run(dir, {"-n", "-f", "sheets.list"}, opts);
		close(p[1]);

		if (ignored) {
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.err, "tilewright-batch: cannot write standard output: Broken pipe\n"
					 "tilewright-batch: cannot open 'missing.png': No such file or directory\n");
		} else {
			EXPECT_EQ(r.signal, SIGPIPE);
			EXPECT_EQ(r.err, "");
		}
		EXPECT_EQ(dir.list(), std::vector<std::string>{"sheets.list"});
	}
}

// What the pipe at fd holds by the time it holds want, or after 30 seconds.
std::string readuntil(int fd, const std::string &want)
{
	std::string got;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 100) != 1)
			continue;
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

// A list from a pipe that pauses: the lines of the entries read so far reach
// the listing's reader while the batch waits for more.
TEST(DryRunListing, ReachesItsReaderBeforeTheBatchWaitsOnTheList)
{
	tempdir dir;
	for (const char *image : {"a.png", "b.png", "c.png"})
		dir.write(image, image);
	int out[2];
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	childoptions opts;
	opts.cwd = dir.path();
	opts.stdin_data = "";
	opts.passed = {{out[1], 1}};
	opts.timeout = 60;
	child c(batch, {"-n", "-s", "1x1", "-f", "-"}, opts);
	close(out[1]);
	c.feed("a.png\nb.png\n");
	std::string first = readuntil(out[0], "a.png.spr\nb.png.spr\n");
	c.feed("c.png\n");
	outcome r = c.finish();
	std::string rest = readuntil(out[0], "c.png.spr\n");
	close(out[0]);

	EXPECT_EQ(first, "a.png.spr\nb.png.spr\n") << "held back while the batch waited on the list";
	EXPECT_EQ(rest, "c.png.spr\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.list(), sorted({"a.png", "b.png", "c.png"}));
}

// Where standard output is standard error's file, as under 2>&1, each line
// keeps its place among the messages.
TEST(DryRunListing, KeepsItsPlaceAmongTheMessagesInOneFile)
{
	tempdir dir;
	dir.write("a.png", "a");
	dir.write("b.png", "b");
	dir.write("sheets.list", "a.png\nmissing.png\nb.png\n");
	int both[2];
	ASSERT_EQ(pipe2(both, O_CLOEXEC), 0);
	childoptions opts;
	opts.cwd = dir.path();
	opts.passed = {{both[1], 1}, {both[1], 2}};
	child c(batch, {"-n", "-s", "1x1", "-f", "sheets.list"}, opts);
	close(both[1]);
	const std::string expected =
		"a.png.spr\ntilewright-batch: cannot open 'missing.png': No such file or directory\nb.png.spr\n";
	std::string got = readuntil(both[0], expected + "more");
	outcome r = c.finish();
	close(both[0]);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(got, expected);
}

struct dryruncase {
	const char *name;
	std::function<void(const tempdir &)> setup; // beside writesheets()
	std::string list;                           // for -f -
	int status;
	std::string out; // what -n lists: the sprites the run then writes
	std::string err;
	std::vector<std::string> args = {}; // before -f -
};

void PrintTo(const dryruncase &c, std::ostream *os) { *os << c.name; }

class DryRunRefuses : public testing::TestWithParam<dryruncase> {};

TEST_P(DryRunRefuses, WhatTheRunRefusesWithItsMessageAndStatus)
{
	// -n makes every check of the run that needs no write: each entry the
	// run then refuses, -n refuses with the same line, and the same status;
	// what it lists is what the run writes, and it changes nothing.
	const dryruncase &c = GetParam();
	tempdir dir;
	writesheets(dir);
	c.setup(dir);
	const std::vector<std::string> before = dir.list();
	childoptions opts;
	opts.stdin_data = c.list;
	std::vector<std::string> args = c.args;
	args.insert(args.end(), {"-j1", "-f", "-"});
	std::vector<std::string> dryargs = args;
	dryargs.insert(dryargs.begin(), "-n");
	outcome dry = run(dir, dryargs, opts);
	EXPECT_EQ(dir.list(), before) << "-n changed the folder";
	outcome real = run(dir, args, opts);

	EXPECT_EQ(dry.status, c.status);
	EXPECT_EQ(dry.out, c.out);
	EXPECT_EQ(dry.err, c.err);
	EXPECT_EQ(real.status, c.status);
	EXPECT_EQ(real.out, "");
	EXPECT_EQ(real.err, c.err);
	for (const std::string &written : lines(c.out))
		EXPECT_TRUE(dir.read(written).has_value()) << written;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, DryRunRefuses,
	testing::Values(
		dryruncase{"OutputIsTheImage", [](const tempdir &) {}, "1 1 hero.png hero.png\n1 1 slime.png\n", 2,
			   "slime.png.spr\n", "tilewright-batch: 'hero.png' and 'hero.png' are the same file\n"},
		dryruncase{"OutputIsTheImageThroughALink",
			   [](const tempdir &dir) { ASSERT_EQ(symlink("hero.png", (dir / "hero.png.spr").c_str()), 0); },
			   "1 1 hero.png\n", 2, "", "tilewright-batch: 'hero.png' and 'hero.png.spr' are the same file\n"},
		dryruncase{"FolderAtTheSprite",
			   [](const tempdir &dir) { ASSERT_EQ(mkdir((dir / "hero.png.spr").c_str(), 0755), 0); },
			   "1 1 hero.png\n1 1 slime.png\n", 2, "slime.png.spr\n",
			   "tilewright-batch: cannot open 'hero.png.spr': Is a directory\n"},
		dryruncase{"DanglingLinkIntoAMissingFolder",
			   [](const tempdir &dir) { ASSERT_EQ(symlink("gone/x.spr", (dir / "hero.png.spr").c_str()), 0); },
			   "1 1 hero.png\n", 2, "", "tilewright-batch: cannot open 'hero.png.spr': No such file or directory\n"},
		dryruncase{"LinkToAMissingSpriteIsWrittenThrough",
			   [](const tempdir &dir) { ASSERT_EQ(symlink("real.spr", (dir / "hero.png.spr").c_str()), 0); },
			   "1 1 hero.png\n", 0, "hero.png.spr\n", ""},
		dryruncase{"MissingFolderOfAnOutput", [](const tempdir &) {}, "1 1 hero.png gone/hero.spr\n", 2, "",
			   "tilewright-batch: cannot open 'gone/hero.spr': No such file or directory\n"},
		dryruncase{"MissingImage", [](const tempdir &) {}, "1 1 none.png\n", 2, "",
			   "tilewright-batch: cannot open 'none.png': No such file or directory\n"},
		dryruncase{"TargetSpriteIsALink",
			   [](const tempdir &dir) {
				   ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
				   ASSERT_EQ(symlink("../slime.png.spr", (dir / "out/hero.png.spr").c_str()), 0);
			   },
			   "1 1 hero.png\n1 1 art/ui/icons.png\n", 2, "out/art/ui/icons.png.spr\n",
			   "tilewright-batch: cannot open 'out/hero.png.spr': Too many levels of symbolic links\n", {"-t", "out"}},
		dryruncase{"DescriptorNotHandedOver", [](const tempdir &) {}, "1 1 hero.png /dev/fd/900\n1 1 /proc/self/fd/901 x.spr\n",
			   1, "", "tilewright-batch: '-' line 1: OUTPUTFILE '/dev/fd/900' names no descriptor that the batch was "
				  "started with\ntilewright-batch: '-' line 2: IMAGEFILE '/proc/self/fd/901' names no descriptor "
				  "that the batch was started with\n"}),
	[](const testing::TestParamInfo<dryruncase> &i) { return i.param.name; });

// ---- The update mode --------------------------------------------------------

struct updatecase {
	const char *name;
	std::string sprite;       // the bytes at hero.png.spr before the run, or
	bool missing = false;     // none there
	// Taken from the image's time by later(). The range is wide, from a year older to one
	// nanosecond newer, with 0 for equal times, which still count as up to date because notolder
	// compares nanoseconds with >=.
	long long age = 1;        // ns the sprite is newer than the image; negative: older
	bool viasymlink = false;  // hero.png.spr a link to the sprite
	// What the batch is expected to do, stated and not worked out from the other fields: false
	// means that a verbose line is printed and the sprite's bytes become herosprite.
	bool kept = true;         // left alone, or written again
};

void PrintTo(const updatecase &c, std::ostream *os) { *os << c.name; }

class Update : public testing::TestWithParam<updatecase> {};

const std::string heroimage = mixedbytes(5000, 7);
// Defined after heroimage because it is made from it, and such objects are set up in the order
// they stand. It is 5024 bytes long, the 24 of the header and the image's 5000, which is the
// length uptodate() asks for.
const std::string herosprite = sprite(16, 16, heroimage);

// Sets the access time and the modification time alike. With AT_SYMLINK_NOFOLLOW a link would get
// the time itself rather than its target, so tests with links pass the real file's name. It must
// come after the file is written, as writing sets the time anew.
void setmtime(const std::string &path, const timespec &t)
{
	timespec times[2] = {t, t};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Works for a negative ns too, where / and % round towards zero. A year back from half past a
// second: total is -31535999500000000, the quotient -31535999 and the remainder -500000000. The
// remainder being negative takes one more second, giving -31536000, and adding 1000000000 brings
// the nanoseconds back to 500000000.
timespec later(timespec t, long long ns)
{
	long long total = t.tv_nsec + ns;
	t.tv_sec += total / 1000000000 - (total % 1000000000 < 0);
	t.tv_nsec = ((total % 1000000000) + 1000000000) % 1000000000;
	return t;
}

TEST_P(Update, LeavesAnUpToDateSpriteAloneAndWritesAnyOther)
{
	const updatecase &c = GetParam();
	tempdir dir;
	dir.write("hero.png", heroimage);
	const timespec imagetime = {1700000000, 500000000};
	setmtime(dir / "hero.png", imagetime);
	std::vector<std::string> names = {"hero.png"};
	std::string real = c.viasymlink ? "real.spr" : "hero.png.spr";
	struct stat before = {};
	if (!c.missing) {
		dir.write(real, c.sprite);
		setmtime(dir / real, later(imagetime, c.age));
		names.push_back(real);
		// The inode and the time are noted after setmtime, as the state that a sprite left alone
		// must still have at the end.
		ASSERT_EQ(stat((dir / real).c_str(), &before), 0);
	}
	if (c.viasymlink) {
		ASSERT_EQ(symlink("real.spr", (dir / "hero.png.spr").c_str()), 0);
		names.push_back("hero.png.spr");
	}

	outcome r = run(dir, {"-u", "-v", "16", "16", "hero.png"});

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, c.kept ? "" : "'hero.png' -> 'hero.png.spr'\n");
	// Just the image in names means that the sprite was missing, and then the run must have added
	// it. In the other cases the set of names stays as it was, whether the sprite was kept or
	// replaced, and a link remains beside its target.
	EXPECT_EQ(dir.list(), sorted(names.size() == 1 ? std::vector<std::string>{"hero.png", "hero.png.spr"} : names));
	EXPECT_TRUE(dir.read("hero.png.spr") == (c.kept ? c.sprite : herosprite)) << "the sprite's bytes";
	struct stat after;
	ASSERT_EQ(stat((dir / real).c_str(), &after), 0);
	if (c.kept) {
		// Equal bytes would not show that nothing was done, since writing the same sprite again
		// gives them too. The same inode and an unchanged time do.
		EXPECT_EQ(after.st_ino, before.st_ino);
		EXPECT_TRUE(same(after.st_mtim, before.st_mtim));
	} else if (!c.missing) {
		EXPECT_NE(after.st_ino, before.st_ino); // replaced by a new file
	}
}

// Takes the string by value, so herosprite itself stays as it is for the other cases. at must lie
// within the string.
std::string withbyte(std::string s, size_t at, char c)
{
	s[at] = c;
	return s;
}

// Each stale case breaks one of the checks in uptodate() and passes the rest: time by a
// nanosecond, length by a byte either way, or one part of the header, including byte 15, the
// padding of the identifier. Byte 100 lies past the 24 of the header, in the image's bytes, which
// are not compared, so that sprite is kept.
INSTANTIATE_TEST_SUITE_P(
	Cases, Update,
	testing::Values(updatecase{"UpToDate", herosprite},
			updatecase{"SameNanosecondAsTheImage", herosprite, false, 0},
			updatecase{"OneNanosecondOlder", herosprite, false, -1, false, false},
			updatecase{"AYearOlder", herosprite, false, -31536000000000000LL, false, false},
			updatecase{"OtherWidth", sprite(17, 16, heroimage), false, 1, false, false},
			updatecase{"OtherHeight", sprite(16, 0, heroimage), false, 1, false, false},
			updatecase{"OtherIdentifier", withbyte(herosprite, 0, 'm'), false, 1, false, false},
			updatecase{"IdentifierPaddingNotZero", withbyte(herosprite, 15, '!'), false, 1, false, false},
			updatecase{"OneByteShort", herosprite.substr(0, herosprite.size() - 1), false, 1, false, false},
			updatecase{"OneByteLong", herosprite + "x", false, 1, false, false},
			updatecase{"OnlyTheHeader", herosprite.substr(0, 24), false, 1, false, false},
			// As cp -u, the image's bytes are not compared: a sprite as new and
			// as long as it should be, with the right header, is taken as it is.
			updatecase{"SameLengthOtherPayload", withbyte(herosprite, 100, '\x5a'), false, 1},
			updatecase{"Missing", "", true, 0, false, false},
			updatecase{"UpToDateBehindALink", herosprite, false, 1, true, true},
			updatecase{"StaleBehindALink", sprite(1, 1, heroimage), false, 1, true, false}),
	[](const testing::TestParamInfo<updatecase> &i) { return i.param.name; });

TEST(Update, OnThreadsOnlyTheStaleSpritesAreWritten)
{
	tempdir dir;
	const timespec imagetime = {1700000000, 0};
	std::string list;
	std::vector<std::string> names, verbose;
	std::map<std::string, struct stat> kept;
	for (int i = 0; i < 12; ++i) {
		std::string image = std::to_string(i) + ".png", out = image + ".spr";
		std::string bytes = mixedbytes(100 + static_cast<size_t>(i), static_cast<unsigned>(i));
		dir.write(image, bytes);
		setmtime(dir / image, imagetime);
		// True for 0, 3, 6 and 9. All twelve sprites are one nanosecond newer than their images
		// and of the right length, so the frame width, 9 where the list asks for 4, is the only
		// thing that marks these four as stale.
		bool stale = i % 3 == 0;
		dir.write(out, sprite(stale ? 9 : 4, 4, bytes)); // a third with another frame width
		setmtime(dir / out, later(imagetime, 1));
		struct stat st;
		ASSERT_EQ(stat((dir / out).c_str(), &st), 0);
		if (stale)
			verbose.push_back("'" + image + "' -> '" + out + "'");
		else
			kept[out] = st;
		names.push_back(image);
		names.push_back(out);
		list += "4 4 " + image + "\n";
	}
	childoptions opts;
	opts.stdin_data = list;

	outcome r = run(dir, {"-u", "-v", "-j3", "-f-"}, opts);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(lines(r.out), sorted(verbose));
	for (int i = 0; i < 12; ++i) {
		std::string image = std::to_string(i) + ".png";
		EXPECT_TRUE(dir.read(image + ".spr") == sprite(4, 4, *dir.read(image))) << image;
	}
	// The kept sprites had the right bytes from the start, so the comparison above passes for them
	// either way. The inode and the time are what show that no thread wrote them again.
	for (auto &[out, before] : kept) {
		struct stat after;
		ASSERT_EQ(stat((dir / out).c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino) << out;
		EXPECT_TRUE(same(after.st_mtim, before.st_mtim)) << out;
	}
	EXPECT_EQ(dir.list(), sorted(names));
}

TEST(Update, AfterARowOfNewSpritesAnUpToDateOneIsLeftAlone)
{
	// The sprite after two new ones is written without a look at its name
	// first; where one is there after all, and up to date, it stays as it
	// was, and the next new one is written.
	tempdir dir;
	const timespec imagetime = {1700000000, 0};
	std::vector<std::string> args = {"-u", "-v", "-j1", "3", "5"}, names, verbose;
	for (const char *name : {"a.png", "b.png", "c.png", "x.png", "d.png"}) {
		// The seed is the first letter of the name, so the five images differ. They are equally
		// long, which means that a mix-up would show in the bytes and not in the length.
		dir.write(name, mixedbytes(5000, static_cast<unsigned>(name[0])));
		setmtime(dir / name, imagetime);
		args.push_back(name);
		names.insert(names.end(), {name, std::string(name) + ".spr"});
		if (name[0] != 'x')
			verbose.push_back("'" + std::string(name) + "' -> '" + name + ".spr'\n");
	}
	const std::string kept = sprite(3, 5, *dir.read("x.png"));
	dir.write("x.png.spr", kept);
	setmtime(dir / "x.png.spr", later(imagetime, 1));
	struct stat before = {};
	ASSERT_EQ(stat((dir / "x.png.spr").c_str(), &before), 0);

	// In writesprite a.png and b.png bring the row to 2, c.png is guessed new and is, and x.png is
	// guessed new too, so the up-to-date check is passed over. Finding the name in use resets the
	// row, and the check made then gives skipped. d.png is looked up in the ordinary way.
	outcome r = run(dir, args);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, verbose[0] + verbose[1] + verbose[2] + verbose[3]);
	EXPECT_EQ(dir.list(), sorted(names));
	for (const char *name : {"a.png", "b.png", "c.png", "d.png"})
		EXPECT_EQ(dir.read(std::string(name) + ".spr"), sprite(3, 5, *dir.read(name))) << name;
	struct stat after;
	ASSERT_EQ(stat((dir / "x.png.spr").c_str(), &after), 0);
	EXPECT_EQ(after.st_ino, before.st_ino) << "the up-to-date sprite was replaced";
	EXPECT_TRUE(same(after.st_mtim, before.st_mtim)) << "the up-to-date sprite was written";
}

TEST(Update, ADryRunPrintsExactlyTheSpritesNotUpToDate)
{
	tempdir dir;
	const timespec imagetime = {1700000000, 0};
	std::string expected;
	std::vector<std::string> names;
	// Image 5 has no sprite, 0, 2 and 4 have one with width 9, and 1 and 3 are up to date. With -0
	// each printed name ends in a NUL, so the expected text is the names of 0, 2, 4 and 5 in that
	// order.
	for (int i = 0; i < 6; ++i) {
		std::string image = std::to_string(i) + ".png", out = image + ".spr";
		std::string bytes = mixedbytes(50, static_cast<unsigned>(i));
		dir.write(image, bytes);
		setmtime(dir / image, imagetime);
		names.push_back(image);
		if (i == 5) { // no sprite at all
			expected += out + nul;
			continue;
		}
		dir.write(out, sprite(i % 2 == 0 ? 9 : 4, 4, bytes)); // the even ones with another width
		setmtime(dir / out, later(imagetime, 1));
		names.push_back(out);
		if (i % 2 == 0)
			expected += out + nul;
	}
	// The bytes of all images and sprites joined in a fixed order, and compared with the same join
	// after the run. A file newly made would not be in it; the listing at the end covers that.
	std::string before;
	for (auto &n : names)
		before += *dir.read(n);

	childoptions opts;
	opts.stdin_data = "0.png" + nul + "1.png" + nul + "2.png" + nul + "3.png" + nul + "4.png" + nul + "5.png" + nul;
	outcome r = run(dir, {"-n", "-u", "-0", "-s", "4x4", "-f", "-"}, opts);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, expected);
	std::string after;
	for (auto &n : names)
		after += *dir.read(n);
	EXPECT_TRUE(after == before) << "a dry run wrote";
	EXPECT_EQ(dir.list(), sorted(names));
}

TEST(Update, AnImageThatIsNotARegularFileIsNeverUpToDate)
{
	tempdir dir;
	// Made to pass every other check: the header is the one asked for, an empty image gives a
	// length of exactly the header's 24 bytes, and the time set next is far ahead. What is left to
	// refuse it is that uptodate() wants the image to be a regular file.
	dir.write("piped.spr", sprite(2, 2, ""));
	setmtime(dir / "piped.spr", {2000000000, 0}); // newer than any pipe
	struct stat before, after;
	ASSERT_EQ(stat((dir / "piped.spr").c_str(), &before), 0);
	// The pipe is the image, so the list comes from a file.
	dir.write("sheets.list", "2 2 /dev/stdin piped.spr\n");
	childoptions opts;
	// Empty but set, so that standard input is a pipe that ends at once. The image /dev/stdin then
	// has no bytes, and the new sprite is the header alone.
	opts.stdin_data = "";
	outcome r = run(dir, {"-u", "-v", "-f", "sheets.list"}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "'/dev/stdin' -> 'piped.spr'\n");
	EXPECT_TRUE(dir.read("piped.spr") == sprite(2, 2, ""));
	ASSERT_EQ(stat((dir / "piped.spr").c_str(), &after), 0);
	EXPECT_NE(after.st_ino, before.st_ino);
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"piped.spr", "sheets.list"}));
}

TEST(Update, AFifoAtTheSpriteIsWrittenToItsReaderAndTheBatchEnds)
{
	tempdir dir;
	writesheets(dir);
	ASSERT_EQ(mkfifo((dir / "hero.png.spr").c_str(), 0600), 0);
	// Opened first and without waiting, which succeeds although there is no writer yet. Opening a
	// FIFO for writing waits for a reader, so without this the batch would stop at hero.png.spr
	// until the timeout.
	uniquefd reader(open((dir / "hero.png.spr").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	ASSERT_TRUE(reader.ok());
	childoptions opts;
	opts.cwd = dir.path();
	opts.timeout = 30;
	child c(batch, {"-u", "-j2", "1", "1", "hero.png", "slime.png"}, opts);
	std::string got;
	// Before the batch opens the FIFO a read gives 0, and between its writes it fails with EAGAIN.
	// Neither means the end here, so the loop stops and is tried again until the 3024 bytes, 24 of
	// header and 3000 of image, have come.
	ASSERT_TRUE(eventually([&] {
		char buf[65536];
		for (ssize_t n; (n = read(reader.get(), buf, sizeof buf)) > 0;)
			got.append(buf, static_cast<size_t>(n));
		return got.size() >= 24 + bytesof("hero.png").size();
	})) << "the FIFO got " << got.size() << " bytes";
	outcome r = c.finish();
	EXPECT_FALSE(r.timedout);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(got == sprite(1, 1, bytesof("hero.png")));
	EXPECT_TRUE(dir.read("slime.png.spr") == sprite(1, 1, bytesof("slime.png")));
}

// ---- Signals mid-batch ----------------------------------------------------

// A sprite held part-way: its image a FIFO that the test keeps open for
// writing, so the batch waits in reading it after the bytes fed so far, with
// the header written.
struct heldsprite {
	std::string fifo, output;
	// What is at the output before the run: nothing, an old sprite under one name, or an old
	// sprite with a second hard link. The three leave different things behind when a signal comes,
	// which is what the test below tells apart.
	enum { fresh, replacing, inplace } kind;
};

// The test takes as many from the front as there are jobs, so a case with more than three jobs
// needs more of these.
const heldsprite heldsprites[] = {
	{"a.fifo", "a.spr", heldsprite::fresh},
	{"b.fifo", "b.spr", heldsprite::replacing},
	{"c.fifo", "c.spr", heldsprite::inplace},
};

class SignalMidBatch : public testing::TestWithParam<std::tuple<signalcase, int>> {};

TEST_P(SignalMidBatch, RemovesEveryUnfinishedSpriteKeepsTheFinishedOnesAndEndsByTheSignal)
{
	const signalcase sc = std::get<0>(GetParam());
	const int jobs = std::get<1>(GetParam()); // not a structured binding: the wait below captures it
	if (sc.sig == SIGRTMAX && !std::string(EMULATOR).empty())
		GTEST_SKIP() << EMULATOR << " keeps the last real-time signal for itself";
	tempdir dir;
	writesheets(dir);
	// Less than one block of the copy, so the batch keeps these bytes while it waits for more, and
	// a held sprite stays at the 24 bytes of its header. The wait below relies on that size.
	const std::string fed = mixedbytes(1000, 8);
	std::vector<std::string> names = {"art/", "art/ui/"};
	for (auto &s : sheets)
		names.push_back(s.name);
	// One sprite held for each thread, and a finished one before the last.
	std::string list;
	// A deque because uniquefd can be neither copied nor moved: a vector must be able to move its
	// elements when it grows, while a deque adds at the end and leaves the others where they are.
	std::deque<uniquefd> writers; // the writing ends of FIFOs, closed at the end of the test
	for (int i = 0; i < jobs; ++i) {
		const heldsprite &h = heldsprites[i];
		ASSERT_EQ(mkfifo((dir / h.fifo).c_str(), 0600), 0);
		names.push_back(h.fifo);
		// Read and write together opens a FIFO at once on Linux, with nobody at the other end.
		// While it stays open the batch sees no end of the image and goes on waiting, which is
		// what holds the thread.
		writers.emplace_back(open((dir / h.fifo).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
		ASSERT_EQ(write(writers.back().get(), fed.data(), fed.size()), static_cast<ssize_t>(fed.size()));
		if (h.kind != heldsprite::fresh) {
			dir.write(h.output, "an old sprite");
			names.push_back(h.output);
		}
		if (h.kind == heldsprite::inplace) {
			ASSERT_EQ(link((dir / h.output).c_str(), (dir / "other.spr").c_str()), 0);
			names.push_back("other.spr");
		}
		// With three jobs the order is a.fifo, b.fifo, hero.png, c.fifo: two threads are held, the
		// third finishes hero.png and is then held by c.fifo. Put after the last FIFO, hero.png
		// would find no free thread and the wait would run out.
		if (i == jobs - 1)
			list += "2 2 hero.png\n";
		list += "8 8 " + h.fifo + " " + h.output + "\n";
	}
	list += "4 4 slime.png\n"; // never reached: every thread is held
	names.push_back("hero.png.spr");
	childoptions opts;
	opts.cwd = dir.path();
	opts.stdin_data = "";
	child c(batch, {"-j" + std::to_string(jobs), "--from=-"}, opts);
	c.feed(list);
	// Each held sprite has its header written, and its bytes wait for a whole
	// block. An unnamed file cannot say which sprite it is for, so the new
	// files are counted, and the sprite rewritten in place is looked at by name.
	ASSERT_TRUE(eventually([&] {
		// With three jobs newfiles comes to 2, for the fresh and the replacing sprite, and c.spr
		// itself must be 24 bytes long. The signal is sent only when all are at that point and
		// hero.png.spr exists, so that the outcome does not depend on timing.
		size_t newfiles = 0, atheader = 0;
		for (int i = 0; i < jobs; ++i) {
			if (heldsprites[i].kind != heldsprite::inplace)
				++newfiles;
			else if (sizeat(dir / heldsprites[i].output) != 24)
				return false;
		}
		for (auto &f : unfinishedfiles(dir.path()))
			atheader += sizeat(f) == 24;
		return atheader == newfiles && dir.read("hero.png.spr").has_value();
	})) << "the batch never held every thread at once";

	ASSERT_EQ(kill(c.pid(), sc.sig), 0);
	outcome r = c.finish();

	EXPECT_EQ(r.signal, sc.sig);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(dir.read("hero.png.spr") == sprite(2, 2, bytesof("hero.png"))) << "the finished sprite";
	for (int i = 0; i < jobs; ++i) {
		const heldsprite &h = heldsprites[i];
		// A replacement was being written beside the old sprite, which therefore stays whole. One
		// rewritten in place has lost its old bytes already, so its name is removed and its other
		// name is left empty, not with a header that looks like a sprite.
		if (h.kind == heldsprite::replacing) {
			EXPECT_EQ(dir.read(h.output), "an old sprite");
		} else {
			EXPECT_EQ(dir.read(h.output), std::nullopt) << h.output;
			// Removes c.spr, which was listed as an old file. For the fresh sprite the name was
			// never added, and erasing it does nothing.
			std::erase(names, h.output);
		}
		if (h.kind == heldsprite::inplace) {
			EXPECT_EQ(dir.read("other.spr"), ""); // emptied, for its other names
		}
	}
	EXPECT_EQ(dir.list(), sorted(names)); // and no hidden file left
}

// Each signal in handled is tried with one job, where no other thread is involved, and with three,
// where all three kinds of held sprite are open at once.
INSTANTIATE_TEST_SUITE_P(Handled, SignalMidBatch, testing::Combine(testing::ValuesIn(handled), testing::Values(1, 3)),
			 [](const testing::TestParamInfo<std::tuple<signalcase, int>> &i) {
				 return std::string(std::get<0>(i.param).name) + "_j" + std::to_string(std::get<1>(i.param));
			 });

// The threads of pid, from /proc.
size_t threadsof(pid_t pid)
{
	// The task folder has one entry for each thread, named by its number, so leaving out "." and
	// ".." gives the count. A process that has gone has no such folder and counts as 0.
	size_t n = 0;
	if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
		while (dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
	}
	return n;
}

class Threads : public testing::TestWithParam<int> {};

TEST_P(Threads, AsManyAsJobsAndNoneForOne)
{
	// The batch is held with every worker waiting on a FIFO image.
	if (!std::string(EMULATOR).empty())
		GTEST_SKIP() << EMULATOR << " runs threads of its own";
	const int jobs = GetParam();
	tempdir dir;
	std::deque<uniquefd> writers; // the writing ends of FIFOs, closed at the end of the test
	std::string list;
	for (int i = 0; i < jobs; ++i) {
		std::string fifo = std::to_string(i) + ".fifo";
		ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
		writers.emplace_back(open((dir / fifo).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
		list += "1 1 " + fifo + "\n";
	}
	dir.write("sheets.list", list);
	childoptions opts;
	opts.cwd = dir.path();
	child c(batch, {"-j" + std::to_string(jobs), "-f", "sheets.list"}, opts);
	// One unfinished file for each job means that each worker has started its sprite and is now
	// waiting on its FIFO. Counting earlier could miss threads that had not yet been started.
	ASSERT_TRUE(eventually([&] { return unfinishedfiles(dir.path()).size() == static_cast<size_t>(jobs); }));

	// With several jobs the main thread is there besides the workers, so five jobs make six
	// threads. A single job is done on the main thread itself.
	EXPECT_EQ(threadsof(c.pid()), static_cast<size_t>(jobs == 1 ? 1 : jobs + 1));

	// Must come before finish, which waits for the batch: closing the last writer is what ends
	// each image. Nothing was written to the FIFOs, so the sprites are headers alone.
	writers.clear(); // every image ends
	outcome r = c.finish();
	EXPECT_EQ(r.status, 0) << r.err;
	for (int i = 0; i < jobs; ++i)
		EXPECT_TRUE(dir.read(std::to_string(i) + ".fifo.spr") == sprite(1, 1, ""));
}

INSTANTIATE_TEST_SUITE_P(Jobs, Threads, testing::Values(1, 2, 5));

TEST(Signals, WhileTheListIsReadTheFinishedSpritesStay)
{
	tempdir dir;
	writesheets(dir);
	childoptions opts;
	opts.cwd = dir.path();
	opts.stdin_data = "";
	// Standard input stays open after the feed, so once both sprites are done the batch is waiting
	// for more of its list. The signal thus comes while nothing is half written.
	child c(batch, {"-j2", "--from=-"}, opts);
	c.feed("3 3 hero.png\n3 3 slime.png\n");
	ASSERT_TRUE(eventually([&] { return dir.read("slime.png.spr").has_value() && dir.read("hero.png.spr").has_value(); }));
	// A sprite can be seen under its name a moment before the batch has dealt with its pending
	// file, so this waits for that as well before the signal is sent.
	ASSERT_TRUE(eventually([&] { return pendingsprite(dir.path(), "slime.png.spr").empty(); }));

	ASSERT_EQ(kill(c.pid(), SIGINT), 0);
	outcome r = c.finish();

	EXPECT_EQ(r.signal, SIGINT);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(dir.read("hero.png.spr") == sprite(3, 3, bytesof("hero.png")));
	EXPECT_TRUE(dir.read("slime.png.spr") == sprite(3, 3, bytesof("slime.png")));
}

// ---- Names with any bytes ---------------------------------------------------

struct namecase {
	const char *name;
	std::string image;
	// Given apart from image so that the quoting is stated and not computed: both the verbose line
	// and the error must show the name in this form, while the files on disk keep the raw bytes.
	std::string shown; // as the verbose line and the messages quote it
};

void PrintTo(const namecase &c, std::ostream *os) { *os << c.name; }

class AnyName : public testing::TestWithParam<namecase> {};

TEST_P(AnyName, NulListWritesItsSpriteAndQuotesItOnOneLine)
{
	const namecase &c = GetParam();
	tempdir dir;
	const std::string payload = mixedbytes(500, 11);
	// The name is used in three ways: as an image with the default output, inside an explicit
	// output, and with "no " before it as an image that does not exist. That puts it through the
	// listing and through an error message.
	dir.write(c.image, payload);
	// The default output, one named after the image, and a missing image.
	std::string list = "1" + nul + "2" + nul + c.image + nul + nul + //
			   "3" + nul + "4" + nul + c.image + nul + "out " + c.image + nul + //
			   "5" + nul + "6" + nul + "no " + c.image + nul + nul;
	childoptions opts;
	opts.stdin_data = list;

	// "-v0f-" is three options in one word, -v, -0 and -f with "-" as its value, the rest of the
	// word after the f.
	outcome r = run(dir, {"-j1", "-v0f-"}, opts);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "'" + c.shown + "' -> '" + c.shown + ".spr'\n'" + c.shown + "' -> 'out " + c.shown + "'\n");
	EXPECT_EQ(r.err, "tilewright-batch: cannot open 'no " + c.shown + "': No such file or directory\n");
	EXPECT_TRUE(dir.read(c.image + ".spr") == sprite(1, 2, payload));
	EXPECT_TRUE(dir.read("out " + c.image) == sprite(3, 4, payload));
	EXPECT_EQ(dir.list(), sorted({c.image, c.image + ".spr", "out " + c.image}));
}

// Control bytes are shown escaped, as \n, \t and \r or else as \x and two digits, so that a name
// cannot break a message into two lines. Quotes, backslashes, blanks and bytes from 0x80 up appear
// as they are, whether or not they are valid UTF-8. "-v.png" comes from a list and is not read as
// an option.
INSTANTIATE_TEST_SUITE_P(
	Names, AnyName,
	testing::Values(namecase{"Newline", "new\nline.png", "new\\nline.png"},
			namecase{"Tab", "tab\there.png", "tab\\there.png"},
			namecase{"CarriageReturn", "crlf.png\r", "crlf.png\\r"},
			namecase{"EveryControlByte", std::string("\x01\x02\x1b\x1f\x7f", 5), "\\x01\\x02\\x1b\\x1f\\x7f"},
			namecase{"BlanksAround", "  spaced  .png ", "  spaced  .png "},
			namecase{"Quotes", "it's \"here\".png", "it's \"here\".png"},
			namecase{"Backslash", "back\\slash.png", "back\\slash.png"},
			namecase{"LeadingDash", "-v.png", "-v.png"},
			namecase{"GlobCharacters", "*[a]?.png", "*[a]?.png"},
			namecase{"Utf8", "\xc3\xa9t\xc3\xa9.png", "\xc3\xa9t\xc3\xa9.png"},
			namecase{"InvalidUtf8", "\xff\xfe\xc3.png", "\xff\xfe\xc3.png"}),
	[](const testing::TestParamInfo<namecase> &i) { return i.param.name; });

TEST(AnyName, LinesSplitAtBlanksOnly)
{
	// Without -0 a name ends at a blank, and every other byte is the name's:
	// quotes and backslashes are not shell syntax here. A carriage return
	// before the newline is the line's end, not the name's.
	tempdir dir;
	dir.write("'q'", "a");
	dir.write("b\\", "b");
	dir.write("\xc3\xa9", "c");
	childoptions opts;
	opts.stdin_data = "1 1 'q'\n1 1 b\\ \n1 1 \xc3\xa9\r\n";
	outcome r = run(dir, {"-j1", "-f-"}, opts);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(dir.read("'q'.spr") == sprite(1, 1, "a"));
	EXPECT_TRUE(dir.read("b\\.spr") == sprite(1, 1, "b"));
	EXPECT_TRUE(dir.read("\xc3\xa9.spr") == sprite(1, 1, "c"));
	// Three images and their three sprites. The list came through standard input and is no file
	// here, and a name cut or joined wrongly would have added or lost one.
	EXPECT_EQ(dir.list().size(), 6u);
}

// ---- Progress on a terminal -------------------------------------------------

// A pseudo-terminal in raw mode, so that what the batch writes to it arrives
// at the master byte for byte.
class terminal {
public:
	// The slave can be opened only after grantpt and unlockpt. When a step up to that open fails
	// slave_ stays -1, ok() says false and the test is skipped; the destructor closes what was
	// opened.
	terminal()
	{
		master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
			return;
		slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
		termios t;
		if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
			// In its usual mode a terminal turns "\n" into "\r\n" on output, which would spoil the
			// patterns that tell a rewritten line, ended by "\r", from a listed one.
			cfmakeraw(&t);
			tcsetattr(slave_, TCSANOW, &t);
		}
		// The master must not wait, or drain would hang at its last read: the test holds the slave
		// open, so no end of file ever comes.
		fcntl(master_, F_SETFL, O_NONBLOCK);
	}
	~terminal()
	{
		for (int fd : {master_, slave_})
			if (fd >= 0)
				close(fd);
	}
	terminal(const terminal &) = delete;
	terminal &operator=(const terminal &) = delete;

	bool ok() const { return slave_ >= 0; }
	int slave() const { return slave_; }
	// What has arrived so far. The test keeps the slave open, so the master
	// gives EAGAIN, not EIO, once it is drained.
	std::string drain()
	{
		std::string got;
		char buf[4096];
		for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;)
			got.append(buf, static_cast<size_t>(n));
		return got;
	}

private:
	int master_ = -1, slave_ = -1;
};

struct progresscase {
	const char *name;
	std::vector<std::string> args;
	bool listonstdin = false;
	bool held = true;              // a third sprite, which waits on its FIFO
	bool stdoutonterminal = false; // with -v
	std::string expected;          // a pattern for everything the terminal got
	std::string whileheld = {};    // a pattern for a line that shows while the FIFO holds the batch
};

void PrintTo(const progresscase &c, std::ostream *os) { *os << c.name; }

class ProgressOnATerminal : public testing::TestWithParam<progresscase> {};

TEST_P(ProgressOnATerminal, IsRewrittenInPlaceAndErased)
{
	const progresscase &c = GetParam();
	terminal tty;
	if (!tty.ok())
		GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
	tempdir dir;
	writesheets(dir);
	ASSERT_EQ(mkfifo((dir / "held.fifo").c_str(), 0600), 0);
	uniquefd writer(open((dir / "held.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
	const std::string list = std::string("1 1 hero.png\n1 1 slime.png\n") + (c.held ? "1 1 held.fifo\n" : "") + "1 1 empty.png\n";
	dir.write("sheets.list", list);
	childoptions opts;
	opts.cwd = dir.path();
	opts.passed = {{tty.slave(), 2}};
	if (c.stdoutonterminal)
		opts.passed.push_back({tty.slave(), 1});
	if (c.listonstdin)
		opts.stdin_data = "";

	child ch(batch, c.args, opts);
	if (c.listonstdin)
		ch.feed(list);
	std::string got;
	if (c.held) {
		ASSERT_TRUE(eventually([&] { return pendingsprite(dir.path(), "held.fifo.spr") != ""; }));
		// The line shows on time while every thread waits, not only once
		// an entry ends; without one to show, the FIFO holds for 0.6 s.
		bool shown = c.whileheld.empty() ? (usleep(600000), true) : eventually([&] {
			got += tty.drain();
			return std::regex_search(got, std::regex(c.whileheld));
		});
		writer.reset(-1);
		EXPECT_TRUE(shown) << "while the batch waited the terminal got " << testing::PrintToString(got);
	}
	outcome r = ch.finish();

	EXPECT_EQ(r.status, 0) << r.err;
	got += tty.drain();
	EXPECT_TRUE(std::regex_match(got, std::regex(c.expected))) << testing::PrintToString(got);
	if (c.held) {
		EXPECT_TRUE(dir.read("held.fifo.spr") == sprite(1, 1, ""));
	}
}

// "tilewright-batch" is 16 characters, ": " makes 18 and "3/4" makes 21. The blanks cover the line
// and the "\r" brings the cursor back to its start. Through a pipe there is no "/4", so the width
// there is 19.
const std::string erased = " {21}\r"; // as wide as "tilewright-batch: 3/4"

INSTANTIATE_TEST_SUITE_P(
	Cases, ProgressOnATerminal,
	testing::Values(
		// Counted first in a list that is a regular file; each count at
		// most once, in order, the two before the hold shown during it.
		progresscase{"ListFile", {"-j1", "-f", "sheets.list"}, false, true, false,
			     "(tilewright-batch: [01]/4\r)*tilewright-batch: 2/4\r(tilewright-batch: 3/4\r)?(tilewright-batch: 4/4\r)?" + erased,
			     "^(tilewright-batch: [01]/4\r)*tilewright-batch: 2/4\r$"},
		progresscase{"Arguments", {"-j1", "1", "1", "hero.png", "slime.png", "held.fifo", "empty.png"}, false, true,
			     false, "(tilewright-batch: [01]/4\r)*tilewright-batch: 2/4\r(tilewright-batch: 3/4\r)?(tilewright-batch: 4/4\r)?" + erased,
			     "^(tilewright-batch: [01]/4\r)*tilewright-batch: 2/4\r$"},
		// Through a pipe the total is not known.
		progresscase{"ListThroughAPipe", {"-j1", "-f", "-"}, true, true, false,
			     "(tilewright-batch: [01]\r)*tilewright-batch: 2\r(tilewright-batch: 3\r)?(tilewright-batch: 4\r)?" +
				     std::string(" {19}\r"),
			     "^(tilewright-batch: [01]\r)*tilewright-batch: 2\r$"},
		// Three threads: the FIFO holds one, the others write the rest.
		progresscase{"OnThreads", {"-j3", "-f", "sheets.list"}, false, true, false,
			     "(tilewright-batch: [0-3]/4\r)+(tilewright-batch: 4/4\r)?" + erased,
			     "^(tilewright-batch: [0-2]/4\r)*tilewright-batch: 3/4\r$"},
		progresscase{"ShortBatchShowsNothing", {"-f", "sheets.list"}, false, false, false, ""},
		// The listing is the progress.
		progresscase{"VerboseOnTheSameTerminal", {"-v", "-j1", "-f", "sheets.list"}, false, true, true,
			     "('[a-z.]+' -> '[a-z.]+'\n){4}"}),
	[](const testing::TestParamInfo<progresscase> &i) { return i.param.name; });

TEST(ProgressThread, ASignalBeforeItBlocksTheSignalsIsStillHandledOnTheMainThread)
{
	// The main thread writes at -j1, and holds the caught signals back while
	// it puts a sprite in place. A signal that comes then must wait for it:
	// the handler running on another thread would remove files while the
	// main thread goes on writing. The thread that draws the progress line
	// blocks the signals itself once it runs; strace holds it just before
	// that, and holds the main thread in the rename of its sprite, and the
	// signal comes while both are held.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	terminal tty;
	if (!tty.ok())
		GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
	tempdir dir, logs;
	const std::string payload = mixedbytes(5000, 7);
	dir.write("a.png", payload);
	dir.write("a.png.spr", "an old sprite");
	childoptions opts;
	opts.cwd = dir.path();
	opts.passed = {{tty.slave(), 2}};
	// Each thread's first rt_sigprocmask: the new thread's is glibc's, which
	// gives it its creator's mask before any code of the batch's runs there.
	child run(STRACE,
		  {"-qq", "-f", "-o", logs / "trace", "-e", "trace=rt_sigprocmask,renameat", "-e",
		   "inject=rt_sigprocmask:delay_exit=1500000:when=1", "-e", "inject=renameat:delay_enter=3000000", "--", batch,
		   "-j1", "1", "1", "a.png"},
		  opts);
	pid_t batchpid = -1;
	bool bothheld = eventually([&] {
		for (pid_t p : descendants())
			if (p != run.pid() && heldin(p, SYS_renameat))
				batchpid = p;
		return batchpid > 0;
	}) && threadheldin(batchpid, SYS_rt_sigprocmask);
	if (batchpid > 0)
		kill(batchpid, SIGTERM);
	outcome r = run.finish();
	const std::string trace = readifthere(logs / "trace");
	ASSERT_TRUE(bothheld) << "the signal did not come while both threads were held: " << trace;

	EXPECT_EQ(r.signal, SIGTERM) << r.status << " " << r.err;
	EXPECT_EQ(r.out, "");
	// The sprite was put in place in the section, which the signal waited
	// out, and the run ended there.
	EXPECT_TRUE(dir.read("a.png.spr") == sprite(1, 1, payload));
	EXPECT_EQ(dir.list(), sorted({"a.png", "a.png.spr"}));
	std::smatch caught;
	ASSERT_TRUE(std::regex_search(trace, caught, std::regex("(\\d+) +--- SIGTERM \\{si_signo=SIGTERM, si_code=SI_USER")))
		<< trace;
	EXPECT_EQ(caught[1], std::to_string(batchpid)) << "the handler ran on another thread than the main one: " << trace;
}

TEST(ProgressThread, ShowsWhileTheListIsStillLookedAhead)
{
	// A list that takes long to look ahead over, as a long one does: strace
	// holds each of the batch's reads with pread a third of a second, and
	// the look ahead reads the list twice. The line shows half a second in
	// all the same, with the count alone, the total not known yet.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	terminal tty;
	if (!tty.ok())
		GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
	tempdir dir, logs;
	writesheets(dir);
	dir.write("sheets.list", "1 1 hero.png\n1 1 slime.png\n1 1 empty.png\n");
	childoptions opts;
	opts.cwd = dir.path();
	opts.passed = {{tty.slave(), 2}};
	outcome r = runchild(STRACE,
			     {"-qq", "-f", "-o", logs / "trace", "-e", "trace=pread64", "-e",
			      "inject=pread64:delay_enter=350000", "-E", "ASAN_OPTIONS=detect_leaks=0", "--", batch, "-j1",
			      "-f", "sheets.list"},
			     opts);
	const std::string got = tty.drain();

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(std::regex_search(got, std::regex("^(tilewright-batch: 0\r)+"))) << testing::PrintToString(got);
	EXPECT_TRUE(std::regex_search(got, std::regex(" {19,21}\r$"))) << "never erased: " << testing::PrintToString(got);
	for (const char *image : {"hero.png", "slime.png", "empty.png"})
		EXPECT_TRUE(dir.read(std::string(image) + ".spr") == sprite(1, 1, bytesof(image))) << image;
}

// ---- What tilewright binds at start-up -------------------------------------

// Every libc routine that a program binds costs each of its runs the loader's
// work of looking the symbol up, and tilewright runs once per sprite in a
// build: its code keeps to plain loops over short names and paths rather
// than take one string routine more. This holds it to that: the string and
// memory routines it may bind are these, and a new one is a choice to make
// here, where it shows.
TEST(StartUp, TilewrightBindsNoStringRoutineButTheFewItNeeds)
{
	// What the code calls, fortified or not; memset is what compilers make of
	// a loop that zeroes, and clang leaves the plain strcpy beside its
	// fortified one.
	const std::set<std::string> allowed = {"memcpy", "memset",       "strcpy",       "strlen",
					       "strerror", "__memcpy_chk", "__memset_chk", "__strcpy_chk"};
	tempdir dir;
	childoptions opts;
	opts.cwd = dir.path();
	// The shell gives the first word after the script as $0, so the program's path needs no
	// quoting inside the script. Errors from nm are joined to its output and so appear in the
	// reason for skipping.
	outcome r = runchild("/bin/sh", {"-c", "nm -D --undefined-only \"$0\" 2>&1", TILEWRIGHT}, opts);
	if (r.status != 0)
		GTEST_SKIP() << "nm cannot read the program here: " << r.out;
	std::vector<std::string> bound, refused;
	std::istringstream in(r.out);
	for (std::string l; std::getline(in, l);) {
		// The name is the last word of an nm line, and an "@" with the symbol's version may follow
		// it. Where there is none, find gives npos and the whole name is kept.
		std::string name = l.substr(l.find_last_of(' ') + 1);
		name = name.substr(0, name.find('@'));
		bound.push_back(name);
		// The leading underscores are taken off to sort a name by its kind: __memcpy_chk counts as
		// a mem routine. The allowed set is asked with the full name, so a fortified form has to
		// be listed by itself.
		const std::string bare = name.substr(name.find_first_not_of('_'));
		bool stringish = bare.rfind("str", 0) == 0 || bare.rfind("mem", 0) == 0 || bare.rfind("wcs", 0) == 0 ||
				 bare.rfind("wmem", 0) == 0 || bare.rfind("stp", 0) == 0;
		if (stringish && allowed.count(name) == 0)
			refused.push_back(name);
	}
	// Without this a static program would pass for having no symbols to look at. write serves as
	// the mark, since a program that writes sprites and is linked dynamically has to bind it.
	if (std::find(bound.begin(), bound.end(), "write") == bound.end())
		GTEST_SKIP() << "a static tilewright binds nothing at start-up";
	for (auto &name : bound)
		if (name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0)
			GTEST_SKIP() << "a sanitizer's build binds what its checks call";
	EXPECT_EQ(refused, std::vector<std::string>{}) << "bound: " << testing::PrintToString(bound);
}

// ---- Another user ------------------------------------------------------------

TEST(AnotherUser, WritesWhatThatUserMayAndSaysWhyNotForTheRest)
{
	// Changing owners and running the child under another user need rights that an ordinary test
	// run lacks, so the reason for not being able to is asked first and the test skipped with it.
	if (auto why = cannotrunas(batch, nobody); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	// The folder goes to the other user, who can then make mine.spr in it. locked is made
	// afterwards and stays root's with mode 0755, so that user can look inside but not add a file.
	ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
	ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0); // root's
	dir.write("hero.png", heroimage);
	const timespec imagetime = {1700000000, 0};
	setmtime(dir / "hero.png", imagetime);
	// Root's sprite, up to date but unreadable to the batch's user: -u cannot
	// tell, so it is written, and the user may not.
	dir.write("kept.spr", herosprite);
	// stat still works for the other user, and time and length pass, but uptodate() cannot open
	// the file to compare the header and says false. The sprite is then to be written, which is
	// refused in its turn.
	ASSERT_EQ(chmod((dir / "kept.spr").c_str(), 0600), 0);
	setmtime(dir / "kept.spr", later(imagetime, 1));
	const ino_t before = inode(dir / "kept.spr");
	childoptions opts;
	opts.cwd = dir.path();
	opts.uid = nobody;
	// The entry that succeeds stands between the two that fail, so the run must go on after the
	// first. With one job the messages keep this order. Size 16 by 16 is what kept.spr already
	// has.
	opts.stdin_data = "1 1 hero.png locked/x.spr\n2 2 hero.png mine.spr\n16 16 hero.png kept.spr\n";

	outcome r = run(dir, {"-u", "-j1", "-f", "-"}, opts);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "tilewright-batch: cannot open 'locked/x.spr': Permission denied\n"
			 "tilewright-batch: cannot open 'kept.spr': Permission denied\n");
	EXPECT_TRUE(dir.read("mine.spr") == sprite(2, 2, heroimage));
	struct stat st;
	ASSERT_EQ(stat((dir / "mine.spr").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, nobody);
	EXPECT_TRUE(dir.read("kept.spr") == herosprite);
	// The folder belongs to the batch's user, who could put a new file in place of root's under
	// the same name. The unchanged inode shows that the refusal was respected and the file not
	// replaced.
	EXPECT_EQ(inode(dir / "kept.spr"), before);
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"hero.png", "kept.spr", "locked/", "mine.spr"}));
}

} // namespace
