// Every system call of a clean run, failed in turn under strace, at every
// occurrence, with EIO, ENOSPC and EINTR. Whatever fails, the run either
// succeeds with the exact sprite or says why with status 2 and leaves the old
// sprite or none, and no file of its own; the image is never touched. This
// catches the faults that no hand-written case names.
#include "support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <sys/ioctl.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const std::string tool = TILEWRIGHT;
const std::string batch = TILEWRIGHT_BATCH;
const std::string strace = STRACE; // empty when strace was not found
const std::string unshare = UNSHARE; // empty when unshare was not found

struct setup {
	const char *name;
	bool imagefrompipe; // the image is standard input, a pipe
	bool outputtopipe;  // the sprite goes to standard output, a pipe
	bool oldsprite;     // an older sprite is at the output path
	bool hardlinked;    // it has a second name, so it is rewritten in place
	bool otherowner;    // it has another owner and mode, which its replacement takes
};

void PrintTo(const setup &s, std::ostream *os) { *os << s.name; }

struct calls {
	int before = 0; // made while the program starts, before its first own call
	int during = 0; // made by the run itself
};

// Counts each system call in a trace, split where the run opens the image,
// or copies standard input's descriptor for /dev/stdin: what comes before
// belongs to the loader and the runtime.
std::map<std::string, calls> countcalls(const std::string &trace, const std::string &image)
{
	const std::string opened = image == "/dev/stdin" ? "fcntl(0, F_DUPFD_CLOEXEC" : "openat(";
	std::map<std::string, calls> found;
	std::istringstream lines(trace);
	bool started = false;
	for (std::string line; std::getline(lines, line);) {
		size_t paren = line.find('(');
		if (paren == std::string::npos || line.compare(0, 3, "---") == 0)
			continue;
		std::string name = line.substr(0, paren);
		started = started || (line.compare(0, opened.size(), opened) == 0 &&
				      (image == "/dev/stdin" || line.find("\"" + image + "\"") != std::string::npos));
		if (name != "exit_group")
			++(started ? found[name].during : found[name].before);
	}
	return found;
}

// Whether trace, strace's, holds a call of name that strace failed with err.
bool injected(const std::string &trace, const std::string &name, const std::string &err)
{
	std::istringstream lines(trace);
	for (std::string line; std::getline(lines, line);)
		if (line.compare(0, name.size() + 1, name + "(") == 0 && line.find(" " + err + " (") != std::string::npos &&
		    line.find("(INJECTED)") != std::string::npos)
			return true;
	return false;
}

