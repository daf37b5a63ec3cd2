/*
 * Runs programs as child processes under set descriptors, limits, signals and ids, and gives tests
 * the means to watch files, locks and processes while they run. A child's constructor forks and
 * execs, feed() can push input by hand, and finish() drains the pipes, reaps the process and
 * returns an outcome; runchild() does the whole in one call. The pid and the pipe ends are the
 * state those share, with -1 for what is already reaped or closed, so the destructor can clean up
 * at any stage. The /proc helpers build on one another: descendants() finds the processes,
 * unnamedfiles() their nameless files, and pendingsprite() and writtenat() follow a sprite being
 * written.
 */
#include "support.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <map>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads errno when called, so it must come straight after the call that failed.
[[noreturn]] void die(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

void setnonblocking(int fd)
{
	// F_SETFL replaces the whole set of status flags, so the present ones are read and kept.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

// Whatever allocates memory or opens a file is done before the fork, because the child of a
// threaded process may hold a lock that no thread is left to release. Failures after the fork show
// as exit statuses: 125 for the change of user, 126 for the change of folder, 127 for the exec.
child::child(const std::string &program, const std::vector<std::string> &args, const childoptions &opts) : opts_(opts)
{
	// The pointers borrow from program and args, which outlive the exec; execv() needs the null at
	// the end.
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	signal(SIGPIPE, SIG_IGN); // a child that stops reading its input must not end the test
	int in[2], out[2], err[2];
	// Close-on-exec removes the original pipe ends at the exec, while the dup2() copies on 0 to 2
	// stay. Otherwise the child would hold the write end of its own input and never see it end.
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		die("pipe");
	// With no reader left, a write to standard error raises SIGPIPE in the child, or fails with
	// EPIPE if the case has that signal ignored.
	if (opts.brokenstderr) {
		close(err[0]);
		err[0] = -1;
	}
	// Every path but the program's is opened before the fork, so that the
	// child names no file until its exec: under qemu-user, a thread of the
	// test that was in a path's lookup at the fork leaves the child's copy
	// of the emulator's lock for the QEMU_LD_PREFIX paths taken for ever.
	int null = opts.stdin_data ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
	// The child is given the descriptors the case passes, and none of the
	// test's own that the program running the test left open without
	// close-on-exec (ctest's log, as descriptor 3): the tool would take one
	// for the caller's, and a /dev/fd/3 of the case's would write into it.
	std::vector<int> kept = {STDERR_FILENO};
	for (auto [from, to] : opts.passed)
		kept.push_back(to);
	// Sorted, so that the gaps between neighbours are the descriptors to close after the fork.
	std::sort(kept.begin(), kept.end());
	// O_PATH is enough for fchdir() and needs no read permission on the folder.
	int cwd = opts.cwd.empty() ? -1 : open(opts.cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if ((!opts.stdin_data && null < 0) || (!opts.cwd.empty() && cwd < 0))
		die("open " + (null < 0 ? std::string("/dev/null") : opts.cwd));
	pid_ = fork();
	if (pid_ < 0)
		die("fork");
	if (pid_ == 0) {
		// Only async-signal-safe calls from here on: the test may have threads.
		dup2(opts.stdin_data ? in[0] : null, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		if (opts.umask)
			umask(*opts.umask);
		for (auto [from, to] : opts.passed)
			dup2(from, to);
		// Closing follows the copies, so a case can take away even a descriptor set up just above,
		// such as standard output.
		for (int fd : opts.closed)
			close(fd);
		if (opts.fsizelimit) {
			// Soft and hard limit are the same, so an unprivileged program cannot raise it again.
			struct rlimit rl = {*opts.fsizelimit, *opts.fsizelimit};
			setrlimit(RLIMIT_FSIZE, &rl);
		}
		if (opts.datalimit) {
			struct rlimit rl = {*opts.datalimit, *opts.datalimit};
			setrlimit(RLIMIT_DATA, &rl);
		}
		struct rlimit nocore = {0, 0}; // a run ended by SIGQUIT leaves no core file in the test's folder
		setrlimit(RLIMIT_CORE, &nocore);
		// Ignored signals stay ignored across an exec, so without this the child would inherit the
		// SIG_IGN set for SIGPIPE above. The case's own ignored signals must therefore be set
		// after it.
		for (int s = 1; s < NSIG; ++s)
			signal(s, SIG_DFL);
		for (int s : opts.ignored)
			signal(s, SIG_IGN);
		sigset_t none;
		sigemptyset(&none);
		// The mask of blocked signals also outlives the exec; a signal blocked in the test would
		// otherwise stay blocked in the child.
		sigprocmask(SIG_SETMASK, &none, nullptr);
		// Comes before the change of user, while the test's own rights still open the folder, and
		// before the loop below closes these descriptors. If both are given, cwdfd is entered last
		// and wins.
		if ((cwd >= 0 && fchdir(cwd) != 0) || (opts.cwdfd >= 0 && fchdir(opts.cwdfd) != 0))
			_exit(126);
		// Groups go first: once the user id is no longer root's, the process may not change them.
		if (opts.uid && (setgroups(0, nullptr) != 0 || setresgid(*opts.uid, *opts.uid, *opts.uid) != 0 ||
				 setresuid(*opts.uid, *opts.uid, *opts.uid) != 0))
			_exit(125);
		// Closes the gap after each kept descriptor. With 2 and 5 kept it closes 3 to 4, then 6 to
		// the highest number; with 2 and 3 the first gap would be 3 to 2, which is empty and
		// skipped.
		for (size_t i = 0; i < kept.size(); ++i) {
			unsigned first = static_cast<unsigned>(kept[i]) + 1,
				 last = i + 1 < kept.size() ? static_cast<unsigned>(kept[i + 1]) - 1 : ~0u;
			if (first <= last && close_range(first, last, 0) != 0) // before Linux 5.9, one at a time
				for (unsigned fd = first; fd <= last && fd < 65536; ++fd)
					close(static_cast<int>(fd));
		}
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	if (null >= 0)
		close(null);
	if (cwd >= 0)
		close(cwd);
	// The parent must drop the child's ends: while it held a write end itself, reading out_ or
	// err_ would never reach end of file.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	fcntl(out[0], F_SETPIPE_SZ, 1 << 20); // fewer wake-ups when a sprite comes this way
	out_ = out[0];
	err_ = err[0];
	in_ = in[1];
	// A blocking write of a large input could stall finish() while the child is itself stuck on a
	// full output pipe.
	setnonblocking(in_);
	if (!opts.stdin_data) {
		close(in_);
		in_ = -1;
	}
}

// A child that was never finished is killed and reaped, so it leaves neither a running process nor
// a zombie. After finish() pid_ is -1, so a pid the kernel has since given to another process is
// not hit.
child::~child()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	for (int fd : {in_, out_, err_})
		if (fd >= 0)
			close(fd);
}

// Returns once all bytes are in the pipe, waiting in poll() whenever it is full. It needs
// stdin_data to be set, as in_ is -1 otherwise, and it reads no output meanwhile. Its bytes come
// before those of stdin_data, which finish() sends.
void child::feed(const std::string &bytes)
{
	size_t sent = 0;
	while (sent < bytes.size()) {
		ssize_t w = write(in_, bytes.data() + sent, bytes.size() - sent);
		if (w > 0) {
			sent += static_cast<size_t>(w);
		} else if (errno == EAGAIN) {
			pollfd p = {in_, POLLOUT, 0};
			poll(&p, 1, -1);
		} else if (errno != EINTR) {
			die("feeding the child");
		}
	}
}

// One poll loop serves input and both outputs, so neither side can block for ever on a full pipe
// the other is not looking at. An output ends only when every process holding its write end has
// closed it, descendants of the child included.
outcome child::finish()
{
	outcome result;
	std::string pending = opts_.stdin_data.value_or("");
	size_t sent = 0;
	// With nothing more to send, closing now gives the child its end of input.
	if (in_ >= 0 && pending.empty()) {
		close(in_);
		in_ = -1;
	}
	// One deadline covers the whole run, not each wait, and the steady clock is not moved by
	// changes to the wall time.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts_.timeout);
	std::vector<char> buf(1 << 20);
	while (out_ >= 0 || err_ >= 0 || in_ >= 0) {
		pollfd p[3];
		nfds_t n = 0;
		if (out_ >= 0)
			p[n++] = {out_, POLLIN, 0};
		if (err_ >= 0)
			p[n++] = {err_, POLLIN, 0};
		if (in_ >= 0)
			p[n++] = {in_, POLLOUT, 0};
		int wait = -1;
		if (opts_.timeout > 0) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
			// A negative wait means no limit to poll(), so a deadline passed by 3 ms must become 0
			// and not -3.
			wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
		}
		int ready = poll(p, n, wait);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			die("poll");
		}
		if (ready == 0) { // past the deadline: the child hangs
			result.timedout = true;
			kill(pid_, SIGKILL);
			for (int *fd : {&in_, &out_, &err_})
				if (*fd >= 0) {
					close(*fd);
					*fd = -1;
				}
			break;
		}
		for (nfds_t i = 0; i < n; ++i) {
			if (p[i].revents == 0)
				continue;
			if (p[i].fd == in_) {
				// A write may take only part: if 65536 of 100000 bytes go in, sent becomes 65536
				// and the rest waits for the next round.
				ssize_t w = write(in_, pending.data() + sent, pending.size() - sent);
				if (w > 0)
					sent += static_cast<size_t>(w);
				// Counting the rest as sent closes the input and lets the loop go on collecting
				// what the child still prints.
				if (w < 0 && errno != EAGAIN) // the child stopped reading
					sent = pending.size();
				if (sent == pending.size()) {
					close(in_);
					in_ = -1;
				}
				continue;
			}
			// Also reached on a hang-up with no data, where read() returns 0 and so closes the
			// descriptor.
			ssize_t r = read(p[i].fd, buf.data(), buf.size());
			if (r < 0 && errno == EINTR)
				continue;
			// A reference to the member, so that setting it to -1 below takes the stream out of
			// the next poll.
			int &fd = p[i].fd == out_ ? out_ : err_;
			if (r <= 0) {
				close(fd);
				fd = -1;
			} else if (&fd == &out_ && opts_.onout) {
				opts_.onout(buf.data(), static_cast<size_t>(r));
			} else {
				(&fd == &out_ ? result.out : result.err).append(buf.data(), static_cast<size_t>(r));
			}
		}
	}
	int status;
	while (waitpid(pid_, &status, 0) < 0)
		if (errno != EINTR)
			die("waitpid");
	// Tells the destructor that there is nothing left to kill or wait for.
	pid_ = -1;
	if (WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	else
		result.signal = WTERMSIG(status);
#ifdef EMULATOR
	// qemu-user, which runs the tool in a cross build's tests, says on
	// standard error that a signal that dumps core ended its guest, whatever
	// the core limit: that line is the emulator's, not the child's.
	if (*EMULATOR && result.signal != 0) {
		std::string note = "qemu: uncaught target signal " + std::to_string(result.signal) + " (" +
				   strsignal(result.signal) + ") - core dumped\n";
		// Taken off the very end only, so that what the child wrote before it stays.
		if (result.err.ends_with(note))
			result.err.erase(result.err.size() - note.size());
	}
#endif
	return result;
}

// The child is a temporary: if finish() throws, its destructor still kills the process.
outcome runchild(const std::string &program, const std::vector<std::string> &args, const childoptions &opts)
{
	return child(program, args, opts).finish();
}

// A null base falls back to TMPDIR, and an unset or empty one to /tmp, so the result of inmemory()
// can be passed as it is. mkdtemp() fills in the X's in place, which is why it gets the string's
// own buffer.
tempdir::tempdir(const char *base)
{
	if (!base)
		base = getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tilewright-test.XXXXXX";
	if (!mkdtemp(tmpl.data()))
		die("mkdtemp");
	path_ = tmpl;
}

// Works relative to the parent's descriptor, so the length of the full path does not matter. What
// cannot be opened as a folder, a symbolic link included, is unlinked itself and not followed.
// Errors are passed over.
void removetree(int parent, const char *name)
{
	int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		unlinkat(parent, name, 0);
		return;
	}
	// closedir() closes the descriptor it was given, and fd is still needed for the entries below,
	// hence the dup().
	if (DIR *d = fdopendir(dup(fd))) {
		while (dirent *e = readdir(d))
			if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
				removetree(fd, e->d_name);
		closedir(d);
	}
	close(fd);
	unlinkat(parent, name, AT_REMOVEDIR);
}

tempdir::~tempdir()
{
	// Folders a test made read-only, or took the owner's bits of, are
	// opened again by root; a tree deeper than PATH_MAX goes by descriptors.
	removetree(AT_FDCWD, path_.c_str());
}

void tempdir::write(const std::string &name, const std::string &bytes) const { writefile(*this / name, bytes); }

// Only a name that lstat() cannot find gives nullopt; an empty file gives an empty string, and a
// dangling link makes readfile() throw.
std::optional<std::string> tempdir::read(const std::string &name) const
{
	struct stat st;
	if (lstat((*this / name).c_str(), &st) != 0)
		return std::nullopt;
	return readfile(*this / name);
}

// Returns sorted names relative to the folder, with a slash after each folder: a file b in a gives
// "a/" and "a/b". Symbolic links are listed but not entered.
std::vector<std::string> tempdir::list() const
{
	// By descriptors, one folder at a time: a tree may be deeper than a path
	// can be long.
	std::vector<std::string> names;
	std::function<void(int, const std::string &)> walk = [&](int dir, const std::string &rel) {
		DIR *d = fdopendir(dup(dir));
		if (!d)
			die("opendir " + rel);
		while (dirent *e = readdir(d)) {
			std::string name = e->d_name;
			if (name == "." || name == "..")
				continue;
			struct stat st;
			std::string relname = rel + name;
			if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
				die("lstat");
			if (S_ISDIR(st.st_mode)) {
				names.push_back(relname + "/");
				int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				if (sub < 0)
					die("open " + relname);
				walk(sub, relname + "/");
				close(sub);
			}
			else {
				names.push_back(relname);
			}
		}
		closedir(d);
	};
	int top = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (top < 0)
		die("open " + path_);
	walk(top, "");
	close(top);
	std::sort(names.begin(), names.end());
	return names;
}

// Overlapping matches count, since each search starts one byte after the last hit: "aa" is found
// twice in "aaa".
size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		++n;
	return n;
}

// Goes left to right without overlap and does not search the replacement again: "aaa" with "aa" to
// "b" gives "ba". from must not be empty, or the search would never advance.
std::string replaceall(const std::string &s, const std::string &from, const std::string &to)
{
	std::string out;
	size_t at = 0;
	for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size())
		out.append(s, at, hit - at).append(to);
	return out.append(s, at);
}

