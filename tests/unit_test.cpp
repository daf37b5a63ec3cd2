// The sprite header's bytes, the frame-size checks, the shifted copy, the
// hidden file's name, and which paths name the run's own descriptors.
#include "copy.h"
#include "hiddenName.h"
#include "openBeneath.h"
#include "outputFile.h"
#include "ownDescriptors.h"
#include "pendingFiles.h"
#include "renameNoReplace.h"
#include "spriteHeader.h"
#include "frameSize.h"
#include "digits.h"
#include "batchList.h"
#include "listScan.h"
#include "entryRun.h"
#include "sameOutput.h"
#include "streamedOutputs.h"
#include "targetFolder.h"
#include "upToDate.h"
#include "byteString.h"
#include "frameSizeFile.h"
#include "messages.h"
#include "treeRecords.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// Returns the whole header as a string built with an explicit length, so the NUL bytes inside it
// survive and a comparison covers all headersize bytes rather than the text before the first NUL.
std::string headerof(std::int32_t width, std::int32_t height)
{
	unsigned char header[headersize];
	std::memset(header, 0xAA, sizeof header); // every byte must be written
	makeheader(header, width, height);
	return std::string(reinterpret_cast<const char *>(header), sizeof header);
}

// sizebytes holds NUL bytes, so it has to be read with the explicit length 8; as plain text, the
// case 0x0 would be empty.
struct headercase {
	std::int32_t width, height;
	const char *sizebytes; // offsets 16 to 23
};

// GoogleTest finds this overload by the argument's type when it prints a parameter. Without it a
// failure would show the raw bytes of the struct, pointers included. The other PrintTo functions
// here serve the same end.
void PrintTo(const headercase &c, std::ostream *os) { *os << c.width << 'x' << c.height; }

class Header : public testing::TestWithParam<headercase> {};

TEST_P(Header, IsIdentifierThenLittleEndianSizes)
{
	auto c = GetParam();
	// The identifier is 14 characters and two NULs, 16 bytes in all. Both lengths are spelled out
	// because the std::string constructor without one would stop at the first NUL.
	std::string expected = std::string("MORVANE_SPRITE\0\0", 16) + std::string(c.sizebytes, 8);
	EXPECT_EQ(headerof(c.width, c.height), expected);
}

// Each pair differs in width and height where it can, so swapped fields would show. For example
// 256x1 must give 00 01 00 00 and then 01 00 00 00, and 0x12345678 must come out lowest byte
// first, as 78 56 34 12.
INSTANTIATE_TEST_SUITE_P(Sizes, Header,
			 testing::Values(headercase{32, 48, "\x20\0\0\0\x30\0\0\0"}, headercase{0, 0, "\0\0\0\0\0\0\0\0"},
					 headercase{256, 1, "\0\x01\0\0\x01\0\0\0"},
					 headercase{0x12345678, 65536, "\x78\x56\x34\x12\0\0\x01\0"},
					 headercase{2147483647, 2147483647, "\xff\xff\xff\x7f\xff\xff\xff\x7f"}));

// Both sizes are made of the byte 0x41, the letter A, so that no NUL in them can end the text by
// chance. If the identifier lacked its own NUL, the string would run on into the A's and the
// comparison would fail.
TEST(Header, ReadAsTextIsTheIdentifier)
{
	unsigned char header[headersize];
	makeheader(header, 0x41414141, 0x41414141);
	EXPECT_STREQ(reinterpret_cast<const char *>(header), "MORVANE_SPRITE");
}

struct digitcase {
	const char *str;
	// Compared for equality, so isdigitstr must return exactly 1 for a match, not just some
	// non-zero value.
	int expected;
};

void PrintTo(const digitcase &c, std::ostream *os) { *os << testing::PrintToString(std::string(c.str)); }

class IsDigitStr : public testing::TestWithParam<digitcase> {};

TEST_P(IsDigitStr, AcceptsOnlyAsciiDigits)
{
	EXPECT_EQ(isdigitstr(GetParam().str), GetParam().expected) << '"' << GetParam().str << '"';
}

// The empty string counts as digits, so a caller that needs at least one digit has to check for
// that itself. The bytes from 0x80 up are negative where char is signed, and the multi-byte digits
// must be refused even after a plain '3'.
INSTANTIATE_TEST_SUITE_P(Strings, IsDigitStr,
			 testing::Values(digitcase{"", 1}, digitcase{"0", 1}, digitcase{"0123456789", 1}, digitcase{"007", 1},
					 digitcase{"+5", 0}, digitcase{"-5", 0}, digitcase{"1.5", 0}, digitcase{"0x10", 0},
					 digitcase{"32px", 0}, digitcase{" 32", 0}, digitcase{"32 ", 0},
					 digitcase{"/", 0}, // the byte before '0'
					 digitcase{":", 0}, // the byte after '9'
					 digitcase{"\x80", 0}, digitcase{"\xff", 0}, digitcase{"3\xd9\xa3", 0},
					 digitcase{"\xef\xbc\x93", 0})); // fullwidth 3

struct sizecase {
	const char *str;
	bool fits;
	// Read only where fits is true; the refused cases leave it at 0 as a filler.
	std::int32_t value;
};

void PrintTo(const sizecase &c, std::ostream *os) { *os << c.str; }

class FrameSize : public testing::TestWithParam<sizecase> {};

TEST_P(FrameSize, ConvertsOrRefusesWithoutWrapping)
{
	auto c = GetParam();
	// Starts at -1, which no accepted string here gives, so that a refusal that still stores
	// something is caught by the second check.
	std::int32_t value = -1;
	EXPECT_EQ(framesize(c.str, value), c.fits) << c.str;
	EXPECT_EQ(value, c.fits ? c.value : -1) << c.str;
}

// The limit is on the value, not the length: 2147483647 behind many zeros is accepted, while
// 2147483648, one more, is refused. The refused numbers include 2^32, 2^32 + 32 and 2^64 + 32,
// whose low 32 bits alone would look like good sizes.
INSTANTIATE_TEST_SUITE_P(
	Strings, FrameSize,
	testing::Values(sizecase{"", true, 0}, sizecase{"0", true, 0}, sizecase{"007", true, 7},
			sizecase{"0000000000000032", true, 32}, sizecase{"2147483647", true, 2147483647},
			sizecase{"00000000000000000000002147483647", true, 2147483647}, sizecase{"2147483648", false, 0},
			sizecase{"4294967296", false, 0}, // would wrap to 0
			sizecase{"4294967328", false, 0}, // would wrap to 32
			sizecase{"18446744073709551648", false, 0}, // would wrap a 64-bit count to 32
			sizecase{"99999999999999999999999999999999999999999999999999", false, 0}));

class ShiftCopy : public testing::TestWithParam<std::size_t> {};

TEST_P(ShiftCopy, MatchesAByteLoopAtEveryMisalignment)
{
	// Lengths about the vector width and the copy's block size, from every
	// source and destination misalignment against a 64-byte line; the bytes
	// around the destination must stay as they were.
	const std::size_t n = GetParam();
	constexpr std::size_t line = 64;
	constexpr std::size_t most = 256 * 1024; // the copy's block
	// Each buffer has room for the longest copy plus two lines. The largest offset is 63, so at
	// least 65 bytes stay free behind any copy to show an overrun. They are static because the
	// three together take over 750 KiB, a lot for a stack.
	alignas(line) static unsigned char src[most + 2 * line], got[most + 2 * line], want[most + 2 * line];
	// The second term makes neighbouring 256-byte stretches differ: src[i + 256] is src[i] plus
	// one, modulo 256. Without it the pattern would repeat every 256 bytes, and a copy from a
	// place 256 bytes off would pass.
	for (std::size_t i = 0; i < sizeof src; ++i)
		src[i] = static_cast<unsigned char>(i * 167 + i / 256);
	// All 64 x 64 pairs of offsets are tried, 4096 copies for each length.
	for (std::size_t s = 0; s < line; ++s) {
		for (std::size_t d = 0; d < line; ++d) {
			// Only the first n + 128 bytes are reset and compared, which covers the copy at its
			// largest offset and the guard bytes on both sides. This keeps the short lengths
			// quick.
			std::memset(got, 0xEE, n + 2 * line);
			std::memset(want, 0xEE, n + 2 * line);
			for (std::size_t i = 0; i < n; ++i)
				want[d + i] = src[s + i];
			shiftcopy(got + d, src + s, n);
			// An ASSERT, so that the first bad pair ends the test instead of reporting up to 4096
			// failures.
			ASSERT_EQ(std::memcmp(got, want, n + 2 * line), 0) << n << " bytes from +" << s << " to +" << d;
		}
	}
}