// strace's arguments for command, a program and its arguments, traced into
// log with options ("-e", "inject=..." and so on): quiet, and with the
// sanitizer's leak check off, which cannot run under a tracer.
std::vector<std::string> traced(const std::string &log, const std::vector<std::string> &options,
				const std::vector<std::string> &command)
{
	std::vector<std::string> args = {"-qq", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0"};
	args.insert(args.end(), options.begin(), options.end());
	args.push_back("--");
	args.insert(args.end(), command.begin(), command.end());
	return args;
}

// Which of a run's openat calls, the loader's counted, opens the unnamed new
// file, as a clean run of args in opts says; 0 where none does.
size_t unnamedopen(const std::vector<std::string> &args, const childoptions &opts, const std::string &trace,
		   const std::string &program = tool)
{
	std::vector<std::string> command = {program};
	command.insert(command.end(), args.begin(), args.end());
	if (runchild(strace, traced(trace, {"-e", "trace=openat"}, command), opts).status != 0)
		return 0;
	std::string opens = readfile(trace);
	size_t at = opens.find("O_TMPFILE");
	return at == std::string::npos ? 0 : count(opens.substr(0, at), "openat(");
}

class FaultInjection : public testing::TestWithParam<setup> {};

TEST_P(FaultInjection, EveryFailedCallLeavesTheOldSpriteTheNewOneOrNothing)
{
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const setup &s = GetParam();
	tempdir dir, logs;
	const std::string payload = mixedbytes(300000, 11), old = "an older sprite", expected = sprite(3, 5, payload);
	const std::string image = s.imagefrompipe ? "/dev/stdin" : "img.png";
	childoptions opts;
	opts.cwd = dir.path();
	if (s.imagefrompipe)
		opts.stdin_data = payload;
	if (s.otherowner && geteuid() != 0)
		GTEST_SKIP() << "giving the sprite another owner needs root";
	auto prepare = [&] {
		dir.write("img.png", payload);
		unlink((dir / "out.spr").c_str());
		unlink((dir / "other.spr").c_str());
		if (s.oldsprite)
			dir.write("out.spr", old);
		if (s.hardlinked)
			link((dir / "out.spr").c_str(), (dir / "other.spr").c_str());
		if (s.otherowner) {
			chown((dir / "out.spr").c_str(), 1234, 1234);
			chmod((dir / "out.spr").c_str(), 0600);
		}
	};
	// The files a run may leave: never one of its own beside them.
	std::vector<std::string> files = {"img.png", "out.spr"};
	if (s.hardlinked)
		files.push_back("other.spr");
	auto traced = [&](std::vector<std::string> args) {
		// A sanitizer's leak check at exit cannot run under a tracer.
		args.insert(args.end(), {"-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "--", tool, "3", "5", image,
					 s.outputtopipe ? "/dev/stdout" : "out.spr"});
		return runchild(strace, args, opts);
	};

	prepare();
	outcome clean = traced({"-o", logs / "trace"});
	if (clean.status != 0)
		GTEST_SKIP() << "strace cannot trace here: " << clean.err;
	std::map<std::string, calls> found = countcalls(readfile(logs / "trace"), image);
	ASSERT_GT(found[image == "/dev/stdin" ? "fcntl" : "openat"].during, 0) << "the trace never opens " << image;

	int runs = 0, failed = 0;
	for (const auto &[name, n] : found) {
		for (int at = n.before + 1; at <= n.before + n.during; ++at) {
			for (const char *err : {"EIO", "ENOSPC", "EINTR"}) {
				std::string what = name + " #" + std::to_string(at - n.before) + " failing with " + err;
				prepare();
				outcome r = traced({"-o", logs / "injected", "-e", "trace=" + name, "-e",
						    "inject=" + name + ":error=" + err + ":when=" + std::to_string(at)});
				++runs;
				EXPECT_TRUE(injected(readfile(logs / "injected"), name, err)) << what << ": the fault was not injected";
				EXPECT_TRUE(r.status == 0 || r.status == 2) << what << ": status " << r.status << ", signal " << r.signal;
				if (r.status == 0) {
					bool exact = s.outputtopipe ? r.out == expected : dir.read("out.spr") == expected;
					EXPECT_TRUE(exact) << what << ": succeeded without the exact sprite";
					EXPECT_TRUE(!s.hardlinked || dir.read("other.spr") == expected) << what << ": other.spr differs";
					struct stat st = {};
					stat((dir / "out.spr").c_str(), &st);
					EXPECT_TRUE(!s.otherowner || (st.st_uid == 1234 && st.st_gid == 1234 && (st.st_mode & 07777) == 0600))
						<< what << ": the sprite lost its owner or mode";
				} else {
					++failed;
					EXPECT_NE(r.err.find("tilewright: "), std::string::npos) << what << ": failed silently";
					if (!s.outputtopipe) {
						auto got = dir.read("out.spr");
						EXPECT_TRUE(!got || (s.oldsprite && *got == old))
							<< what << ": out.spr holds " << got->size() << " bytes";
					}
					if (s.hardlinked) {
						auto other = dir.read("other.spr");
						EXPECT_TRUE(other == old || other == "") << what << ": other.spr holds part of a sprite";
					}
				}
				for (auto &f : dir.list())
					EXPECT_TRUE(std::find(files.begin(), files.end(), f) != files.end()) << what << " left " << f;
				bool interruptible = name == "read" || name == "write" || name == "flock";
				EXPECT_TRUE(!interruptible || std::string(err) != "EINTR" || r.status == 0)
					<< what << " was not survived: " << r.err;
				EXPECT_TRUE(readfile(dir / "img.png") == payload) << what << " changed the image";
			}
		}
	}
	std::printf("%d runs with a fault, %d of them reported it\n", runs, failed);
}

INSTANTIATE_TEST_SUITE_P(Setups, FaultInjection,
			 testing::Values(setup{"RegularToExistingSprite", false, false, true, false, false},
					 setup{"PipeToNewSprite", true, false, false, false, false},
					 setup{"RegularToPipe", false, true, false, false, false},
					 setup{"RegularToHardLinkedSprite", false, false, true, true, false},
					 setup{"RegularToAnotherOwnersSprite", false, false, true, false, true}),
			 [](const testing::TestParamInfo<setup> &i) { return i.param.name; });

struct cleanupcase {
	const char *name;
	bool inplace;  // the sprite has a second name, so it is rewritten in place
	bool named;    // the file system makes no unnamed files: the new file is named from the start
};

void PrintTo(const cleanupcase &c, std::ostream *os) { *os << c.name; }

class FailedCleanUp : public testing::TestWithParam<cleanupcase> {};

TEST_P(FailedCleanUp, LeavesTheUnfinishedFileEmpty)
{
	// A write fails behind the header, and then so does every removal: the
	// file that stays, the new one beside the sprite or the sprite rewritten
	// in place, must hold no part of a sprite under any of its names. An
	// unnamed new file leaves nothing to remove.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const cleanupcase &c = GetParam();
	tempdir dir;
	dir.write("img.png", mixedbytes(300000, 12));
	dir.write("out.spr", "an older sprite");
	if (c.inplace) {
		ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
	}
	childoptions opts;
	opts.cwd = dir.path();
	// Writes: the progress line, the header, then the payload's first block.
	std::vector<std::string> faults = {"-e", "inject=write:error=ENOSPC:when=3", "-e", "inject=unlinkat:error=EIO"};
	if (c.named) {
		// The open of the unnamed file refused, as on NFS: which open that
		// is, a clean run says, and the old sprite is put back after it.
		tempdir logs;
		size_t nth = unnamedopen({"3", "5", "img.png", "out.spr"}, opts, logs / "trace");
		ASSERT_GT(nth, 0u) << "no unnamed file here";
		faults.insert(faults.end(), {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(nth)});
		unlink((dir / "out.spr").c_str());
		dir.write("out.spr", "an older sprite");
	}
	outcome r = runchild(strace, traced(dir / ".trace", faults, {tool, "3", "5", "img.png", "out.spr"}), opts);
	if (r.status != 2 && r.err.find("tilewright") == std::string::npos)
		GTEST_SKIP() << "strace cannot trace here: " << r.err;
	const std::string trace = readfile(dir / ".trace");
	unlink((dir / ".trace").c_str());

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(injected(trace, "write", "ENOSPC")) << trace;
	if (c.named) {
		EXPECT_NE(trace.find("O_TMPFILE"), std::string::npos) << trace;
		EXPECT_TRUE(injected(trace, "openat", "EOPNOTSUPP")) << trace;
	}
	if (!c.inplace && !c.named) {
		EXPECT_EQ(r.err, progress + "tilewright: cannot write 'out.spr': No space left on device\n");
		EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
		EXPECT_EQ(dir.read("out.spr"), "an older sprite");
		return;
	}
	EXPECT_TRUE(injected(trace, "unlinkat", "EIO")) << trace;
	std::string left = c.inplace ? "out.spr" : pendingsprite(dir.path(), "out.spr");
	ASSERT_FALSE(left.empty()) << "nothing was left to remove";
	left = left.substr(left.rfind('/') + 1);
	EXPECT_EQ(r.err, progress + "tilewright: cannot write 'out.spr': No space left on device\n"
				    "tilewright: cannot remove '" + left + "': Input/output error\n");
	if (c.inplace) {
		EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "other.spr", "out.spr"}));
		EXPECT_EQ(dir.read("out.spr"), "");
		EXPECT_EQ(dir.read("other.spr"), "");
	} else {
		EXPECT_EQ(dir.list(), (std::vector<std::string>{left, "img.png", "out.spr"}));
		EXPECT_EQ(dir.read(left), "");
		EXPECT_EQ(dir.read("out.spr"), "an older sprite");
	}
}

INSTANTIATE_TEST_SUITE_P(Ways, FailedCleanUp,
			 testing::Values(cleanupcase{"InPlace", true, false}, cleanupcase{"Replacing", false, false},
					 cleanupcase{"ReplacingNamed", false, true}),
			 [](const testing::TestParamInfo<cleanupcase> &i) { return i.param.name; });