// Accepts a leading dot and, at the very end, the mark with exactly eight lowercase hex digits, as
// in ".a.tilewright-0123abcd". Searching from the right lets the name itself contain the mark.
bool ispending(const std::string &name)
{
	static const std::string mark = ".tilewright-";
	size_t at = name.rfind(mark);
	return name.size() > 1 && name[0] == '.' && at != std::string::npos && at + mark.size() + 8 == name.size() &&
	       name.find_first_not_of("0123456789abcdef", at + mark.size()) == std::string::npos;
}

// One pass over /proc maps each parent to its children, then a walk from the test's own pid
// collects all below it. The test itself is not in the result, which is a snapshot that may be
// stale at once.
std::vector<pid_t> descendants()
{
	std::map<pid_t, std::vector<pid_t>> children;
	if (DIR *d = opendir("/proc")) {
		while (dirent *e = readdir(d)) {
			if (e->d_name[0] < '1' || e->d_name[0] > '9')
				continue;
			// "PID (COMM) STATE PPID ...", where COMM may hold anything.
			// A process may end meanwhile: it then has no children to find.
			char buf[1024];
			int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
			ssize_t got = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
			if (fd >= 0)
				close(fd);
			std::string stat(buf, got > 0 ? static_cast<size_t>(got) : 0);
			// The last parenthesis ends COMM even if it holds some itself. In "42 (a) b) S 7 1"
			// the parent, 7, starts four bytes after it.
			size_t close = stat.rfind(')');
			if (close == std::string::npos || close + 4 >= stat.size())
				continue;
			children[std::atoi(stat.c_str() + close + 4)].push_back(std::atoi(e->d_name));
		}
		closedir(d);
	}
	std::vector<pid_t> found;
	std::vector<pid_t> todo = {getpid()};
	while (!todo.empty()) {
		pid_t p = todo.back();
		todo.pop_back();
		for (pid_t c : children[p]) {
			found.push_back(c);
			todo.push_back(c);
		}
	}
	return found;
}

