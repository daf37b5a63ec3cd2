// Helpers for the end-to-end tests: running the built binary as a child
// process, and a temporary folder for the files it touches.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <vector>

// What a run that has both files open prints on standard error.
inline const std::string progress = "Writing header : MORVANE_SPRITE\n";

struct outcome {
	int status = -1; // exit status, or -1 when a signal ended the child
	int signal = 0;  // the signal that ended the child, or 0
	bool timedout = false; // the child outlived childoptions::timeout and was killed
	std::string out, err;
};

struct childoptions {
	std::optional<std::string> stdin_data; // fed through a pipe; otherwise /dev/null
	std::optional<rlim_t> fsizelimit;       // RLIMIT_FSIZE in bytes
	std::optional<rlim_t> datalimit;        // RLIMIT_DATA in bytes: the heap, and memory mapped to write
	std::vector<int> ignored;                // signals the child starts with ignored
	std::vector<int> closed;                 // descriptors among 0, 1 and 2 the child starts without
	bool brokenstderr = false;               // standard error a pipe that nobody reads
	std::string cwd;                         // run in this folder
	int cwdfd = -1;                          // or in the folder open on this descriptor
	std::optional<uid_t> uid;                // run as this user, in its own group of the same number
	std::optional<mode_t> umask;             // the child's umask; otherwise the test's
	int timeout = 0;                         // seconds; 0 waits for ever
	// Descriptors of the test's own, each given to the child under a number:
	// {the test's descriptor, the child's}. They take the place of standard
	// input and output too, where they name 0 or 1.
	std::vector<std::pair<int, int>> passed;
	// When set, standard output goes here in pieces instead of into outcome.out.
	std::function<void(const char *, size_t)> onout;
};

// A child process started with exactly these arguments (argv[0] is program
// itself), and no descriptor but the standard three and those passed. Its
// standard input is a pipe when stdin_data is set, and the test may feed it
// more before it collects the outcome.
class child {
public:
	child(const std::string &program, const std::vector<std::string> &args, const childoptions &opts = {});
	~child();
	child(const child &) = delete;
	child &operator=(const child &) = delete;

	pid_t pid() const { return pid_; }
	// Writes bytes to the child's standard input, waiting until all are in
	// the pipe.
	void feed(const std::string &bytes);
	// Sends what stdin_data holds, closes standard input, collects both output
	// streams to their end, and reaps the child.
	outcome finish();

private:
	childoptions opts_;
	pid_t pid_ = -1;
	int in_ = -1, out_ = -1, err_ = -1;
};

// Runs program to its end; the same as child(...).finish().
outcome runchild(const std::string &program, const std::vector<std::string> &args, const childoptions &opts = {});

// A fresh folder under $TMPDIR (or /tmp, or under base when given), removed
// with all it holds.
class tempdir {
public:
	explicit tempdir(const char *base = nullptr);
	~tempdir();
	tempdir(const tempdir &) = delete;
	tempdir &operator=(const tempdir &) = delete;

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

	void write(const std::string &name, const std::string &bytes) const;
	std::optional<std::string> read(const std::string &name) const;
	// The names in the folder and below it, sorted; folders end in '/'.
	std::vector<std::string> list() const;

private:
	std::string path_;
};

// Removes name, in the folder open on parent (AT_FDCWD: a path), and
// everything below it, one folder at a time, so that no path to it need fit
// in PATH_MAX.
void removetree(int parent, const char *name);

// The file in which a run writes the sprite for name, in folder dir, until
// it puts it in place: the hidden ".NAME.tilewright-XXXXXXXX", or, where the
// file system makes unnamed files, one of those that a process the test
// started (or one of theirs) holds open in dir, as "/proc/PID/fd/N". An
// unnamed file has no name to say which sprite it is for: any of dir's
// stands for each, the largest first, so a test that holds several sprites
// of one folder part-way counts them with unnamedfiles(). Empty when there
// is none.
std::string pendingsprite(const std::string &dir, const std::string &name);
// The unnamed files (O_TMPFILE) in folder dir that the test's own child
// processes, and theirs, hold open, as "/proc/PID/fd/N".
std::vector<std::string> unnamedfiles(const std::string &dir);
// Every file in folder dir that is a sprite still being written: the hidden
// named ones and the unnamed ones, as pendingsprite() names them.
std::vector<std::string> unfinishedfiles(const std::string &dir);
// The processes the test started, and those they started, and so on.
std::vector<pid_t> descendants();
// Whether name, a file name without its folder, is such a file.
bool ispending(const std::string &name);

// Size of the file at path, following links, or -1 when there is none; an
// empty path names none.
off_t sizeat(const std::string &path);
// How much of a sprite for name, in folder dir, is written so far: the size
// of the hidden file that is to replace it, or of name itself, rewritten in
// place.
off_t writtenat(const tempdir &dir, const std::string &name);

// Waits until done() holds, for at most 30 seconds; false if it never did.
// The limit only keeps a broken run from hanging the suite.
bool eventually(const std::function<bool()> &done);

std::vector<std::string> sorted(std::vector<std::string> v);