// One step of the run fails, and the clean-up after it must leave exactly
// what it had a right to touch.
struct stepcase {
	const char *name;
	std::vector<std::string> inject; // strace -e inject= arguments, one a fault
	bool hardlinked;                 // the sprite has a second name, so it is rewritten in place
	std::string err;                 // after the progress line; <hidden> stands for the new file's name
	std::string left;                // what the new file holds, or "none" where there must be none
};

void PrintTo(const stepcase &c, std::ostream *os) { *os << c.name; }

class FailedStep : public testing::TestWithParam<stepcase> {};

TEST_P(FailedStep, LeavesWhatItNeverChangedAndNoPartOfASprite)
{
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const stepcase &c = GetParam();
	tempdir dir;
	dir.write("img.png", mixedbytes(300000, 13));
	dir.write("out.spr", "an older sprite");
	if (c.hardlinked) {
		ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
	}
	tempdir logs;
	std::vector<std::string> faults;
	for (auto &i : c.inject)
		faults.insert(faults.end(), {"-e", "inject=" + i});
	childoptions opts;
	opts.cwd = dir.path();

	outcome r = runchild(strace, traced(logs / "trace", faults, {tool, "3", "5", "img.png", "out.spr"}), opts);
	if (r.status != 2 && r.err.find("tilewright") == std::string::npos)
		GTEST_SKIP() << "strace cannot trace here: " << r.err;
	// Each fault was injected: a line of its call that failed with its error.
	const std::string trace = readfile(logs / "trace");
	for (auto &i : c.inject) {
		std::string call = i.substr(0, i.find(':')), err = i.substr(i.find("error=") + 6);
		err = err.substr(0, err.find(':'));
		EXPECT_TRUE(injected(trace, call, err)) << i << " was not injected:\n" << trace;
	}

	std::string hidden = pendingsprite(dir.path(), "out.spr");
	hidden = hidden.empty() ? "" : hidden.substr(hidden.rfind('/') + 1);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress + replaceall(c.err, "<hidden>", hidden));
	EXPECT_EQ(dir.read("out.spr"), "an older sprite");
	std::vector<std::string> files = {"img.png", "out.spr"};
	if (c.hardlinked) {
		EXPECT_EQ(dir.read("other.spr"), "an older sprite");
		files.push_back("other.spr");
	}
	if (c.left == "none") {
		EXPECT_EQ(hidden, "");
	} else {
		ASSERT_NE(hidden, "") << "no new file was left";
		EXPECT_EQ(dir.read(hidden), c.left);
		files.push_back(hidden);
	}
	EXPECT_EQ(dir.list(), sorted(files));
}

INSTANTIATE_TEST_SUITE_P(
	Steps, FailedStep,
	testing::Values(
		// A sprite that was never emptied is not the run's to empty or remove.
		stepcase{"FirstTruncateOfALinkedSprite", {"ftruncate:error=EIO:when=1"}, true,
			 "tilewright: cannot write 'out.spr': Input/output error\n", "none"},
		// The new file keeps a descriptor until its rename, to be emptied by.
		stepcase{"RenameAndThenRemoval", {"renameat:error=EIO", "unlinkat:error=EIO"}, false,
			 "tilewright: cannot write 'out.spr': Input/output error\n"
			 "tilewright: cannot remove '<hidden>': Input/output error\n",
			 ""},
		stepcase{"Rename", {"renameat:error=EXDEV"}, false,
			 "tilewright: cannot write 'out.spr': Invalid cross-device link\n", "none"}),
	[](const testing::TestParamInfo<stepcase> &i) { return i.param.name; });

struct linkswapcase {
	const char *name;
	const char *when; // strace's when= for readlinkat's EINVAL
	bool written;     // the run looks again and writes the sprite; otherwise it gives up
};

void PrintTo(const linkswapcase &c, std::ostream *os) { *os << c.name; }

class LinkChangedWhileFollowed : public testing::TestWithParam<linkswapcase> {};

TEST_P(LinkChangedWhileFollowed, IsLookedAtAgain)
{
	// The output is a link, and another program makes its name a plain file
	// between the look that finds a link and the reading of it, which then
	// says EINVAL: the run looks again, and gives up, touching nothing, only
	// when the name keeps changing.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const linkswapcase &c = GetParam();
	tempdir dir;
	dir.write("img.png", "abc");
	dir.write("target.spr", "an older sprite");
	ASSERT_EQ(symlink("target.spr", (dir / "out.spr").c_str()), 0);
	childoptions opts;
	opts.cwd = dir.path();
	outcome r = runchild(strace,
			     traced(dir / ".trace", {"-e", std::string("inject=readlinkat:error=EINVAL:when=") + c.when},
				    {tool, "3", "5", "img.png", "out.spr"}),
			     opts);
	if (r.status != 2 && r.err.find("tilewright") == std::string::npos && r.status != 0)
		GTEST_SKIP() << "strace cannot trace here: " << r.err;
	const std::string trace = readfile(dir / ".trace");
	unlink((dir / ".trace").c_str());

	EXPECT_TRUE(injected(trace, "readlinkat", "EINVAL")) << trace;
	EXPECT_EQ(r.out, "");
	if (c.written) {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, progress);
		EXPECT_EQ(dir.read("target.spr"), sprite(3, 5, "abc"));
	} else {
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, "tilewright: cannot open 'out.spr': it kept changing while it was opened\n");
		EXPECT_EQ(dir.read("target.spr"), "an older sprite");
	}
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr", "target.spr"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkChangedWhileFollowed,
			 testing::Values(linkswapcase{"Once", "1", true}, linkswapcase{"EveryTime", "1+", false}),
			 [](const testing::TestParamInfo<linkswapcase> &i) { return i.param.name; });

TEST(NewSpriteLink, WhereTheKernelRefusesAnEmptyPathItGoesThroughProc)
{
	// A kernel before 6.10 refuses linkat's AT_EMPTY_PATH, with ENOENT, to a
	// caller without CAP_DAC_READ_SEARCH: the new sprite is then linked
	// through /proc/self/fd, and is written whole all the same.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir, logs;
	dir.write("img.png", "abc");
	childoptions opts;
	opts.cwd = dir.path();
	outcome r = runchild(strace,
			     traced(logs / "trace", {"-e", "trace=linkat", "-e", "inject=linkat:error=ENOENT:when=1"},
				    {tool, "3", "5", "img.png", "out.spr"}),
			     opts);
	const std::string trace = readfile(logs / "trace");

	EXPECT_TRUE(injected(trace, "linkat", "ENOENT")) << trace;
	EXPECT_NE(trace.find("AT_EMPTY_PATH) = -1 ENOENT"), std::string::npos) << trace;
	EXPECT_NE(trace.find("\"/proc/self/fd/"), std::string::npos) << trace;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(dir.read("out.spr"), sprite(3, 5, "abc"));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
}