// The last length, 262144, is 256 * 1024 and fills the buffers' allowance. A longer one needs the
// constant most in the test raised with it, or the loops would write past the arrays.
INSTANTIATE_TEST_SUITE_P(Lengths, ShiftCopy,
			 testing::Values(0, 1, 15, 16, 17, 24, 31, 32, 33, 63, 64, 65, 79, 80, 81, 4095, 4096, 4097, 262119,
					 262120, 262143, 262144));

// Whether s is valid UTF-8: every lead byte followed by as many
// continuation bytes as it says, none on its own.
bool validutf8(const std::string &s)
{
	for (std::size_t i = 0; i < s.size();) {
		auto c = static_cast<unsigned char>(s[i]);
		// The number of leading one bits gives the length: 0xC3 & 0xE0 is 0xC0, so two bytes. A
		// continuation byte such as 0xA9 matches none of the patterns and gives 0, which is how a
		// character cut off at its front is noticed.
		std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
		// The second half catches a character cut off at its end: its lead byte promises more
		// bytes than the string still has.
		if (n == 0 || i + n > s.size())
			return false;
		for (std::size_t k = 1; k < n; ++k)
			if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
				return false;
		i += n;
	}
	return true;
}

struct namecase {
	// Also used as the test's name through the lambda given to the instantiation, so it must be
	// unique and made of letters, digits and underscores.
	const char *name;
	std::string sprite; // the sprite's name
	// Worked out from the limit of 234 bytes. For "a" and two-byte characters, the characters
	// start at odd offsets, so the one at 233 would end past the limit and 233 bytes are kept. For
	// "abc" and four-byte characters, 3 + 57 * 4 = 231 fits and the next would reach 235.
	std::size_t kept;   // how many of its bytes the hidden name keeps
};

void PrintTo(const namecase &c, std::ostream *os) { *os << c.name; }

class HiddenName : public testing::TestWithParam<namecase> {};

TEST_P(HiddenName, KeepsWholeCharactersAndFitsAName)
{
	const namecase &c = GetParam();
	char buf[NAME_MAX + 1];
	hiddenname(buf, c.sprite.c_str(), 0);
	// The tail has a fixed length of 20: the 12 characters of ".tilewright-" and eight hex digits.
	// Taking it from the end works wherever the sprite's name was cut.
	const std::string got = buf, tail = got.substr(got.size() - 20);

	EXPECT_LE(got.size(), std::size_t{NAME_MAX});
	EXPECT_TRUE(validutf8(got)) << got;
	EXPECT_EQ(got.substr(0, 1 + c.kept), "." + c.sprite.substr(0, c.kept));
	// Together with the prefix check above, this pins the cut exactly: the prefix shows that at
	// least c.kept bytes were kept, the size that no more were. With 234 kept the name is 1 + 234
	// + 20 = 255 bytes.
	EXPECT_EQ(got.size(), 1 + c.kept + 20);
	EXPECT_EQ(tail.substr(0, 12), ".tilewright-");
	EXPECT_EQ(tail.find_first_not_of("0123456789abcdef", 12), std::string::npos) << tail;
}

std::string repeat(const std::string &s, std::size_t n)
{
	std::string r;
	for (std::size_t i = 0; i < n; ++i)
		r += s;
	return r;
}

// 255 bytes less the dot, ".tilewright-" and the eight digits leave 234.
INSTANTIATE_TEST_SUITE_P(
	Names, HiddenName,
	testing::Values(namecase{"Short", "hero.png.spr", 12}, namecase{"LongAscii", std::string(255, 'a'), 234},
			namecase{"TwoByteCharacterAtTheCut", "a" + repeat("\xc3\xa9", 127), 233},
			namecase{"ThreeByteCharacterAtTheCut", repeat("\xe2\x82\xac", 85), 234},
			namecase{"ThreeByteCharacterOverTheCut", "a" + repeat("\xe2\x82\xac", 84), 232},
			namecase{"FourByteCharacterOverTheCut", "abc" + repeat("\xf0\x9f\x90\x89", 63), 231}),
	[](const testing::TestParamInfo<namecase> &i) { return i.param.name; });

struct fdpathcase {
	const char *name;
	std::string path;
	int fd; // -1: a path like any other
};

void PrintTo(const fdpathcase &c, std::ostream *os) { *os << c.name; }

class OwnDescriptorPath : public testing::TestWithParam<fdpathcase> {};

TEST_P(OwnDescriptorPath, NamesTheDescriptorOrNone)
{
	EXPECT_EQ(owndescriptor(GetParam().path.c_str()), GetParam().fd);
}

// Made at run time, since the same spelling /proc/N/fd/3 names a descriptor of this process or of
// another one depending on N. The process numbered one higher need not exist for the test.
const std::string ownpid = std::to_string(getpid()), otherpid = std::to_string(getpid() + 1);

INSTANTIATE_TEST_SUITE_P(
	Paths, OwnDescriptorPath,
	testing::Values(fdpathcase{"Stdin", "/dev/stdin", 0}, fdpathcase{"Stdout", "/dev/stdout", 1},
			fdpathcase{"Stderr", "/dev/stderr", 2}, fdpathcase{"DevFd", "/dev/fd/7", 7},
			fdpathcase{"ProcSelf", "/proc/self/fd/12", 12}, fdpathcase{"OwnPid", "/proc/" + ownpid + "/fd/3", 3},
			fdpathcase{"OtherPid", "/proc/" + otherpid + "/fd/3", -1}, fdpathcase{"NoNumber", "/dev/fd/", -1},
			fdpathcase{"NotANumber", "/dev/fd/3x", -1}, fdpathcase{"TooLarge", "/dev/fd/99999999999", -1},
			fdpathcase{"Relative", "dev/stdout", -1}, fdpathcase{"TrailingSlash", "/dev/stdout/", -1},
			fdpathcase{"OtherDevice", "/dev/null", -1}, fdpathcase{"FdInfo", "/proc/self/fdinfo/3", -1},
			fdpathcase{"PlainFile", "hero.png", -1}),
	[](const testing::TestParamInfo<fdpathcase> &i) { return i.param.name; });

TEST(OwnDescriptor, OnlyThoseOpenAtTheStartAreTheCallers)
{
	// Noted once, before the run opens anything: a descriptor opened after
	// that is the run's own, whatever its number, and so is one of the
	// caller's numbers above 1024 that was closed then.
	int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(before, 0);
	// F_DUPFD_CLOEXEC gives the lowest free number from 1500 up, so the result may be higher if
	// 1500 is taken; hence the check for at least 1500.
	int high = fcntl(before, F_DUPFD_CLOEXEC, 1500);
	ASSERT_GE(high, 1500);
	// The order is the point of the test: before and high are open when the descriptors are noted,
	// after and highafter are opened later. Moving this call changes all the expectations below.
	notedescriptorsatstart();
	int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(after, 0);
	// A copy of before, which was open at the start. It shares the open file with it and is still
	// expected to be refused, so the number decides and not the file behind it.
	int highafter = fcntl(before, F_DUPFD_CLOEXEC, 1600);
	ASSERT_GE(highafter, 1600);
	EXPECT_TRUE(handedover(STDOUT_FILENO));
	EXPECT_TRUE(handedover(before));
	EXPECT_TRUE(handedover(high));
	EXPECT_FALSE(handedover(after));
	EXPECT_FALSE(handedover(highafter));
	EXPECT_FALSE(handedover(-1));
	for (int fd : {before, high, after, highafter})
		close(fd);
}

struct imagecase {
	const char *name;
	mode_t type;
	bool sameinode, samedevice, same;
};

void PrintTo(const imagecase &c, std::ostream *os) { *os << c.name; }

class IsImage : public testing::TestWithParam<imagecase> {};

// Only the fields set here are given real values: type, device, inode and device number. Since
// st_dev is equal in all cases, the inode alone decides for regular files and FIFOs.
TEST_P(IsImage, OnlyWhereWritingWouldHarmTheImage)
{
	const imagecase &c = GetParam();
	struct stat image = {}, out = {};
	image.st_mode = out.st_mode = c.type | 0644;
	image.st_dev = out.st_dev = 5;
	image.st_ino = 10;
	out.st_ino = c.sameinode ? 10 : 11;
	// Two nodes with different inodes but the same device number lead to one block device, so they
	// count as the same. For a character device the answer is no even where inode and device
	// number both agree.
	image.st_rdev = makedev(7, 0);
	out.st_rdev = c.samedevice ? makedev(7, 0) : makedev(7, 1);
	EXPECT_EQ(isimage(out, image), c.same);
}

INSTANTIATE_TEST_SUITE_P(
	Kinds, IsImage,
	testing::Values(imagecase{"SameRegularFile", S_IFREG, true, false, true},
			imagecase{"OtherRegularFile", S_IFREG, false, false, false},
			imagecase{"SameFifo", S_IFIFO, true, false, true},
			imagecase{"BlockDeviceUnderAnotherNode", S_IFBLK, false, true, true},
			imagecase{"OtherBlockDevice", S_IFBLK, false, false, false},
			imagecase{"SameCharacterDevice", S_IFCHR, true, true, false}),
	[](const testing::TestParamInfo<imagecase> &i) { return i.param.name; });