// A file's modification time, and comparisons of two.
struct timespec mtime(const std::string &path);
bool same(const timespec &a, const timespec &b);
// A file as a build sees it: which file it is and when it was written, so
// that a test can tell whether a build wrote it again. A file that is not
// there has inode 0.
struct fileidentity {
	ino_t inode = 0;
	timespec time = {};
};
fileidentity identify(const std::string &path);
bool operator==(const fileidentity &a, const fileidentity &b);
bool newer(const timespec &a, const timespec &b);
// Sets path's modification time to now, as touch(1) does, once now is past
// the times of the files in than; fails the test if it never gets there.
// File times come from a coarse clock, so an input changed in the same tick
// as an output was written would look no newer to any build tool.
void touchnewer(const std::string &path, const std::vector<std::string> &than);

// "/dev/shm" when it is a writable folder with room for bytes more, so that
// large test files skip the disk; otherwise nullptr, for $TMPDIR.
const char *inmemory(unsigned long long bytes);

// How many times what occurs in s.
size_t count(const std::string &s, const std::string &what);
// s with every from replaced by to.
std::string replaceall(const std::string &s, const std::string &from, const std::string &to);

std::string readfile(const std::string &path);
// What path holds; empty where it is not there: a file of a process or
// thread under /proc that has ended meanwhile, or a log not begun yet.
std::string readifthere(const std::string &path);
void writefile(const std::string &path, const std::string &bytes);

// The sprite that an image with these frame sizes and bytes must give,
// spelled out byte by byte.
std::string sprite(std::uint32_t width, std::uint32_t height, const std::string &payload);

// n bytes in which every byte value occurs, 0x00, 0x0A, 0x0D, 0x1A and 0xFF
// included, in an order that is not a simple count.
std::string mixedbytes(size_t n, unsigned seed = 1);

// The other user that tests run the tool as, and let race it.
constexpr uid_t nobody = 65534;

// Why program cannot be run as uid here, or "" when it can: the suite must
// run as root, and the switch must work. program run without arguments must
// exit with status 1, as the tool does with its usage line.
std::string cannotrunas(const std::string &program, uid_t uid);

// Why no mount namespace of the test's own, with private propagation, can
// be made here, or "": it needs root and unshare(1), and / must be a mount
// point, which in a chroot (sbuild's, pbuilder's) it is not. Tests that
// mount anything skip then, saying why, since a mount that propagated out
// would be the machine's.
std::string cannotmakemountnamespace();

// Why strace cannot hold or fail the tool's own system calls here, or "": it
// is not installed, or the tool runs under an emulator, whose own calls
// strace would see in place of the tool's.
std::string cannotinject();
// Whether task, a thread, is held by its tracer at the start of the system
// call numbered sysno, as strace's delay injection holds it.
bool heldin(pid_t task, long sysno);
// Whether one of pid's threads is so held.
bool threadheldin(pid_t pid, long sysno);

// The inode at path, not following a link; 0 when there is nothing.
ino_t inode(const std::string &path);

// Whether a file holds exactly want; if not, what it holds instead, in
// brief: a sprite is too long to print.
testing::AssertionResult holds(const std::optional<std::string> &got, const std::string &want);

// The state letter of /proc/PID/stat: 'S' sleeping, 'Z' exited and not yet
// reaped, and so on; '?' for a thread or process that has gone.
char procstate(pid_t pid);

// True while pid waits for an flock that another process holds.
bool waitsonlock(pid_t pid);

// A setting of the kernel's, /proc/sys/fs/NAME (protected_regular, say),
// held at value while this lives and then put back as it was. The settings
// are the whole machine's, so each is taken with an exclusive flock on its
// file first: tests that set one take turns, whichever suite they are in. A
// test that holds several takes them in the order of their names.
class fssetting {
public:
	fssetting(const std::string &name, const std::string &value);
	~fssetting();
	fssetting(const fssetting &) = delete;
	fssetting &operator=(const fssetting &) = delete;

	// Why it could not be set (not root, or a /proc that is read-only), or
	// "" when it is set; the test then skips.
	const std::string &why() const { return why_; }

private:
	std::string path_, old_, why_;
	int fd_ = -1;
};

// A signal by its name, for the tests that send one mid-run.
struct signalcase {
	const char *name;
	int sig;
};

inline void PrintTo(const signalcase &c, std::ostream *os) { *os << c.name; }

// Every signal that ends a run by default and can come from outside.
inline const std::vector<signalcase> handled = {
	{"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT},     {"SIGTERM", SIGTERM},
	{"SIGPIPE", SIGPIPE},     {"SIGXCPU", SIGXCPU}, {"SIGALRM", SIGALRM},     {"SIGUSR1", SIGUSR1},
	{"SIGUSR2", SIGUSR2},     {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGIO", SIGIO},
	{"SIGPWR", SIGPWR},       {"SIGSTKFLT", SIGSTKFLT}, {"SIGRTMIN", SIGRTMIN}, {"SIGRTMIN5", SIGRTMIN + 5},
	{"SIGRTMAX", SIGRTMAX}};

// Sets or clears the chattr flag (FS_*_FL) on the folder at path; false
// where the file system or the user cannot.
bool folderflag(const std::string &path, int flag, bool on);