struct nounnamedcase {
	const char *name;
	bool appendonly; // the sprite's folder is append-only: no named new file could be renamed
};

void PrintTo(const nounnamedcase &c, std::ostream *os) { *os << c.name; }

class NoUnnamedFiles : public testing::TestWithParam<nounnamedcase> {};

TEST_P(NoUnnamedFiles, ANewSpriteIsNamedFromTheStart)
{
	// A file system that makes no unnamed files, as NFS: a new sprite is
	// written at a hidden name and renamed into place, or, in an append-only
	// folder, where that name could never go, written at its own name.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const nounnamedcase &c = GetParam();
	tempdir dir, logs;
	ASSERT_EQ(mkdir((dir / "f").c_str(), 0755), 0);
	dir.write("img.png", "abc");
	childoptions opts;
	opts.cwd = dir.path();
	size_t nth = unnamedopen({"3", "5", "img.png", "f/out.spr"}, opts, logs / "trace");
	ASSERT_GT(nth, 0u) << "no unnamed file here";
	ASSERT_EQ(unlink((dir / "f/out.spr").c_str()), 0);
	if (c.appendonly && !folderflag(dir / "f", FS_APPEND_FL, true))
		GTEST_SKIP() << "cannot make a folder append-only here: " << std::strerror(errno);

	outcome r = runchild(strace,
			     traced(logs / "trace", {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(nth)},
				    {tool, "3", "5", "img.png", "f/out.spr"}),
			     opts);
	const std::vector<std::string> files = dir.list();
	if (c.appendonly) {
		ASSERT_TRUE(folderflag(dir / "f", FS_APPEND_FL, false));
	}
	const std::string trace = readfile(logs / "trace");

	EXPECT_TRUE(injected(trace, "openat", "EOPNOTSUPP")) << trace;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(dir.read("f/out.spr"), sprite(3, 5, "abc"));
	EXPECT_EQ(files, (std::vector<std::string>{"f/", "f/out.spr", "img.png"}));
	// Named from the start: the hidden name renamed, or the sprite's own.
	bool hidden = trace.find("\"f/.out.spr.tilewright-") != std::string::npos ||
		      trace.find(", \".out.spr.tilewright-") != std::string::npos;
	EXPECT_EQ(hidden, !c.appendonly) << trace;
	// A new sprite's rename never replaces a file put at its name meanwhile.
	EXPECT_EQ(trace.find("\nrenameat2(") != std::string::npos && trace.find("RENAME_NOREPLACE) = 0") != std::string::npos,
		  !c.appendonly)
		<< trace;
}

INSTANTIATE_TEST_SUITE_P(Folders, NoUnnamedFiles,
			 testing::Values(nounnamedcase{"Plain", false}, nounnamedcase{"AppendOnly", true}),
			 [](const testing::TestParamInfo<nounnamedcase> &i) { return i.param.name; });

TEST(SignalInTheCleanUp, WaitsUntilTheRemovalIsWhole)
{
	// A sprite rewritten in place goes by moving to a name of the run's own
	// and then being removed there. A signal that comes between the two is
	// held until the removal is done, and then ends the run: no file of the
	// run's is left under any name.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	dir.write("img.png", mixedbytes(300000, 14));
	dir.write("out.spr", "an older sprite");
	ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
	childoptions opts;
	opts.cwd = dir.path();
	opts.fsizelimit = 100000; // the write fails, and the clean-up starts
	tempdir logs;
	outcome r = runchild(strace,
			     traced(logs / "trace", {"-e", "inject=renameat2:signal=SIGTERM:when=1"},
				    {tool, "3", "5", "img.png", "out.spr"}),
			     opts);
	if (r.signal != SIGTERM && r.err.find("tilewright") == std::string::npos)
		GTEST_SKIP() << "strace cannot trace here: " << r.err;
	// strace's own signal says si_code=SI_KERNEL, and comes right after the
	// rename aside.
	const std::string trace = readfile(logs / "trace");
	size_t rename = trace.find("\nrenameat2("), signal = trace.find("--- SIGTERM {si_signo=SIGTERM, si_code=SI_KERNEL}");
	ASSERT_NE(rename, std::string::npos) << trace;
	EXPECT_NE(signal, std::string::npos) << "no signal was injected: " << trace;
	EXPECT_LT(rename, signal);

	EXPECT_EQ(r.signal, SIGTERM);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress + "tilewright: cannot write 'out.spr': File too large\n");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "other.spr"}));
	EXPECT_EQ(dir.read("other.spr"), "");
}

// Runs args in a mount namespace of its own with an empty tmpfs over /proc,
// as in a chroot or a minimal container; status 99 where that cannot be made.
outcome withoutproc(const childoptions &opts, std::vector<std::string> args)
{
	args.insert(args.begin(), {"-m", "--propagation", "private", "/bin/sh", "-c",
				   "mount -t tmpfs none /proc || exit 99\nexec \"$@\"", "sh"});
	return runchild(unshare, args, opts);
}

// Why the tool cannot be run without /proc here, or "".
std::string cannotrunwithoutproc()
{
	if (std::string why = cannotmakemountnamespace(); !why.empty())
		return why;
	outcome usage = withoutproc({}, {tool});
	if (usage.status == 99)
		return "cannot mount in a namespace of the run's own: " + usage.err;
	if (usage.err.find("==") != std::string::npos) // "==PID==WARNING: ..."
		return "the tool's sanitizer runtime needs /proc: " + usage.err;
	return "";
}

struct noproccase {
	const char *name;
	bool oldsprite;
};

void PrintTo(const noproccase &c, std::ostream *os) { *os << c.name; }

class NoProc : public testing::TestWithParam<noproccase> {};