// The names in a folder, but . and ..
std::vector<std::string> namesin(const std::string &dir)
{
	// Sorted, because readdir gives names in no set order and the tests compare whole lists. A
	// folder that cannot be opened gives an empty list, the same as an empty folder.
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// What a signal leaves of the files that worker threads hold pending, each
// thread busy in sections without a pause, as writers are.
struct pendingcase {
	const char *name;
	bool inplace; // each file has a second name, and is written to over and over
};

void PrintTo(const pendingcase &c, std::ostream *os) { *os << c.name; }

class PendingFiles : public testing::TestWithParam<pendingcase> {};

TEST_P(PendingFiles, ASignalRemovesEveryThreadsFileWhileTheyAreBusyWithThem)
{
	// In a child of its own, which the signal ends: worker threads each arm
	// a file of their own and then, over and over, close it keeping a copy,
	// or write to it, as writers would; the handler, in the main thread,
	// must wait for the sections in progress, keep new ones out, and remove
	// every file. A file in place keeps its other name, which must then be
	// empty: no write may come after the handler emptied it.
	const pendingcase &c = GetParam();
	char tmpl[] = "/tmp/tilewright-pending.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl;
	constexpr int workers = 8;
	// The signal is meant to end the process that receives it, so the test runs in a child and the
	// parent judges by its wait status and by what is left in the folder.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	// The child leaves through the signal or _exit and does not return into GoogleTest, which
	// would run the remaining tests a second time. Each _exit code marks one step; the parent
	// prints the raw wait status, so code 5, for example, shows as 1280.
	if (pid == 0) {
		pendingfiles::install();
		int folder = open(dir.c_str(), O_PATH | O_DIRECTORY);
		std::atomic<int> armed{0};
		std::vector<std::thread> threads;
		for (int t = 0; t < workers; ++t) {
			threads.emplace_back([&, t] {
				// Comes before the thread has a file. The signal is sent to the process, and the
				// kernel may give it to any thread that does not block it; with the workers
				// blocking it, the main thread is the one left to take it.
				pendingfiles::blockinthisthread();
				pendingfiles::pendingfile file;
				std::string name = "file" + std::to_string(t);
				// The result of openat is handed over unchecked; a failure shows right after as a
				// negative file.fd().
				file.adopt(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
				struct stat st;
				if (file.fd() < 0 || fstat(file.fd(), &st) != 0)
					_exit(3);
				// The second name keeps the inode reachable after the first name is removed, so
				// that the parent can look at the size the handler left.
				if (c.inplace && linkat(folder, name.c_str(), folder, ("other" + name).c_str(), 0) != 0)
					_exit(4);
				{
					// The inner braces end this section as soon as the file is armed. If held
					// lived on through the loop below, the handler would have to wait for it
					// without end.
					pendingfiles::hold held;
					if (file.arm(held, folder, name.c_str(), st, c.inplace) != 0)
						_exit(5);
				}
				// Counted after arm() has succeeded, so that once the main thread sees all eight,
				// each file is known to be pending and has to be dealt with by the handler.
				++armed;
				static const char block[4096] = {};
				for (;;) {
					if (c.inplace) {
						// Made and destroyed in each round, around a single write, so the handler
						// gets its chance between two rounds. The same goes for held in the other
						// branch, where closekeepingcopy() must also work when called again on the
						// same file.
						pendingfiles::writing w;
						if (write(file.fd(), block, sizeof block) != sizeof block)
							_exit(6);
					} else {
						pendingfiles::hold held;
						if (file.closekeepingcopy() != 0)
							_exit(7);
					}
				}
			});
		}
		while (armed < workers)
			std::this_thread::yield();
		usleep(20000); // the writers well under way
		kill(getpid(), SIGTERM);
		// pause() returns once a handler has run and returned, so it is called in a loop; the
		// child must not go on into the parent's part below.
		for (;;)
			pause();
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);

	// Asks for death by SIGTERM itself, not for an exit with some code, so whoever started the
	// program can see that a signal ended it.
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
	// New files must all be gone, so the list stays empty. Files in place keep otherfile0 to
	// otherfile7. Sorting matters once there are ten or more workers, as otherfile10 comes before
	// otherfile2 in the order namesin() gives.
	std::vector<std::string> left;
	for (int t = 0; c.inplace && t < workers; ++t)
		left.push_back("otherfile" + std::to_string(t));
	std::sort(left.begin(), left.end());
	EXPECT_EQ(namesin(dir), left);
	for (auto &name : namesin(dir)) {
		struct stat st;
		EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
		EXPECT_EQ(st.st_size, 0) << name << ": written to after it was emptied";
		unlink((dir + "/" + name).c_str());
	}
	rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, PendingFiles,
			 testing::Values(pendingcase{"NewFiles", false}, pendingcase{"RewrittenInPlace", true}),
			 [](const testing::TestParamInfo<pendingcase> &i) { return i.param.name; });

// The slots are shared by the whole process, so this expects that no other pendingfile object
// holds one while it runs. The test above keeps its files in a child, which leaves this process's
// slots alone.
TEST(PendingFileSlots, AsManyFilesAsSlotsArePendingAtOnceAndOneGoneMakesRoom)
{
	std::vector<pendingfiles::pendingfile> files(pendingfiles::slotcount);
	for (auto &f : files)
		EXPECT_EQ(f.reserve(), 0);
	pendingfiles::pendingfile more;
	EXPECT_EQ(more.reserve(), EMFILE);
	// Discarding one file gives its slot back, and the very next reserve() on the object just
	// refused must succeed. A refusal therefore must leave that object usable.
	EXPECT_EQ(files.back().discard(), 0);
	EXPECT_EQ(more.reserve(), 0);
}

// In a child of its own, where the kernel answers every renameat2 with
// EINVAL, as a file system that refuses RENAME_NOREPLACE does: runs body and
// exits with what it returns.
int withoutnoreplace(int (*body)(const char *), const char *dir)
{
	// A seccomp filter cannot be taken off a process again, so it is put on a child; in the test
	// process it would also hit later tests.
	pid_t pid = fork();
	if (pid == 0) {
		// Loads the system call's number and compares it with renameat2. On a match the jump of 0
		// goes on to the next line, which answers EINVAL without running the call; otherwise the
		// jump of 1 skips that line and the call is allowed.
		struct sock_filter filter[] = {
			BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
			BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
			BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
			BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		};
		struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
		// Without PR_SET_NO_NEW_PRIVS the kernel refuses a filter from a process that lacks the
		// privilege to set one, so this order matters.
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
			_exit(99);
		// The body's result travels as an exit code, so it must lie between 0 and 255 and keep
		// clear of 98 and 99, which stand for a child that did not exit normally and a filter that
		// could not be set.
		_exit(body(dir));
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(RenameNoReplace, WhereTheFileSystemRefusesItNothingIsReplaced)
{
	if (!std::string(EMULATOR).empty())
		GTEST_SKIP() << "a seccomp filter would see " << EMULATOR << "'s system calls";
	char tmpl[] = "/tmp/tilewright-rename.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl;
	// Each file holds its own letter, as name + 1 skips the slash. After the renames, the content
	// tells which file ended up under which name.
	for (const char *name : {"/a", "/b"}) {
		int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, name + 1, 1), 1);
		close(fd);
	}

	int got = withoutnoreplace(
		[](const char *d) {
			int folder = open(d, O_PATH | O_DIRECTORY);
			// Tries the raw call first. If the filter were not working, renamenoreplace could pass
			// by using the kernel's own flag, and the way taken without it would go untested.
			if (renameat2(folder, "a", folder, "c", RENAME_NOREPLACE) == 0 || errno != EINVAL)
				return 2; // the filter is not in place
			// The refused rename must also leave a in place, since the next step moves it to c.
			if (renamenoreplace(folder, "a", "b") != EEXIST)
				return 3;
			return renamenoreplace(folder, "a", "c") == 0 ? 0 : 4;
		},
		tmpl);

	EXPECT_EQ(got, 0) << "99: no seccomp here; 2: the filter failed; 3: replaced b; 4: could not rename to c";
	EXPECT_EQ(namesin(dir), (std::vector<std::string>{"b", "c"}));
	std::string b(1, '\0'), c(1, '\0');
	int fb = open((dir + "/b").c_str(), O_RDONLY), fc = open((dir + "/c").c_str(), O_RDONLY);
	EXPECT_EQ(read(fb, b.data(), 1), 1);
	EXPECT_EQ(read(fc, c.data(), 1), 1);
	EXPECT_EQ(b, "b");
	EXPECT_EQ(c, "a");
	close(fb);
	close(fc);
	// Includes /a, which is gone after a good run, so that a failed run also leaves an empty
	// folder that rmdir can remove.
	for (const char *name : {"/a", "/b", "/c"})
		unlink((dir + name).c_str());
	rmdir(tmpl);
}


// ---- The batch's units ------------------------------------------------------

struct decimalcase {
	const char *text;
	unsigned long long max;
	const char *why; // nullptr, notanumber or outofrange
	unsigned long long value;
};

void PrintTo(const decimalcase &c, std::ostream *os) { *os << '"' << c.text << "\" max " << c.max; }

class DecimalProblem : public testing::TestWithParam<decimalcase> {};

TEST_P(DecimalProblem, ReadsDigitsOnlyUpToTheLargest)
{
	const decimalcase &c = GetParam();
	unsigned long long v = 12345;
	// Compares pointers, not text: the function has to return the very object notanumber or
	// outofrange, which lets callers tell the two apart by address.
	EXPECT_EQ(decimalproblem(c.text, std::strlen(c.text), c.max, v), c.why);
	EXPECT_EQ(v, c.why == nullptr ? c.value : 12345ull) << "a refused number must store nothing";
}

// The text is judged as a whole before its size: "99999999999x" is not a number, though its digits
// pass the maximum before the x. With the largest 64-bit value as maximum, 18446744073709551615 is
// read and the next number is refused, not wrapped to 0.
INSTANTIATE_TEST_SUITE_P(Cases, DecimalProblem,
			 testing::Values(decimalcase{"", 9, nullptr, 0}, decimalcase{"007", 9, nullptr, 7},
					 decimalcase{"2147483647", INT32_MAX, nullptr, 2147483647},
					 decimalcase{"2147483648", INT32_MAX, outofrange, 0},
					 decimalcase{"99999999999999999999999", INT32_MAX, outofrange, 0},
					 decimalcase{"18446744073709551615", ~0ull, nullptr, ~0ull},
					 decimalcase{"18446744073709551616", ~0ull, outofrange, 0},
					 decimalcase{"9x", INT32_MAX, notanumber, 0}, decimalcase{"99999999999x", INT32_MAX, notanumber, 0},
					 decimalcase{"+1", INT32_MAX, notanumber, 0}, decimalcase{" 1", INT32_MAX, notanumber, 0},
					 decimalcase{"\xd9\xa3", INT32_MAX, notanumber, 0}));

TEST(Decimal, WritesEveryDigit)
{
	// The largest 64-bit number has 20 digits, so 24 bytes hold it and its NUL. The text is read
	// through the returned pointer, not from the start of buf.
	char buf[24];
	EXPECT_STREQ(decimal(0, buf), "0");
	EXPECT_STREQ(decimal(1203, buf), "1203");
	EXPECT_STREQ(decimal(~0ull, buf), "18446744073709551615");
}

struct normalcase {
	const char *path, *normal;
};

void PrintTo(const normalcase &c, std::ostream *os) { *os << '"' << c.path << '"'; }

class Normalise : public testing::TestWithParam<normalcase> {};

TEST_P(Normalise, GivesOneSpellingOfEachPath)
{
	char out[PATH_MAX];
	ASSERT_TRUE(normalise(GetParam().path, out));
	EXPECT_STREQ(out, GetParam().normal);
}

// A ".." takes away the part before it. With nothing left to take away it is kept in a relative
// path and dropped at the root: x/../../a becomes ../a, while /a/../../b becomes /b. Names that
// merely contain dots, such as "..." and "..b", are left alone.
INSTANTIATE_TEST_SUITE_P(
	Cases, Normalise,
	testing::Values(normalcase{"a.spr", "a.spr"}, normalcase{"./a.spr", "a.spr"}, normalcase{"././/a.spr", "a.spr"},
			normalcase{"x//y/./a.spr/", "x/y/a.spr"}, normalcase{"x/../a.spr", "a.spr"},
			normalcase{"x/y/../../a.spr", "a.spr"}, normalcase{"x/..", "."}, normalcase{".", "."},
			normalcase{"../a.spr", "../a.spr"}, normalcase{"../../x/../a", "../../a"},
			normalcase{"/a/../../b", "/b"}, normalcase{"/", "/"}, normalcase{"//x/./", "/x"},
			normalcase{"/..", "/"}, normalcase{"a/.../b", "a/.../b"}, normalcase{"a/..b", "a/..b"},
			normalcase{"x/../../a", "../a"}));

// The sets under their keyed hash, and under one that makes every path
// collide, which they must see through by comparing the paths themselves.
struct hashcase {
	const char *name;
	pathhashfn hash;
};

void PrintTo(const hashcase &c, std::ostream *os) { *os << c.name; }

const hashcase keyedhash{"Keyed", pathhash};
const hashcase collidinghash{"EveryPathCollides", [](const hashkey &, const char *) -> std::uint64_t { return 0x5a5a5a5a5a5a5a5aull; }};

class OutputSet : public testing::TestWithParam<hashcase> {};

// Runs the set's two passes: add() takes every output, settle() says whether some hash came up
// twice, recheck() is given the same outputs again with their entry numbers, and group() leaves
// those that really are shared. The second pass must repeat what the first was given.
TEST_P(OutputSet, RefusesEveryEntryOfAnOutputTwiceAndNoOther)
{
	const std::vector<std::pair<const char *, unsigned long long>> outputs = {
		{"a.spr", 1}, {"b.spr", 2}, {"./a.spr", 3}, {"c.spr", 4}, {"x/../b.spr", 5}, {"a.spr", 6}, {"d.spr", 7}};
	outputset set(GetParam().hash);
	for (auto &[o, n] : outputs)
		ASSERT_EQ(set.add(o), 0);
	ASSERT_TRUE(set.settle());
	for (auto &[o, n] : outputs)
		ASSERT_EQ(set.recheck(o, n), 0);
	ASSERT_EQ(set.group(), 0);
	std::vector<std::pair<std::string, unsigned long long>> got;
	for (std::size_t i = 0; i < set.size(); ++i)
		got.emplace_back(set.output(i), set.number(i));
	// Grouped by output and, within one, by entry number. Entry 3, "./a.spr", falls in with a.spr,
	// and entry 5, "x/../b.spr", with b.spr. When all hashes collide, c.spr and d.spr go through
	// the second pass as well and must drop out here.
	EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned long long>>{
			       {"a.spr", 1}, {"a.spr", 3}, {"a.spr", 6}, {"b.spr", 2}, {"b.spr", 5}}));
	// Even the first entry of a shared output is refused, so 1 and 2 are refused along with the
	// later ones; only entries 4 and 7 go through.
	for (auto &[o, n] : outputs)
		EXPECT_EQ(set.refused(n), n != 4 && n != 7) << o;
}