// Returns /proc/PID/fd/N paths, through which such a file can still be examined although it has no
// name. A file open on several descriptors appears once for each.
std::vector<std::string> unnamedfiles(const std::string &dir)
{
	// The kernel names an unnamed file "DIR/#INODE (deleted)".
	std::vector<std::string> found;
	char real[PATH_MAX];
	// The link targets are resolved paths, so the prefix must be resolved too or a dir reached
	// through a link would match nothing.
	if (realpath(dir.c_str(), real) == nullptr)
		return found;
	const std::string prefix = std::string(real) + "/#", suffix = " (deleted)";
	for (pid_t pid : descendants()) {
		std::string fds = "/proc/" + std::to_string(pid) + "/fd";
		DIR *d = opendir(fds.c_str());
		if (d == nullptr)
			continue;
		while (dirent *e = readdir(d)) {
			char target[PATH_MAX];
			ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
			if (n <= 0)
				continue;
			std::string t(target, static_cast<size_t>(n));
			// Only digits may stand between prefix and suffix, so an ordinary deleted file called
			// "#12x" is left out. The size test comes first and ensures at least one character
			// there.
			if (t.size() > prefix.size() + suffix.size() && t.compare(0, prefix.size(), prefix) == 0 &&
			    t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0 &&
			    t.find_first_not_of("0123456789", prefix.size()) == t.size() - suffix.size())
				found.push_back(fds + "/" + e->d_name);
		}
		closedir(d);
	}
	return found;
}