TEST_P(NoProc, TheSpriteIsNamedFromTheStartWhereAnUnnamedOneCouldNeverBeLinked)
{
	// Without /proc (a chroot, a minimal container: here a mount namespace
	// of the run's own with an empty tmpfs over /proc), an unnamed file is
	// linked only through AT_EMPTY_PATH, which kernels before Linux 6.10
	// refuse, with ENOENT, to a run without CAP_DAC_READ_SEARCH: strace
	// refuses it so here. The sprite is written at a hidden name instead,
	// and renamed into place; no link is ever tried.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const noproccase &c = GetParam();
	tempdir dir, logs;
	ASSERT_EQ(mkdir((dir / "f").c_str(), 0755), 0);
	dir.write("img.png", "abc");
	if (c.oldsprite)
		dir.write("f/out.spr", "an older sprite");
	childoptions opts;
	opts.cwd = dir.path();
	if (std::string why = cannotrunwithoutproc(); !why.empty())
		GTEST_SKIP() << why;
	std::vector<std::string> args = traced(logs / "trace", {"-e", "inject=linkat:error=ENOENT"},
					       {tool, "3", "5", "img.png", "f/out.spr"});
	args.insert(args.begin(), strace);
	outcome r = withoutproc(opts, args);
	const std::string trace = readfile(logs / "trace");

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(dir.read("f/out.spr"), sprite(3, 5, "abc"));
	EXPECT_EQ(dir.read("img.png"), "abc");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"f/", "f/out.spr", "img.png"}));
	EXPECT_EQ(trace.find("\nlinkat("), std::string::npos) << trace;
	// A new sprite's rename never replaces a file put at its name meanwhile.
	EXPECT_NE(trace.find(c.oldsprite ? "\nrenameat(" : "RENAME_NOREPLACE) = 0"), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(Sprites, NoProc,
			 testing::Values(noproccase{"New", false}, noproccase{"Replacing", true}),
			 [](const testing::TestParamInfo<noproccase> &i) { return i.param.name; });

class NoProcDescriptors : public testing::TestWithParam<int> {};

TEST_P(NoProcDescriptors, TheBatchStillTakesTheOnesItWasGiven)
{
	// Without /proc the batch asks poll(2) which descriptors it was started
	// with, and poll takes no more of them than the limit on open files
	// allows: under a limit of GetParam(), descriptor 5, handed over, is
	// still the caller's.
	if (std::string why = cannotrunwithoutproc(); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	dir.write("img.png", "abc");
	int five = open((dir / "five").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	ASSERT_GE(five, 0);
	childoptions opts;
	opts.cwd = dir.path();
	opts.stdin_data = "3 5 img.png /dev/fd/5\n";
	opts.passed = {{five, 5}};

	outcome r = withoutproc(opts, {"/bin/sh", "-c", "ulimit -n \"$0\" && exec \"$@\"", std::to_string(GetParam()), batch,
				       "-f", "-"});
	close(five);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.read("five"), sprite(3, 5, "abc"));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"five", "img.png"}));
}

INSTANTIATE_TEST_SUITE_P(OpenFileLimits, NoProcDescriptors, testing::Values(4096, 512),
			 [](const testing::TestParamInfo<int> &i) { return "Limit" + std::to_string(i.param); });

struct refusedcase {
	const char *name;
	const char *folder; // where the sprites go: "" for the working folder
};

void PrintTo(const refusedcase &c, std::ostream *os) { *os << c.name; }

class UnnamedRefused : public testing::TestWithParam<refusedcase> {};

TEST_P(UnnamedRefused, IsAskedOncePerFolder)
{
	// A batch writes three new sprites in one folder, whose file system, as
	// NFS, refuses the first unnamed file: the other two are named from the
	// start, with no unnamed file asked for again.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const refusedcase &c = GetParam();
	const std::string f = c.folder;
	tempdir dir, logs;
	if (!f.empty()) {
		ASSERT_EQ(mkdir((dir / "f").c_str(), 0755), 0);
	}
	dir.write("img.png", "abc");
	dir.write("sheets.list", "3 5 img.png " + f + "a.spr\n3 5 img.png " + f + "b.spr\n3 5 img.png " + f + "c.spr\n");
	childoptions opts;
	opts.cwd = dir.path();
	const std::vector<std::string> args = {"-j1", "-f", "sheets.list"};
	size_t nth = unnamedopen(args, opts, logs / "trace", batch);
	ASSERT_GT(nth, 0u) << "no unnamed file here";
	for (const char *name : {"a.spr", "b.spr", "c.spr"})
		ASSERT_EQ(unlink((dir / (f + name)).c_str()), 0);

	std::vector<std::string> command = {batch};
	command.insert(command.end(), args.begin(), args.end());
	outcome r = runchild(
		strace, traced(logs / "trace", {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(nth)}, command),
		opts);
	const std::string trace = readfile(logs / "trace");

	EXPECT_TRUE(injected(trace, "openat", "EOPNOTSUPP")) << trace;
	EXPECT_EQ(count(trace, "O_TMPFILE"), 1u) << trace;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	std::vector<std::string> files = {"img.png", "sheets.list"};
	for (const char *name : {"a.spr", "b.spr", "c.spr"}) {
		EXPECT_EQ(dir.read(f + name), sprite(3, 5, "abc")) << name;
		files.push_back(f + name);
	}
	if (!f.empty())
		files.push_back("f/");
	EXPECT_EQ(dir.list(), sorted(files));
}

INSTANTIATE_TEST_SUITE_P(Folders, UnnamedRefused,
			 testing::Values(refusedcase{"AFolder", "f/"}, refusedcase{"TheWorkingFolder", ""}),
			 [](const testing::TestParamInfo<refusedcase> &i) { return i.param.name; });

struct keycase {
	const char *name;
	const char *error; // what getrandom() fails with
	bool piped;        // the list through a pipe; otherwise a file
};

void PrintTo(const keycase &c, std::ostream *os) { *os << c.name; }

class WithoutRandomBytes : public testing::TestWithParam<keycase> {};