TEST_P(OutputSet, NoTwoOutputsNothingRefused)
{
	outputset set(GetParam().hash);
	const int n = 5000;
	for (int i = 0; i < n; ++i)
		ASSERT_EQ(set.add(("art/" + std::to_string(i) + ".png.spr").c_str()), 0);
	const bool collide = GetParam().hash == collidinghash.hash;
	ASSERT_EQ(set.settle(), collide); // with no hash twice, nothing is looked at again
	if (!collide)
		return;
	for (int i = 0; i < n; ++i)
		ASSERT_EQ(set.recheck(("art/" + std::to_string(i) + ".png.spr").c_str(), static_cast<unsigned long long>(i + 1)), 0);
	ASSERT_EQ(set.group(), 0);
	// All 5000 paths shared one hash but no two were equal, so the comparison of the paths must
	// leave nothing in the groups.
	EXPECT_EQ(set.size(), 0u);
	for (int i = 1; i <= n; ++i)
		ASSERT_FALSE(set.refused(static_cast<unsigned long long>(i))) << i;
}

// Thousands of outputs put in their places from several threads at once, as
// the look ahead does, some places left empty: the few twice among them
// are found, wherever they are.
TEST_P(OutputSet, AmongThousandsPutAtOnceTheFewTwiceAreFound)
{
	const std::size_t n = 6000;
	auto output = [](std::size_t i) {
		// Entry 4322 repeats the output of 17, and 101 and 5999 repeat that of 100. None of these
		// indexes gives 5 modulo 13, so none of them is among the places left empty.
		std::size_t same = i == 4322 ? 17 : i == 5999 || i == 101 ? 100 : i;
		return "art/f" + std::to_string(same % 40) + "/" + std::to_string(same) + ".png.spr";
	};
	outputset set(GetParam().hash);
	// Makes the places first, so that each put() below can go straight to its own index from
	// whichever thread.
	ASSERT_EQ(set.prepare(n), 0);
	std::vector<std::thread> threads;
	for (std::size_t t = 0; t < 4; ++t)
		threads.emplace_back([&, t] {
			// The threads take indexes in steps of four from different starts, so no place is
			// written by two of them. All must be joined before settle() looks at the places.
			for (std::size_t i = t; i < n; i += 4)
				if (i % 13 != 5) // an entry refused, say: no output
					set.put(i, output(i).c_str());
		});
	for (auto &t : threads)
		t.join();
	ASSERT_TRUE(set.settle());
	for (std::size_t i = 0; i < n; ++i) {
		if (i % 13 != 5) {
			// Places count from 0 and entry numbers from 1, hence i + 1: the output at place 4322
			// is reported as entry 4323 below. The skipped places must be the same as in the first
			// pass.
			ASSERT_EQ(set.recheck(output(i).c_str(), i + 1), 0);
		}
	}
	ASSERT_EQ(set.group(), 0);
	std::vector<std::pair<std::string, unsigned long long>> got;
	for (std::size_t i = 0; i < set.size(); ++i)
		got.emplace_back(set.output(i), set.number(i));
	EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned long long>>{
			       {"art/f17/17.png.spr", 18}, {"art/f17/17.png.spr", 4323}, {"art/f20/100.png.spr", 101},
			       {"art/f20/100.png.spr", 102}, {"art/f20/100.png.spr", 6000}}));
}