// A named pending file is preferred, and the unnamed ones are tried only when there is none. The
// result is empty if neither exists.
std::string pendingsprite(const std::string &dir, const std::string &name)
{
	std::string found;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (ispending(n) && n.compare(0, name.size() + 1, "." + name) == 0)
				found = dir + "/" + n;
		}
		closedir(d);
	}
	if (found.empty()) {
		// The largest, which is the one a test that holds one run part-way
		// waits on.
		off_t most = -1;
		// sizeat() gives -1 for a file that has gone meanwhile, so it is never chosen, while an
		// empty one, at 0, can be.
		for (auto &f : unnamedfiles(dir))
			if (off_t n = sizeat(f); n > most) {
				most = n;
				found = f;
			}
	}
	return found;
}

std::vector<std::string> unfinishedfiles(const std::string &dir)
{
	std::vector<std::string> found = unnamedfiles(dir);
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (ispending(e->d_name))
				found.push_back(dir + "/" + e->d_name);
		closedir(d);
	}
	return found;
}

// -1 sets a missing file apart from an empty one. stat() follows links, which makes the
// /proc/PID/fd paths give the size of the open file.
off_t sizeat(const std::string &path)
{
	struct stat st;
	return !path.empty() && stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The larger of the two gives callers one number to poll, whether the bytes are in a pending file
// or already under name; -1 if there is neither.
off_t writtenat(const tempdir &dir, const std::string &name)
{
	return std::max(sizeat(pendingsprite(dir.path(), name)), sizeat(dir / name));
}

// Tries up to 30000 times with a pause of 1 ms, so it gives up after 30 seconds at the earliest.
bool eventually(const std::function<bool()> &done)
{
	for (int i = 0; i < 30000; ++i) {
		if (done())
			return true;
		usleep(1000);
	}
	return false;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

struct timespec mtime(const std::string &path)
{
	// Zeroed first, so a missing file reads as the epoch and as older than any present-day file.
	struct stat st = {};
	stat(path.c_str(), &st);
	return st.st_mtim;
}

bool same(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The time is kept beside the inode number because a file system may reuse the number for a new
// file. Two missing paths compare equal.
fileidentity identify(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return {};
	return {st.st_ino, st.st_mtim};
}

bool operator==(const fileidentity &a, const fileidentity &b) { return a.inode == b.inode && same(a.time, b.time); }

bool newer(const timespec &a, const timespec &b)
{
	return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// File times move in kernel clock ticks, so one touch may land on the same time as the other
// files; it is repeated until strictly newer. A failed assertion leaves only this function, not
// the calling test.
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

const char *inmemory(unsigned long long bytes)
{
	struct statvfs fs;
	if (access("/dev/shm", W_OK) != 0 || statvfs("/dev/shm", &fs) != 0)
		return nullptr;
	// Counts the blocks open to unprivileged users: 1000 of 4096 bytes make 4096000. The result is
	// null unless there is strictly more than asked for.
	return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize > bytes ? "/dev/shm" : nullptr;
}

// Used for /proc files of processes that may end at any moment: failure to open gives an empty
// string, and a failed read keeps what came before it.
std::string readifthere(const std::string &path)
{
	std::string s;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return s;
	char buf[4096];
	for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

// Reads to the end of file and does not ask for the size first, since /proc files report a size of
// 0. Unlike readifthere(), it throws on failure.
std::string readfile(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		die("open " + path);
	std::string s;
	char buf[1 << 16];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	if (n < 0)
		die("read " + path);
	return s;
}

void writefile(const std::string &path, const std::string &bytes)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		die("create " + path);
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
		if (w <= 0)
			die("write " + path);
		done += static_cast<size_t>(w);
	}
	close(fd);
}

// The explicit length of 16 keeps the two zero bytes of the mark. Width and height follow, low
// byte first, so 258 becomes 02 01 00 00 and the payload starts at byte 24. The payload is not
// checked against the size.
std::string sprite(std::uint32_t width, std::uint32_t height, const std::string &payload)
{
	std::string s("MORVANE_SPRITE\0\0", 16);
	for (std::uint32_t v : {width, height})
		for (int i = 0; i < 4; ++i)
			s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
	return s + payload;
}

std::string mixedbytes(size_t n, unsigned seed)
{
	// 167 is odd, so each run of 256 bytes holds every value exactly once.
	std::string s(n, '\0');
	// The second term shifts each run of 256, so that neighbouring runs differ: with seed 0, byte
	// 0 is 0, byte 1 is 167 and byte 256 is 13.
	for (size_t i = 0; i < n; ++i)
		s[i] = static_cast<char>((i * 167 + (i / 256 + seed) * 13) & 0xff);
	return s;
}

// Returns an empty string if the program can run as uid, otherwise the reason. Run without
// arguments it must exit with 1, which the constructor's own failure statuses, 125 to 127, cannot
// be mistaken for.
std::string cannotrunas(const std::string &program, uid_t uid)
{
	if (geteuid() != 0)
		return "needs root to run the tool as another user";
	childoptions opts;
	opts.uid = uid;
	outcome r = runchild(program, {}, opts); // the usage line, as that user
	if (r.status == 1)
		return "";
	// The usual reason: the build is in a folder that lets no other user
	// in, such as root's home, 0700.
	for (std::string folder = program; folder.size() > 1 && folder.rfind('/') != std::string::npos;) {
		// Cuts one component each time: "/root/b/tool" gives "/root/b", "/root" and at last "/",
		// which the minimum of 1 preserves and which ends the loop.
		folder.resize(std::max<size_t>(folder.rfind('/'), 1));
		struct stat st;
		if (stat(folder.c_str(), &st) == 0 && st.st_uid != uid && (st.st_mode & S_IXOTH) == 0)
			return "uid " + std::to_string(uid) + " cannot reach " + program + ": " + folder +
			       " lets no other user in; build in a folder that others may enter";
	}
	return "cannot run " + program + " as uid " + std::to_string(uid) + ": " +
	       (r.signal != 0 ? "signal " + std::to_string(r.signal) : "status " + std::to_string(r.status)) + " " + r.err;
}

// Gives a link's own inode, not its target's, and 0 if there is no such path.
ino_t inode(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

testing::AssertionResult holds(const std::optional<std::string> &got, const std::string &want)
{
	if (got == want)
		return testing::AssertionSuccess();
	if (!got)
		return testing::AssertionFailure() << "there is no such file";
	// Stops at the end of the shorter string, so "abc" against "abcd" is reported as differing
	// from byte 3.
	auto diff = std::mismatch(got->begin(), got->end(), want.begin(), want.end());
	return testing::AssertionFailure() << "it holds " << got->size() << " bytes, not " << want.size()
					   << ", and differs from byte " << (diff.first - got->begin());
}

// The state letter stands two bytes after the parenthesis that ends the name; '?' means the
// process has gone.
char procstate(pid_t pid)
{
	std::string stat = readifthere("/proc/" + std::to_string(pid) + "/stat");
	size_t paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// An arrow in /proc/locks marks a request still waiting, as against a lock held. The spaces around
// the pid keep 12 from matching 123.
bool waitsonlock(pid_t pid)
{
	std::string locks = readfile("/proc/locks"), mark = " WRITE " + std::to_string(pid) + " ";
	size_t at = 0;
	for (size_t end; (end = locks.find('\n', at)) != std::string::npos; at = end + 1) {
		std::string line = locks.substr(at, end - at);
		if (line.find("-> FLOCK") != std::string::npos && line.find(mark) != std::string::npos)
			return true;
	}
	return false;
}

// Holds an exclusive lock for the object's whole life, so that tests in different processes
// changing the same setting take turns. why_ is filled on failure, and old_ only once the new
// value is in, which tells the destructor whether there is anything to restore.
fssetting::fssetting(const std::string &name, const std::string &value) : path_("/proc/sys/fs/" + name)
{
	fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
	if (fd_ < 0) {
		why_ = "cannot set " + path_ + ": " + std::strerror(errno);
		return;
	}
	while (flock(fd_, LOCK_EX) != 0)
		if (errno != EINTR) {
			why_ = "cannot lock " + path_ + ": " + std::strerror(errno);
			return;
		}
	char buf[32];
	ssize_t n = pread(fd_, buf, sizeof buf, 0);
	std::string set = value + "\n";
	if (n <= 0 || pwrite(fd_, set.data(), set.size(), 0) != static_cast<ssize_t>(set.size())) {
		why_ = "cannot set " + path_ + ": " + std::strerror(n < 0 ? errno : EIO);
		return;
	}
	old_.assign(buf, static_cast<size_t>(n));
}

fssetting::~fssetting()
{
	if (fd_ < 0)
		return;
	// Put back while the lock is still held, so that the next holder reads the original value as
	// its old one.
	if (!old_.empty() && pwrite(fd_, old_.data(), old_.size(), 0) != static_cast<ssize_t>(old_.size()))
		ADD_FAILURE() << "cannot put " << path_ << " back to " << old_ << ": " << std::strerror(errno);
	close(fd_); // lets the lock go
}

// Sets or clears flag on the folder at path; false where it cannot.
bool folderflag(const std::string &path, int flag, bool on)
{
	int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
	int flags = 0;
	// FS_IOC_SETFLAGS replaces the whole set, so the present flags are read first and only this
	// one is changed.
	bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
		    (flags = on ? flags | flag : flags & ~flag, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
	if (fd >= 0)
		close(fd);
	return done;
}

std::string cannotmakemountnamespace()
{
	// The probe runs once per process and its answer is kept; an empty string means that the
	// namespace can be made.
	static const std::string why = [] {
		const std::string unshare = UNSHARE;
		if (unshare.empty())
			return std::string("needs unshare(1), from util-linux, for a mount namespace of the test's own");
		if (geteuid() != 0)
			return std::string("needs root for a mount namespace of the test's own");
		// What the tests that mount ask of unshare(1), which then makes /
		// private: the kernel refuses that (EINVAL) where / is no mount
		// point.
		outcome r = runchild(unshare, {"-m", "--propagation", "private", "/bin/sh", "-c", "exit 0"});
		if (r.status == 0)
			return std::string();
		std::string said = r.err.substr(0, r.err.find('\n'));
		struct statx sx;
		// The mask says whether the kernel reports this attribute at all; without it, a clear bit
		// would prove nothing.
		if (statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
		    !(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
			said += " (/ is not a mount point here, as in a chroot)";
		return "cannot make a mount namespace of the test's own: " + said;
	}();
	return why;
}

std::string cannotinject()
{
	const std::string strace = STRACE, emulator = EMULATOR;
	if (strace.empty())
		return "strace is not installed: apt-get install strace";
	if (!emulator.empty())
		return "the tool runs under " + emulator + ": strace would trace and fail the emulator's system calls, not the tool's";
	return "";
}

// True only for a task in a tracing stop whose current call is sysno. The space after the number
// keeps call 1 from matching 17.
bool heldin(pid_t task, long sysno)
{
	const std::string call = std::to_string(sysno) + " ";
	return procstate(task) == 't' &&
	       readifthere("/proc/" + std::to_string(task) + "/syscall").compare(0, call.size(), call) == 0;
}

// Looks at every thread, since a tracer may hold one while the others, the first included, run on.
bool threadheldin(pid_t pid, long sysno)
{
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(tasks.c_str());
	if (d == nullptr)
		return false;
	bool found = false;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			found = found || heldin(static_cast<pid_t>(std::atoi(e->d_name)), sysno);
	closedir(d);
	return found;
}