TEST_P(WithoutRandomBytes, TheBatchStillTellsItsOutputsApart)
{
	// getrandom() fails early in a boot (EAGAIN, the pool not ready yet) and
	// before Linux 3.17 (ENOSYS): the sets of outputs hash under a key of
	// their own making, and still refuse the entry of a sprite written
	// twice and no other, the two names of one unkeyed hash included.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const keycase &c = GetParam();
	tempdir dir, logs;
	dir.write("0matkwtjglq5c", "first");
	dir.write("esed11nmjvexg", "second");
	const std::string list = "0matkwtjglq5c\nesed11nmjvexg\n0matkwtjglq5c\n";
	childoptions opts;
	opts.cwd = dir.path();
	std::vector<std::string> files = {"0matkwtjglq5c", "esed11nmjvexg", "esed11nmjvexg.spr"};
	std::string refused;
	if (c.piped) {
		opts.stdin_data = list;
		files.push_back("0matkwtjglq5c.spr"); // the first entry's
		refused = "tilewright-batch: '-' line 3: its sprite '0matkwtjglq5c.spr' is line 1's too\n";
	} else {
		dir.write("sheets.list", list);
		files.push_back("sheets.list");
		refused = "tilewright-batch: 'sheets.list' lines 1 and 3 both write '0matkwtjglq5c.spr'; none of them is written\n";
	}

	outcome r = runchild(strace,
			     traced(logs / "trace", {"-e", "trace=getrandom", "-e", std::string("inject=getrandom:error=") + c.error},
				    {batch, "-j1", "-s", "1x1", "-f", c.piped ? "-" : "sheets.list"}),
			     opts);
	const std::string trace = readfile(logs / "trace");

	EXPECT_TRUE(injected(trace, "getrandom", c.error)) << trace;
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, refused);
	EXPECT_TRUE(dir.read("0matkwtjglq5c.spr") == (c.piped ? std::optional(sprite(1, 1, "first")) : std::nullopt));
	EXPECT_TRUE(dir.read("esed11nmjvexg.spr") == sprite(1, 1, "second"));
	EXPECT_EQ(dir.list(), sorted(files));
}

INSTANTIATE_TEST_SUITE_P(Kernels, WithoutRandomBytes,
			 testing::Values(keycase{"NotReadyAtBootThroughAPipe", "EAGAIN", true},
					 keycase{"TooOldWithAFile", "ENOSYS", false}),
			 [](const testing::TestParamInfo<keycase> &i) { return i.param.name; });

TEST(ListReadFails, OnAThreadItIsSaidAsItIsAndTheRunFails)
{
	// A list that is a file is read by the threads, each a stretch of its
	// blocks at a time once the look ahead is over: strace fails each
	// thread's Nth read of it with EIO, N growing run by run until the read
	// that fails is a worker's own, which it says (which of a worker's
	// reads are the look ahead's, read again quietly where one fails,
	// depends on when it woke). The failure is said as it is, never taken
	// for a list that changed while it was read, and every sprite written is
	// whole.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir, logs;
	dir.write("a.png", "abc");
	std::string list;
	for (int i = 0; i < 6000; ++i)
		list += "1 1 a.png o" + std::to_string(i) + ".spr\n";
	dir.write("sheets.list", list);
	childoptions opts;
	opts.cwd = dir.path();
	const std::string said = "tilewright-batch: cannot read 'sheets.list': Input/output error";
	bool reached = false;
	for (int when = 3; when <= 200 && !reached; when += 9) {
		SCOPED_TRACE("each thread's read " + std::to_string(when));
		for (const std::string &f : dir.list())
			if (f[0] == 'o')
				unlink((dir / f).c_str());
		outcome r = runchild(strace,
				     traced(logs / "trace",
					    {"-f", "-e", "trace=pread64,write", "-e",
					     "inject=pread64:error=EIO:when=" + std::to_string(when)},
					    {batch, "-j4", "-f", "sheets.list"}),
				     opts);
		// Whether a thread other than the main one, whose is the trace's
		// first line, said the failure.
		std::istringstream lines(readfile(logs / "trace"));
		std::string line, main;
		while (std::getline(lines, line)) {
			std::string tid = line.substr(0, line.find(' '));
			if (main.empty())
				main = tid;
			reached = reached || (tid != main && line.find("write(2, \"tilewright-batch: cannot read") != std::string::npos);
		}
		std::istringstream err(r.err);
		int messages = 0;
		while (std::getline(err, line)) {
			EXPECT_EQ(line, said);
			++messages;
		}
		EXPECT_EQ(r.status, messages > 0 ? 2 : 0) << r.err;
		EXPECT_EQ(r.out, "");
		for (const std::string &f : dir.list()) {
			if (f != "a.png" && f != "sheets.list") {
				EXPECT_TRUE(f[0] == 'o' && dir.read(f) == sprite(1, 1, "abc")) << f;
			}
		}
	}
	EXPECT_TRUE(reached) << "in no run did a worker's own read of the list fail";
}

struct namedplantcase {
	const char *name;
	bool fifo;           // a FIFO is planted; otherwise a file of the run's own
	mode_t mode;         // of the planted file
	const char *refused; // the reason the run gives, or nullptr where the sprite replaces the file
};

void PrintTo(const namedplantcase &c, std::ostream *os) { *os << c.name; }

class PlantedWhileNamed : public testing::TestWithParam<namedplantcase> {};

TEST_P(PlantedWhileNamed, IsTakenAsAnOldSpriteWouldBe)
{
	// Where the file system makes no unnamed files, as NFS, a new sprite is
	// written at a hidden name, and a file put at its name meanwhile is
	// not renamed over blindly: it is taken as the old sprite it would have
	// been, its mode kept where it is replaced, and left alone where a
	// rename would lose it.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const namedplantcase &c = GetParam();
	tempdir dir, logs;
	ASSERT_EQ(mkdir((dir / "f").c_str(), 0755), 0);
	dir.write("img.png", "abc");
	childoptions opts;
	opts.cwd = dir.path();
	opts.umask = 022;
	size_t nth = unnamedopen({"1", "1", "img.png", "f/out.spr"}, opts, logs / "trace");
	ASSERT_GT(nth, 0u) << "no unnamed file here";
	ASSERT_EQ(unlink((dir / "f/out.spr").c_str()), 0);
	ASSERT_EQ(unlink((dir / "img.png").c_str()), 0);
	ASSERT_EQ(mkfifo((dir / "held.fifo").c_str(), 0600), 0);
	int writer = open((dir / "held.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	child ch(strace,
		 traced(logs / "trace", {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(nth)},
			{tool, "1", "1", "held.fifo", "f/out.spr"}),
		 opts);
	bool named = eventually([&] { return !pendingsprite(dir / "f", "out.spr").empty(); });
	const std::string spr = dir / "f/out.spr";
	if (named && c.fifo) {
		EXPECT_EQ(mkfifo(spr.c_str(), c.mode), 0);
	} else if (named) {
		dir.write("f/out.spr", "planted");
		EXPECT_EQ(chmod(spr.c_str(), c.mode), 0);
	}
	close(writer); // the image ends, empty
	outcome r = ch.finish();
	ASSERT_TRUE(named) << "the run made no new file: " << r.err;
	const std::string trace = readfile(logs / "trace");

	EXPECT_TRUE(injected(trace, "openat", "EOPNOTSUPP")) << trace;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"f/", "f/out.spr", "held.fifo"}));
	struct stat st {};
	EXPECT_EQ(lstat(spr.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode, (c.fifo ? S_IFIFO : S_IFREG) | c.mode);
	if (c.refused != nullptr) {
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, progress + "tilewright: cannot write 'f/out.spr': " + c.refused + "\n");
	} else {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, progress);
		EXPECT_EQ(dir.read("f/out.spr"), sprite(1, 1, ""));
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedWhileNamed,
			 testing::Values(namedplantcase{"TheRunsOwnPrivateFileStaysPrivate", false, 0600, nullptr},
					 namedplantcase{"AFifoIsLeftAlone", true, 0644, "File exists"}),
			 [](const testing::TestParamInfo<namedplantcase> &i) { return i.param.name; });