INSTANTIATE_TEST_SUITE_P(Hashes, OutputSet, testing::Values(keyedhash, collidinghash),
			 [](const testing::TestParamInfo<hashcase> &i) { return i.param.name; });

// The set of a list read once: the paths in memory, and past a few bytes in
// the unnamed file.
class StreamedOutputs : public testing::TestWithParam<std::tuple<hashcase, std::size_t>> {};

// Unlike outputset, this set answers at once, in one pass: seen() reports the entry that first had
// the output, or 0 and remembers it as new.
TEST_P(StreamedOutputs, TellsTheFirstEntryOfAnOutputAndNoOther)
{
	auto [hash, inmemory] = GetParam();
	streamedoutputs set(hash.hash, inmemory);
	// The entry an output was first seen in, 0 for none: every colliding
	// path is compared with each before it.
	auto first = [&set](const std::string &output, unsigned long long number) {
		// Starts at a value no entry has, so that a seen() that stores nothing is not taken for
		// the answer 0.
		unsigned long long n = ~0ull;
		EXPECT_EQ(set.seen(output.c_str(), number, n), 0) << output;
		return n;
	};
	// With one hash for all, each new path is compared with all those before it: 600 paths make
	// about 180,000 comparisons, while 20,000 would make about 200 million.
	const unsigned long long n = hash.hash == collidinghash.hash ? 600 : 20000;
	for (unsigned long long i = 1; i <= n; ++i)
		ASSERT_EQ(first("s/" + std::to_string(i), i), 0u) << i; // grows the tables on the way
	EXPECT_EQ(first("./s//17", n + 1), 17u);
	EXPECT_EQ(first("s/x/../" + std::to_string(n), n + 2), n);
	// A new path after the respelled ones, given as entry n + 3. The next line finds it with a
	// trailing slash and must get n + 3 back, the number it was handed in with and not its
	// position among the stored paths.
	EXPECT_EQ(first("s/" + std::to_string(n + 1), n + 3), 0u);
	EXPECT_EQ(first("s/" + std::to_string(n + 1) + "/", n + 4), n + 3);
	EXPECT_EQ(first("s/1", n + 5), 1u);
	// The limit of 64 bytes is passed after a few paths, so those cases must have gone to the
	// file. The 20,000 paths take under 160,000 bytes and stay below the other limit of 1 MiB.
	EXPECT_EQ(set.spilled(), inmemory < 1000) << "the paths were not kept where the case says";
}

// Both hashes are combined with both limits, four cases, so that colliding paths are also compared
// when they have to be read back from the file.
INSTANTIATE_TEST_SUITE_P(Kept, StreamedOutputs,
			 testing::Combine(testing::Values(keyedhash, collidinghash), testing::Values(std::size_t{1} << 20, std::size_t{64})),
			 [](const testing::TestParamInfo<std::tuple<hashcase, std::size_t>> &i) {
				 return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) < 1000 ? "InAFile" : "InMemory");
			 });

// SipHash-2-4's own test vectors: key 00 01 ... 0f, message 00 01 ... of
// the length given. A fault in a round would still hash, only worse.
TEST(KeyedHash, GivesSipHashsOwnVectors)
{
	// The key's bytes 00 to 0f read as two little-endian 64-bit words, which is why the digits
	// seem to run backwards.
	hashkey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
	unsigned char m[15];
	for (unsigned i = 0; i < sizeof m; ++i)
		m[i] = static_cast<unsigned char>(i);
	// The lengths cover the ways a message can end: 0 has no whole 8-byte word, 8 has one and
	// nothing left over, and 15 has one and seven bytes left, the most there can be.
	EXPECT_EQ(siphash(key, m, 0), 0x726fdb47dd0e0e31ull);
	EXPECT_EQ(siphash(key, m, 8), 0x93f5f5799a932462ull);
	EXPECT_EQ(siphash(key, m, 15), 0xa129ca6149be45e5ull);
	hashkey a = drawkey(), b = drawkey();
	EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1) << "two keys drawn alike";
}

struct targetcase {
	const char *dir, *image;
	// A piece of text the message must contain, not the whole message, so the wording around it
	// may change.
	const char *problem; // nullptr: placed at path
	const char *path;
};

void PrintTo(const targetcase &c, std::ostream *os) { *os << c.dir << " + " << c.image; }

class TargetPath : public testing::TestWithParam<targetcase> {};

TEST_P(TargetPath, PlacesARelativeImageUnderTheFolderAndRefusesAnyOther)
{
	const targetcase &c = GetParam();
	const char *why = targetproblem(c.image);
	EXPECT_EQ(why == nullptr, c.problem == nullptr) << (why != nullptr ? why : "");
	if (why != nullptr) {
		EXPECT_NE(std::strstr(why, c.problem), nullptr) << why;
		return;
	}
	char buf[PATH_MAX];
	EXPECT_STREQ(targetpath(c.dir, c.image, buf), c.path);
}

// Slashes at the end of the folder and "./" at the start of the image are folded away, so "out//"
// and "./art/hero.png" meet with one slash. A ".." is refused as a whole part of the path,
// wherever it stands, while "a..b" and "..c" are ordinary names.
INSTANTIATE_TEST_SUITE_P(
	Cases, TargetPath,
	testing::Values(targetcase{"out", "hero.png", nullptr, "out/hero.png.spr"},
			targetcase{"out/", "art/ui/hero.png", nullptr, "out/art/ui/hero.png.spr"},
			targetcase{"out//", "./art/hero.png", nullptr, "out/art/hero.png.spr"},
			targetcase{"/", "././/hero.png", nullptr, "/hero.png.spr"},
			targetcase{".", "a..b/..c", nullptr, "./a..b/..c.spr"},
			targetcase{"out", "/etc/hero.png", "absolute", nullptr},
			targetcase{"out", "..", "'..'", nullptr}, targetcase{"out", "../hero.png", "'..'", nullptr},
			targetcase{"out", "art/../../hero.png", "'..'", nullptr},
			targetcase{"out", "art//..//hero.png", "'..'", nullptr}));

TEST(TargetPath, TooLongForAPathIsNone)
{
	char buf[PATH_MAX];
	// Exactly one byte too long: "out/" is 4 bytes, the image PATH_MAX - 8 and ".spr" 4, which
	// makes PATH_MAX without the closing NUL.
	std::string image(PATH_MAX - 8, 'i');
	EXPECT_EQ(targetpath("out", image.c_str(), buf), nullptr);
}