// The thread of ch's other than its main one that waits on a pipe, as a
// worker reading a FIFO image does; -1 for none.
pid_t pipereader(const child &ch)
{
	pid_t worker = -1;
	const std::string tasks = "/proc/" + std::to_string(ch.pid()) + "/task";
	DIR *d = opendir(tasks.c_str());
	for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
		if (std::string t = e->d_name; t[0] != '.' && t != std::to_string(ch.pid()) &&
		    readifthere(tasks + "/" + t + "/wchan").find("pipe") != std::string::npos)
			worker = std::atoi(t.c_str());
	if (d != nullptr)
		closedir(d);
	return worker;
}

TEST(SignalWhileAWriteHangs, StillRemovesTheSprite)
{
	// A batch's worker thread rewrites a sprite in place on a file system
	// that stopped answering: strace holds its first write back for good,
	// as a hard NFS mount whose server is gone would. A SIGTERM still
	// removes the sprite, once the handler has waited a while for the
	// write: its name goes, and its other link shows nothing. (strace 6.1
	// loses track of a held thread whose process then ends, and stays: the
	// test ends both itself once the removal is seen or given up on.)
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir, logs;
	dir.write("out.spr", "an older sprite");
	ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
	ASSERT_EQ(mkfifo((dir / "held.fifo").c_str(), 0600), 0);
	int writer = open((dir / "held.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	dir.write("sheets.list", "1 1 held.fifo out.spr\n");
	childoptions opts;
	opts.cwd = dir.path();
	child ch(strace,
		 traced(logs / "trace", {"-f", "-e", "trace=write", "-e", "inject=write:delay_enter=3600000000"},
			{batch, "-j2", "-f", "sheets.list"}),
		 opts);
	// Emptied, and its first write held: the thread is in its write.
	pid_t run = -1;
	bool held = eventually([&] {
		if (sizeat(dir / "out.spr") != 0)
			return false;
		for (pid_t p : descendants())
			if (p != ch.pid() && threadheldin(p, SYS_write))
				run = p;
		return run > 0;
	});
	// Removed: the sprite is moved to a hidden name of the run's own, and
	// unlinked there, before the run is killed.
	bool removed = held && kill(run, SIGTERM) == 0 && eventually([&] {
		return sizeat(dir / "out.spr") < 0 && unfinishedfiles(dir.path()).empty();
	});
	if (run > 0)
		kill(run, SIGKILL);
	kill(ch.pid(), SIGKILL);
	outcome r = ch.finish();
	close(writer);
	ASSERT_TRUE(held) << "the run's write was never held: " << readfile(logs / "trace");

	EXPECT_TRUE(removed) << "the handler waited for the write for ever";
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err.find("tilewright"), std::string::npos) << r.err;
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"held.fifo", "other.spr", "sheets.list"}));
	EXPECT_EQ(dir.read("other.spr"), "");
}

TEST(SignalWhileACloseHangs, StillRemovesTheNamedNewFile)
{
	// Without /proc, a batch's worker writes a new sprite at a hidden name,
	// and its close, which on NFS writes the file back, waits for good on a
	// server that stopped answering: strace, attached to the worker, holds
	// it back. A SIGTERM still removes the hidden file, which the close
	// does not keep the handler from. (strace stays, as above: the test
	// ends both itself.)
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	if (std::string why = cannotrunwithoutproc(); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir, logs;
	ASSERT_EQ(mkfifo((dir / "held.fifo").c_str(), 0600), 0);
	int writer = open((dir / "held.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	dir.write("sheets.list", "1 1 held.fifo out.spr\n");
	childoptions opts;
	opts.cwd = dir.path();
	child ch(unshare, {"-m", "--propagation", "private", "/bin/sh", "-c",
			   "mount -t tmpfs none /proc || exit 99\nexec \"$@\"", "sh", batch, "-j2", "-f", "sheets.list"},
		 opts); // as withoutproc(), but a child the test holds
	// The worker that reads the image, once its hidden file is there.
	pid_t worker = -1;
	bool named = eventually(
		[&] { return !pendingsprite(dir.path(), "out.spr").empty() && (worker = pipereader(ch)) > 0; });
	if (!named) {
		close(writer);
		kill(ch.pid(), SIGKILL);
		FAIL() << "the run made no hidden file: " << ch.finish().err;
	}
	// Attached once strace shows the read the worker waits in: the tracer
	// is then stopping it at each call. (The tracer is named in /proc a
	// moment before that, while the worker still runs untraced.)
	child tracer(strace, {"-qq", "-o", logs / "trace", "-e", "trace=close,read", "-e",
			      "inject=close:delay_enter=3600000000:when=1", "-p", std::to_string(worker)});
	bool attached = eventually([&] { return readifthere(logs / "trace").find("read(") != std::string::npos; });
	close(writer); // the image ends, empty, and the worker closes its sprite
	bool held = attached && eventually([&] { return heldin(worker, SYS_close); });
	bool removed = held && kill(ch.pid(), SIGTERM) == 0 &&
		       eventually([&] { return pendingsprite(dir.path(), "out.spr").empty(); });
	kill(tracer.pid(), SIGKILL);
	kill(ch.pid(), SIGKILL);
	tracer.finish();
	outcome r = ch.finish();
	ASSERT_TRUE(held) << "the worker's close was never held: " << readfile(logs / "trace");

	EXPECT_TRUE(removed) << "the handler waited for the close for ever";
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"held.fifo", "sheets.list"}));
}

// The worker of a batch at -j2 that rewrites out.spr, hard-linked as
// other.spr, in place from held.fifo, once it has emptied the sprite and
// waits on the image; -1 where none came to that. ch runs the batch in dir.
pid_t inplaceworker(const tempdir &dir, const child &ch)
{
	pid_t worker = -1;
	eventually([&] { return sizeat(dir / "out.spr") <= static_cast<off_t>(24) && (worker = pipereader(ch)) > 0; });
	return worker;
}

// Whether the run's main thread has ended, which a thread that a tracer
// holds keeps from being reaped.
bool runended(const child &ch)
{
	char state = procstate(ch.pid());
	return state == 'Z' || state == '?';
}

void inplacefixture(const tempdir &dir, int &writer)
{
	dir.write("out.spr", "an older sprite");
	ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
	ASSERT_EQ(mkfifo((dir / "held.fifo").c_str(), 0600), 0);
	writer = open((dir / "held.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	dir.write("sheets.list", "1 1 held.fifo out.spr\n");
}

TEST(SignalWhileACloseHangs, StillRemovesTheSpriteRewrittenInPlace)
{
	// A sprite rewritten in place, whose close, which on NFS or FUSE writes
	// it back, waits for good on a server that stopped answering: strace,
	// attached to the worker, holds it back. The handler, which once waited
	// for that close without end, ends the run by the signal all the same,
	// with the sprite's name gone and its other link emptied.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir, logs;
	int writer = -1;
	inplacefixture(dir, writer);
	childoptions opts;
	opts.cwd = dir.path();
	child ch(batch, {"-j2", "-f", "sheets.list"}, opts);
	pid_t worker = inplaceworker(dir, ch);
	if (worker < 0) {
		close(writer);
		kill(ch.pid(), SIGKILL);
		FAIL() << "the worker never emptied the sprite: " << ch.finish().err;
	}
	child tracer(strace, {"-qq", "-o", logs / "trace", "-e", "trace=close,read", "-e",
			      "inject=close:delay_enter=3600000000:when=1", "-p", std::to_string(worker)});
	bool attached = eventually([&] { return readifthere(logs / "trace").find("read(") != std::string::npos; });
	ASSERT_EQ(write(writer, "x", 1), 1);
	close(writer); // the image ends, and the worker closes its sprite
	bool held = attached && eventually([&] { return heldin(worker, SYS_close); });
	bool ended = held && kill(ch.pid(), SIGTERM) == 0 && eventually([&] { return runended(ch); });
	// strace 6.1 keeps a thread it holds, and with it the process, until
	// strace itself goes.
	kill(tracer.pid(), SIGKILL);
	tracer.finish();
	kill(ch.pid(), SIGKILL);
	outcome r = ch.finish();
	ASSERT_TRUE(held) << "the worker's close was never held: " << readfile(logs / "trace");

	EXPECT_TRUE(ended) << "the handler waited for the close for ever";
	EXPECT_EQ(r.signal, SIGTERM);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"held.fifo", "other.spr", "sheets.list"}));
	EXPECT_EQ(dir.read("other.spr"), "");
}

struct hungcleanup {
	const char *name;
	const char *call; // the clean-up's call that the file system never answers
	long sysno;
	std::vector<std::string> left; // what the folder then holds
	std::string other;              // and what the other link shows
};

void PrintTo(const hungcleanup &c, std::ostream *os) { *os << c.name; }

class SignalWhileTheCleanUpHangs : public testing::TestWithParam<hungcleanup> {};

TEST_P(SignalWhileTheCleanUpHangs, StillEndsTheRunByTheSignalAndNeverEmptiesAShownName)
{
	// The handler's own clean-up meets a file system that stopped
	// answering: strace, following the run, holds back the clean-up's
	// rename of the in-place sprite away from its name, or its truncate
	// after that. The run still ends by the signal, the clean-up given up
	// on; and the sprite is never emptied while its name still shows it:
	// a held rename leaves the sprite as the signal found it, a held
	// truncate finds its name gone already.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const hungcleanup &c = GetParam();
	tempdir dir, logs;
	int writer = -1;
	inplacefixture(dir, writer);
	childoptions opts;
	opts.cwd = dir.path();
	child ch(batch, {"-j2", "-f", "sheets.list"}, opts);
	// The header is written, before the image's first byte comes.
	pid_t worker = inplaceworker(dir, ch);
	bool written = worker > 0 && eventually([&] { return sizeat(dir / "out.spr") == 24; });
	if (!written) {
		close(writer);
		kill(ch.pid(), SIGKILL);
		FAIL() << "the worker never wrote the header: " << ch.finish().err;
	}
	// Every thread of the run and every process it starts, the clean-up's
	// included; the worker has emptied the sprite already.
	child tracer(strace, {"-qq", "-f", "-o", logs / "trace", "-e", std::string("trace=read,") + c.call, "-e",
			      std::string("inject=") + c.call + ":delay_enter=3600000000:when=1", "-p",
			      std::to_string(ch.pid())});
	bool attached = eventually([&] { return readifthere(logs / "trace").find("read(") != std::string::npos; });
	bool held = attached && kill(ch.pid(), SIGTERM) == 0 && eventually([&] {
		for (pid_t p : descendants())
			if (p != tracer.pid() && heldin(p, c.sysno))
				return true;
		return false;
	});
	bool ended = held && eventually([&] { return runended(ch); });
	kill(tracer.pid(), SIGKILL);
	tracer.finish();
	kill(ch.pid(), SIGKILL);
	outcome r = ch.finish();
	close(writer);
	ASSERT_TRUE(held) << "the clean-up's " << c.call << " was never held: " << readfile(logs / "trace");

	EXPECT_TRUE(ended) << "the handler waited for its clean-up for ever";
	EXPECT_EQ(r.signal, SIGTERM);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.list(), c.left);
	EXPECT_EQ(dir.read("other.spr"), c.other);
}

INSTANTIATE_TEST_SUITE_P(
	Calls, SignalWhileTheCleanUpHangs,
	testing::Values(hungcleanup{"RenameAway", "renameat2", SYS_renameat2,
				    {"held.fifo", "other.spr", "out.spr", "sheets.list"}, sprite(1, 1, "")},
			hungcleanup{"Truncate", "ftruncate", SYS_ftruncate, {"held.fifo", "other.spr", "sheets.list"},
				    sprite(1, 1, "")}),
	[](const testing::TestParamInfo<hungcleanup> &i) { return i.param.name; });

} // namespace