TEST(TargetFolders, MadeAsMkdirPAndALinkInPlaceOfOneIsRefused)
{
	char tmpl[] = "/tmp/tilewright-target.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl;
	int fd = open(tmpl, O_PATH | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	targetfolders folders;
	// On a failure, the length of the leading part of the path that names the folder at fault; the
	// checks below cut the path there to see which one it was.
	std::size_t failed = 0;
	int folder = -1;
	const char *name = nullptr;
	const folderinfo *info = nullptr;
	// The sprite is passed as a whole path with the offset of the part below DIR, dir.size() + 1.
	// The folders art and art/ui do not exist yet.
	const std::string sprite = dir + "/art/ui/icons.png.spr";
	// -n makes nothing, and says the folder is to be made.
	EXPECT_EQ(folders.open(fd, sprite.c_str(), dir.size() + 1, false, folder, name, info, failed), 0);
	EXPECT_EQ(folder, -1);
	struct stat st;
	EXPECT_NE(stat((dir + "/art").c_str(), &st), 0) << "-n made a folder";
	EXPECT_EQ(folders.open(fd, sprite.c_str(), dir.size() + 1, true, folder, name, info, failed), 0);
	EXPECT_STREQ(name, "icons.png.spr");
	struct stat made;
	ASSERT_EQ(stat((dir + "/art/ui").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	ASSERT_EQ(fstat(folder, &made), 0);
	// Compares inodes, since a path check alone would not show that the descriptor handed out
	// leads to the same folder.
	EXPECT_EQ(made.st_ino, st.st_ino) << "the descriptor is not the folder made";
	EXPECT_EQ(folders.open(fd, sprite.c_str(), dir.size() + 1, true, folder, name, info, failed), 0) << "made already";
	// The folder swapped for a link between two sprites: refused, not
	// followed, though it was opened before.
	ASSERT_EQ(rename((dir + "/art/ui").c_str(), (dir + "/away").c_str()), 0);
	ASSERT_EQ(mkdir((dir + "/elsewhere").c_str(), 0700), 0);
	ASSERT_EQ(symlink("../elsewhere", (dir + "/art/ui").c_str()), 0);
	// The same object has already opened art/ui with success, so an answer remembered from then
	// would be wrong here: it has to notice that the name now leads elsewhere.
	EXPECT_EQ(folders.open(fd, sprite.c_str(), dir.size() + 1, true, folder, name, info, failed), ELOOP);
	EXPECT_EQ(sprite.substr(0, failed), dir + "/art/ui");
	// A link planted where a folder is to be, leading to a folder outside.
	ASSERT_EQ(symlink("elsewhere", (dir + "/planted").c_str()), 0);
	const std::string through = dir + "/planted/sub/x.png.spr";
	// A dry run must report the link just as a real one does, so both are tried.
	for (bool make : {false, true}) {
		EXPECT_EQ(folders.open(fd, through.c_str(), dir.size() + 1, make, folder, name, info, failed), ELOOP);
		EXPECT_EQ(through.substr(0, failed), dir + "/planted");
	}
	EXPECT_NE(stat((dir + "/elsewhere/sub").c_str(), &st), 0) << "a folder was made through the link";
	// Right in DIR: DIR's own descriptor.
	const std::string top = dir + "/top.png.spr";
	EXPECT_EQ(folders.open(fd, top.c_str(), dir.size() + 1, true, folder, name, info, failed), 0);
	// With no folder between DIR and the sprite, the caller gets back the descriptor it passed in.
	// Code that closed whatever open() gave it would close DIR itself.
	EXPECT_EQ(folder, fd);
	EXPECT_STREQ(name, "top.png.spr");
	close(fd);
	// The two links go first, by unlink, as rmdir does not remove a link. The real art/ui now
	// lives under the name away.
	unlink((dir + "/planted").c_str());
	unlink((dir + "/art/ui").c_str());
	for (const char *p : {"/art", "/away", "/elsewhere"})
		rmdir((dir + p).c_str());
	rmdir(tmpl);
}

struct beneathcase {
	const char *name;
	const char *path;
	int flags;
	// The expected errno, the same for both ways of opening.
	int err; // 0: opens
};

void PrintTo(const beneathcase &c, std::ostream *os) { *os << c.name; }

class OpenBeneath : public testing::TestWithParam<beneathcase> {};

TEST_P(OpenBeneath, NeverThroughALinkNorOut)
{
	// The kernel's openat2 and the walk that stands in for it where the
	// kernel lacks one, on the same table: they must agree.
	const beneathcase &c = GetParam();
	char tmpl[] = "/tmp/tilewright-beneath.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl;
	ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((dir + "/a/b").c_str(), 0700), 0);
	ASSERT_EQ(close(open((dir + "/a/b/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
	// Both links lead to places inside the folder, so a refusal in the table is due to the link
	// itself and not to where it leads.
	ASSERT_EQ(symlink("b", (dir + "/a/link").c_str()), 0);
	ASSERT_EQ(symlink("f", (dir + "/a/b/flink").c_str()), 0);
	int fd = open(tmpl, O_PATH | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	for (bool walk : {false, true}) {
		errno = 0;
		int got = walk ? openbeneathbywalk(fd, c.path, c.flags) : openbeneath(fd, c.path, c.flags);
		// errno is taken right after the call, before close() or a message can change it.
		int err = got < 0 ? errno : 0;
		if (got >= 0)
			close(got);
		EXPECT_EQ(err, c.err) << (walk ? "the walk: " : "openbeneath: ") << std::strerror(err);
	}
	close(fd);
	for (const char *p : {"/a/b/flink", "/a/b/f", "/a/link"})
		unlink((dir + p).c_str());
	rmdir((dir + "/a/b").c_str());
	rmdir((dir + "/a").c_str());
	rmdir(tmpl);
}

// A link asked for as a folder must still give ELOOP, so that callers can tell it from a plain
// file in a folder's place, which gives ENOTDIR. A path leading out gives EXDEV even though its
// target x need not exist.
INSTANTIATE_TEST_SUITE_P(
	Cases, OpenBeneath,
	testing::Values(beneathcase{"Folder", "a/b", O_PATH | O_DIRECTORY, 0},
			beneathcase{"FileWithDotsAndSlashes", "./a//b/./f", O_RDONLY, 0},
			beneathcase{"LinkOnTheWay", "a/link/f", O_RDONLY, ELOOP},
			beneathcase{"LinkAtTheEnd", "a/b/flink", O_RDONLY, ELOOP},
			beneathcase{"LinkAtTheEndAsAFolder", "a/link", O_PATH | O_DIRECTORY, ELOOP},
			beneathcase{"Missing", "a/none/f", O_RDONLY, ENOENT},
			beneathcase{"DotDotLeadingOut", "a/../../x", O_PATH | O_DIRECTORY, EXDEV},
			beneathcase{"Absolute", "/tmp", O_PATH | O_DIRECTORY, EXDEV},
			beneathcase{"FileAsAFolder", "a/b/f/x", O_RDONLY, ENOTDIR}),
	[](const testing::TestParamInfo<beneathcase> &i) { return i.param.name; });

TEST(UpToDate, AFifoAtTheSpriteIsNotUpToDateAndIsNotWaitedOn)
{
	char tmpl[] = "/tmp/tilewright-uptodate.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl, fifo = dir + "/a.png.spr", image = dir + "/a.png";
	// Opening a FIFO for reading normally waits until someone opens it for writing, and here
	// nobody does, so a plain open would hang.
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_EQ(write(fd, "ab", 2), 2);
	close(fd);
	struct stat st;
	ASSERT_EQ(stat(image.c_str(), &st), 0);
	unsigned char header[headersize];
	makeheader(header, 1, 1);
	// On a thread of its own, so that a call that waits for a writer fails
	// the test rather than hanging it.
	std::atomic<int> answer{-1};
	// The thread uses this function's variables by reference, so it has to be joined on each way
	// out. Destroying a std::thread that is still joinable would also end the whole program.
	std::thread t([&] { answer = uptodate(fileat::path(fifo.c_str()), st, header) ? 1 : 0; });
	// Waits up to 500 x 10 ms, five seconds, for an answer before calling it stuck.
	for (int i = 0; i < 500 && answer == -1; ++i)
		usleep(10000);
	if (answer == -1) { // let it go, by opening the other end
		// On Linux, opening a FIFO for reading and writing does not wait for another party and
		// counts as a writer, so the open stuck in the thread can go on and be joined.
		int w = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		t.join();
		if (w >= 0)
			close(w);
		FAIL() << "uptodate() waited on the FIFO";
	}
	t.join();
	EXPECT_EQ(answer, 0);
	unlink(fifo.c_str());
	unlink(image.c_str());
	rmdir(tmpl);
}


// Derives width and turn from the number, so that entries mixed up in a run differ in more than
// their names. Each copy takes the closing NUL along; the strings must fit the entry's arrays, as
// nothing here checks their length.
batchentry entryof(const std::string &image, const std::string &output, unsigned long long number)
{
	batchentry e;
	e.width = static_cast<std::int32_t>(number);
	e.height = 7;
	std::memcpy(e.image, image.c_str(), image.size() + 1);
	std::memcpy(e.output, output.c_str(), output.size() + 1);
	e.number = number;
	e.turn = number % 3;
	return e;
}

TEST(EntryRun, HoldsEntriesOfOneFolderAsTheyWereUntilItIsFull)
{
	static entryrun run; // 64 KiB
	run.clear();
	// Names long enough that the run fills before a thousand of them.
	const std::string pad(200, 'n');
	int added = 0;
	// Has no bound of its own and relies on fits() turning false. Each entry brings about 420
	// bytes of names, so 64 KiB holds roughly 150, well between the 100 and 400 checked below.
	for (unsigned long long i = 1;; ++i) {
		batchentry e = entryof("art/" + pad + std::to_string(i), "out/art/" + pad + std::to_string(i) + ".spr", i);
		if (!run.fits(e))
			break;
		// Called after fits() has agreed to this same entry, the order a user of the run has to
		// keep.
		run.add(e);
		++added;
	}
	EXPECT_GT(added, 100);
	EXPECT_LT(added, 400) << "a full run must stop at its 64 KiB";
	EXPECT_EQ(run.size(), added);
	batchentry got;
	for (int i = 1; i <= added; ++i) {
		// Entries must come back in the order they were added, with both names rebuilt in full.
		ASSERT_TRUE(run.next(got));
		batchentry want = entryof("art/" + pad + std::to_string(i), "out/art/" + pad + std::to_string(i) + ".spr",
					  static_cast<unsigned long long>(i));
		EXPECT_STREQ(got.image, want.image);
		EXPECT_STREQ(got.output, want.output);
		EXPECT_EQ(got.width, want.width);
		EXPECT_EQ(got.height, 7);
		EXPECT_EQ(got.number, want.number);
		EXPECT_EQ(got.turn, want.turn);
	}
	EXPECT_FALSE(run.next(got));
}

TEST(EntryRun, TakesNoEntryOfAnotherFolder)
{
	static entryrun run;
	run.clear();
	// An empty run accepts any folder; the first entry added then settles which one it holds.
	EXPECT_TRUE(run.fits(entryof("a/x.png", "a/x.png.spr", 1)));
	run.add(entryof("a/x.png", "a/x.png.spr", 1));
	EXPECT_TRUE(run.fits(entryof("elsewhere.png", "a/y.spr", 2))) << "the sprite's folder counts, not the image's";
	EXPECT_FALSE(run.fits(entryof("a/z.png", "a/b/z.png.spr", 3)));
	// The folder "ab" begins with "a", so comparing only the length of the run's folder would let
	// this in. The folder has to match as a whole, and so "a/b" and no folder at all are refused
	// too.
	EXPECT_FALSE(run.fits(entryof("ab/z.png", "ab/z.png.spr", 4)));
	EXPECT_FALSE(run.fits(entryof("z.png", "z.png.spr", 5)));
	run.clear();
	// Having no folder is a folder of its own here: such a run takes other bare names and refuses
	// "a/w.png.spr".
	run.add(entryof("z.png", "z.png.spr", 5));
	EXPECT_TRUE(run.fits(entryof("w.png", "w.png.spr", 6)));
	EXPECT_FALSE(run.fits(entryof("a/w.png", "a/w.png.spr", 7)));
}


TEST(BatchList, BufferedCountsTheWholeEntriesReadAndNotYetTaken)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	// Three whole names of six bytes with their NULs and three bytes of a fourth, 21 in all. The
	// explicit length keeps the string from ending at the first NUL.
	const std::string bytes("a.png\0b.png\0c.png\0d.p", 21);
	ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	listformat format;
	// With sized set, an entry is just an image name and the frame size comes from the format, so
	// each NUL ends one entry.
	format.nul = format.sized = true;
	format.width = 3;
	auto list = std::make_unique<batchlist>(p[0], "-", format); // large: its buffer
	auto e = std::make_unique<batchentry>();
	EXPECT_EQ(list->buffered(), 0) << "nothing read yet";
	ASSERT_EQ(list->next(*e), batchlist::entry);
	EXPECT_STREQ(e->image, "a.png");
	EXPECT_EQ(e->width, 3);
	// The first next() has read all 21 bytes from the pipe and taken one name. The write end stays
	// open until the end of the test, so if buffered() tried to read more, it would wait on the
	// empty pipe.
	EXPECT_EQ(list->buffered(), 2) << "b.png and c.png; d.p is not whole";
	ASSERT_EQ(list->next(*e), batchlist::entry);
	EXPECT_EQ(list->buffered(), 1);
	close(p[0]);
	close(p[1]);
}

// The look ahead's scan of a list file, against the reader itself: every
// block's mark is where the reader stands after the entries before it, with
// the number it has counted, and the end's is where it stops. The reader
// refuses some of these entries, and the scan counts them all the same.
struct scancase {
	const char *name;
	std::string bytes;
	bool nul, sized;
};

void PrintTo(const scancase &c, std::ostream *os) { *os << c.name; }

class ListScan : public testing::TestWithParam<std::tuple<scancase, std::size_t>> {};

TEST_P(ListScan, MarksWhereTheReaderStandsAfterEachBlock)
{
	const auto &[c, every] = GetParam();
	char path[] = "/tmp/tilewright-listscan.XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// Removes the name at once; the file lives on through fd and goes away when that is closed,
	// even if an ASSERT ends the test early.
	unlink(path);
	ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
	listformat format;
	format.nul = c.nul;
	format.sized = c.sized;
	format.width = format.height = 1;
	listblocks blocks;
	ASSERT_EQ(scanlist(fd, 0, format, every, blocks), 0);

	// The write above left the descriptor's offset at the end of the list, so a reader that went
	// on from there would find no entries.
	auto reader = std::make_unique<batchlist>(fd, "list", format, 0, true);
	auto e = std::make_unique<batchentry>();
	// The first block starts at 0 with nothing before it, and it is there even for an empty list.
	std::vector<std::pair<off_t, unsigned long long>> marks = {{0, 0}};
	unsigned long long entries = 0;
	for (;;) {
		// Position and count are taken before next(), since a mark describes where a block begins,
		// not where its first entry ends.
		off_t at = reader->position();
		unsigned long long before = reader->before();
		batchlist::result r = reader->next(*e);
		ASSERT_NE(r, batchlist::failed);
		if (r == batchlist::end)
			break;
		// A mark is added only once a further entry has turned up. Six entries in blocks of three
		// give marks after 0 and 3 but none after 6, as no block starts there.
		if (entries > 0 && entries % every == 0)
			marks.emplace_back(at, before);
		++entries;
	}
	EXPECT_EQ(blocks.entries(), entries);
	ASSERT_EQ(blocks.size(), marks.size());
	for (std::size_t i = 0; i < blocks.size(); ++i) {
		EXPECT_EQ(blocks[i].at, marks[i].first) << "block " << i;
		EXPECT_EQ(blocks[i].before, marks[i].second) << "block " << i;
	}
	// The element one past the last block is valid and holds the end of the list, so a block's
	// extent can be read from its own mark and the next.
	EXPECT_EQ(blocks[blocks.size()].at, reader->position()) << "the end";
	close(fd);
}

// One NUL as a std::string. Written inside a longer literal it would cut the text short when
// converted.
const std::string z(1, '\0');
// Entries of -0 lists long enough to cross a word of the scan's, and the
// reader's buffer, in a few places.
std::string nulentries(int n)
{
	std::string s;
	// Each entry has four fields: width, height, image and output. Every third names an output; in
	// the others that field is empty, so two NULs stand together.
	for (int i = 0; i < n; ++i)
		s += "1" + z + "2" + z + "art/f" + std::to_string(i % 7) + "/sheet" + std::to_string(i) + ".png" + z + (i % 3 == 0 ? "o.spr" : "") + z;
	return s;
}
std::string lines(int n)
{
	std::string s;
	// Every fifth entry has three blank lines before it, each of a different kind, and every
	// fourth names an output and ends in a carriage return and a newline. Entry 0 has both.
	for (int i = 0; i < n; ++i)
		s += (i % 5 == 0 ? "\n  \t\n\r\n" : "") + std::string("1 2 art/sheet") + std::to_string(i) + (i % 4 == 0 ? ".png out.spr\r\n" : ".png\n");
	return s;
}

INSTANTIATE_TEST_SUITE_P(
	Lists, ListScan,
	testing::Combine(
		testing::Values(scancase{"Empty", "", false, false}, scancase{"EmptyNul", "", true, false},
				scancase{"Lines", lines(40), false, false}, scancase{"LinesLastWithoutNewline", lines(9) + "1 1 x.png", false, false},
				scancase{"LinesEndingInBlanks", lines(9) + "\n \n\t\r", false, false},
				scancase{"StrayReturnsAndNuls", "1 1 a\rb\n\r \n\r\r\n1 1 c" + z + "d\n\n1 1 e\n \r", false, false},
				scancase{"SizedBlanksAreNames", "  \n\t\n\n\r\na b\n \r\n", false, true},
				scancase{"Nul", nulentries(300), true, false}, scancase{"NulPartialLast", nulentries(17) + "1" + z + "2" + z + "x", true, false},
				scancase{"NulEmptyFields", z + z + z + z + z + z + z + z + z, true, false},
				scancase{"NulSized", "a.png" + z + z + "b.png" + z + "c", true, true}),
		testing::Values(1, 3, 16)),
	[](const testing::TestParamInfo<std::tuple<scancase, std::size_t>> &i) {
		// Gives names such as Lines_3, the list and then the number of entries in a block.
		return std::string(std::get<0>(i.param).name) + "_" + std::to_string(std::get<1>(i.param));
	});

} // namespace

// ---- The tree mode's units ---------------------------------------------------

namespace {

struct sizelinescase {
	const char *name;
	std::string text;
	// Path, frame width, frame height and the number of the line it stood on.
	std::vector<std::tuple<std::string, std::int32_t, std::int32_t, unsigned long long>> entries;
	std::string messages; // on the messages' descriptor, each after "tilewright-batch: f:"
};

void PrintTo(const sizelinescase &c, std::ostream *os) { *os << c.name; }

class SizeFileLines : public testing::TestWithParam<sizelinescase> {};

// The frame-size file's reader on the bytes alone: each entry with its
// path's bytes exactly, its sizes and its line, and each line refused.
TEST_P(SizeFileLines, GiveTheirEntriesOrOneMessageEach)
{
	const sizelinescase &c = GetParam();
	// The messages are caught in a pipe that is read only after readsizefile has returned. A case
	// must therefore not produce more than a pipe holds, or the write would wait for a reader that
	// has not started.
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	std::vector<std::tuple<std::string, std::int32_t, std::int32_t, unsigned long long>> got;
	progname = "tilewright-batch";
	unsigned long long rejected = readsizefile(
		c.text.data(), c.text.size(), "f",
		[](void *ctx, const sizeentry &e) {
			// The path is taken by its length, since its bytes are to be kept exactly and it is
			// given as a stretch of the text.
			static_cast<decltype(got) *>(ctx)->emplace_back(std::string(e.path, e.pathlen), e.width, e.height, e.line);
		},
		&got, fds[1]);
	// Closed before reading: while this end is open, read() would wait for more instead of
	// returning 0 at the end.
	close(fds[1]);
	std::string messages;
	char buf[4096];
	for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
		messages.append(buf, static_cast<size_t>(n));
	close(fds[0]);
	EXPECT_EQ(got, c.entries);
	std::string want;
	// Puts the program and file name before each expected message. Each message in the table has
	// to end in a newline, because the loop steps from one newline to the next.
	for (size_t at = 0; at < c.messages.size();) {
		size_t nl = c.messages.find('\n', at);
		want += "tilewright-batch: f:" + c.messages.substr(at, nl + 1 - at);
		at = nl + 1;
	}
	EXPECT_EQ(messages, want);
	EXPECT_EQ(rejected, static_cast<unsigned long long>(std::count(c.messages.begin(), c.messages.end(), '\n')));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, SizeFileLines,
	testing::Values(
		sizelinescase{"Empty", "", {}, ""},
		sizelinescase{"OneWithoutANewline", "a.png 1 2", {{"a.png", 1, 2, 1}}, ""},
		sizelinescase{"BlanksAroundAndInside", " \t my  hero.png \t 3\t 4  \n", {{"my  hero.png", 3, 4, 1}}, ""},
		sizelinescase{"BlankLinesAndCommentsCount", "\n# a\n   \n\t# b 1 1\nx 5 6 # c\n", {{"x", 5, 6, 5}}, ""},
		sizelinescase{"ACommentEndingInABackslash", "# C:\\art\\\nx 1 1\n", {{"x", 1, 1, 2}}, ""},
		sizelinescase{"AHashInThePathStartsAComment", "a#b.png 1 1\n", {}, "1: give a path, a frame width and a frame height\n"},
		sizelinescase{"CarriageReturnsAtTheEnds", "a 1 2\r\nb 3 4\r\n", {{"a", 1, 2, 1}, {"b", 3, 4, 2}}, ""},
		sizelinescase{"ACarriageReturnInsideIsThePaths", "a\rb 1 2\n", {{"a\rb", 1, 2, 1}}, ""},
		sizelinescase{"AByteOrderMarkAtTheStart", "\xef\xbb\xbf./ 7 7\n", {{"./", 7, 7, 1}}, ""},
		sizelinescase{"AByteOrderMarkLaterIsThePaths", "a 1 1\n\xef\xbb\xbf" "b 2 2\n", {{"a", 1, 1, 1}, {"\xef\xbb\xbf" "b", 2, 2, 2}}, ""},
		sizelinescase{"ABarIsNoSeparator", "a|b 1|2\n", {}, "1: give a path, a frame width and a frame height\n"},
		sizelinescase{"NulAnywhereInALine", std::string("a 1 1\nb\0c 2 2\nd 3 3 #\0\n", 23), {{"a", 1, 1, 1}},
			      "2: a NUL byte, which no path or frame size holds\n3: a NUL byte, which no path or frame size holds\n"},
		sizelinescase{"LeadingZerosAndTheLargest", "a 0007 2147483647\n", {{"a", 7, 2147483647, 1}}, ""},
		sizelinescase{"EachBadLineOnce", "a x 1\nb 1 2147483648\nc 1\nd 8x8\ne f 8x8\n", {},
			      "1: frame width 'x' is not a number\n2: frame height '2147483648' is out of range (largest is 2147483647)\n"
			      "3: give a path, a frame width and a frame height\n"
			      "4: give a path, a frame width and a frame height ('8x8' is written '8 8' here)\n"
			      "5: give a path, a frame width and a frame height ('8x8' is written '8 8' here)\n"},
		sizelinescase{"ControlBytesInAMessageEscaped", "a\tb\x01" "x y 1\n", {}, "1: frame width 'y' is not a number\n"}),
	[](const testing::TestParamInfo<sizelinescase> &i) { return i.param.name; });

struct abspathcase {
	const char *base, *path, *want;
};

class AbsPath : public testing::TestWithParam<abspathcase> {};

// Paths made absolute and plain by their spelling, as make's $(abspath).
TEST_P(AbsPath, ByItsSpellingAlone)
{
	bytestring out;
	abspath(out, GetParam().base, std::strlen(GetParam().base), GetParam().path, std::strlen(GetParam().path));
	EXPECT_STREQ(out.c_str(), GetParam().want);
}

// An absolute path ignores the base, an empty one gives the base itself, and ".." stops at the
// root. From /g, "a/../../b" first drops a, then g, and ends at /b.
INSTANTIATE_TEST_SUITE_P(Cases, AbsPath,
			 testing::Values(abspathcase{"/g", "art/ui/", "/g/art/ui"}, abspathcase{"/g", "./art//./x", "/g/art/x"},
					 abspathcase{"/g/art", "../x", "/g/x"}, abspathcase{"/g", "../../..", "/"},
					 abspathcase{"/g", "/abs/./p", "/abs/p"}, abspathcase{"/", ".", "/"},
					 abspathcase{"/g", "", "/g"}, abspathcase{"/g", "a/../../b", "/b"}));

// The records' order is the plan's: by the folder part, then by the name,
// which is not the byte order of the whole paths.
TEST(CompareNaming, FolderThenName)
{
	// Names without a folder come first, so z.png stands before a/x.png. Then the folders a, a-b,
	// a/b and ab follow in byte order, as '-' is lower than '/'. By whole paths, a-b/q.png would
	// come before a/x.png.
	const std::vector<std::string> inorder = {"a-b.png", "z.png", "a/x.png", "a/y.png", "a-b/q.png", "a/b/c.png", "ab/p.png"};
	// Compares every pair both ways and each name with itself, so the sign must flip when the
	// arguments do and 0 must mean the same name.
	for (size_t i = 0; i < inorder.size(); ++i)
		for (size_t j = 0; j < inorder.size(); ++j) {
			int c = comparenaming(inorder[i].data(), inorder[i].size(), inorder[j].data(), inorder[j].size());
			EXPECT_EQ(c < 0, i < j) << inorder[i] << " " << inorder[j];
			EXPECT_EQ(c == 0, i == j) << inorder[i] << " " << inorder[j];
		}
}

// The hidden files a killed run leaves are known by their exact form: the
// name, cut as hiddenname() cuts it, and eight lower-case hex digits.
TEST(IsHiddenName, ExactlyWhatHiddenNameMakes)
{
	char buf[NAME_MAX + 1];
	// The two long names are 250 bytes each, past the 234 that fit, so recognising them depends on
	// cutting the sprite's name in the same place as hiddenname() does.
	for (std::string name : {std::string("a.png.spr"), std::string(250, 'x'), std::string(240, 'y') + "\xc3\xa9\xc3\xa9\xc3\xa9.spr"}) {
		for (unsigned attempt = 0; attempt < 20; ++attempt) {
			hiddenname(buf, name.c_str(), attempt);
			EXPECT_TRUE(ishiddenname(buf, name.c_str())) << buf;
		}
	}
	// Each of these is off in one respect: seven digits, nine digits, upper-case digits, no
	// leading dot, a name one letter short, and a g that is no hex digit. A looser match could
	// take a file that is not a leftover for one.
	for (const char *no : {".a.png.spr.tilewright-0123abc", ".a.png.spr.tilewright-0123abcd0", ".a.png.spr.tilewright-0123ABCD",
			       "a.png.spr.tilewright-0123abcd", ".a.png.sp.tilewright-0123abcd", ".a.png.spr.tilewright-0123abcg"})
		EXPECT_FALSE(ishiddenname(no, "a.png.spr")) << no;
}

} // namespace
