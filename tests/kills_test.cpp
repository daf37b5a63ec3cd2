// Runs stopped part-way by a signal, with threads: a caught signal while a
// worker rewrites a sprite in place, and SIGKILL, which nothing catches, at
// any instant, on the file systems that make unnamed files. What is left must
// be whole sprites, the old or the new, and nothing else.
#include "support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <cstdlib>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string tool = TILEWRIGHT;
const std::string batch = TILEWRIGHT_BATCH;

// An image that never ends: a FIFO in the test's folder, fed by a thread of
// the test's own for as long as the feeder lives.
class endlessimage {
public:
	explicit endlessimage(const std::string &path)
	{
		if (mkfifo(path.c_str(), 0644) != 0 || chmod(path.c_str(), 0644) != 0)
			return;
		// Read and write, so that the open waits for no reader.
		fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		thread_ = std::thread([this] {
			const std::string chunk = mixedbytes(1 << 16, 61);
			while (!stop_) {
				struct pollfd p = {fd_, POLLOUT, 0};
				if (poll(&p, 1, 20) == 1)
					(void)!write(fd_, chunk.data(), chunk.size());
			}
		});
	}
	~endlessimage()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		if (fd_ >= 0)
			close(fd_);
	}
	endlessimage(const endlessimage &) = delete;
	endlessimage &operator=(const endlessimage &) = delete;

	bool ok() const { return fd_ >= 0; }

private:
	int fd_ = -1;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

// ---- A caught signal while a worker rewrites a sprite in place ------------

struct inplacecase {
	const char *name;
	bool readonlyfolder; // the sprite's folder may not be written: the sprite cannot be removed
	int jobs;
};

void PrintTo(const inplacecase &c, std::ostream *os) { *os << c.name; }

class SignalInPlace : public testing::TestWithParam<inplacecase> {};

TEST_P(SignalInPlace, StopsEveryWriterBeforeTheSpriteIsEmptied)
{
	// The sprite is rewritten in place from an image that never ends, and a
	// SIGTERM comes once it holds megabytes. The handler empties the sprite,
	// for its other names; a worker thread that wrote on after that would
	// leave them a file of zeros and a tail of payload. Several times over,
	// as a write in progress at the signal is a matter of chance.
	const inplacecase &c = GetParam();
	if (c.readonlyfolder)
		if (auto why = cannotrunas(batch, nobody); !why.empty())
			GTEST_SKIP() << why;
	tempdir dir(inmemory(1 << 30));
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // so that the other user reaches the folder
	endlessimage image(dir / "endless.fifo");
	ASSERT_TRUE(image.ok()) << std::strerror(errno);
	const std::string folder = c.readonlyfolder ? "ro" : ".";
	if (c.readonlyfolder) {
		ASSERT_EQ(mkdir((dir / "ro").c_str(), 0755), 0);
	}
	const std::string out = folder + "/out.spr", other = c.readonlyfolder ? out : "other.spr";
	// A list, so that -j4 starts its threads whatever the one entry.
	dir.write("sheets.list", "8 8 endless.fifo " + out + "\n");
	childoptions opts;
	opts.cwd = dir.path();
	if (c.readonlyfolder)
		opts.uid = nobody;
	for (int round = 0; round < 4; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		unlink((dir / "other.spr").c_str());
		dir.write(out, "an older sprite");
		if (c.readonlyfolder) {
			ASSERT_EQ(chown((dir / out).c_str(), nobody, nobody), 0);
			ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
		} else {
			ASSERT_EQ(link((dir / out).c_str(), (dir / other).c_str()), 0);
		}
		child ch(batch, {"-j" + std::to_string(c.jobs), "-f", "sheets.list"}, opts);
		ASSERT_TRUE(eventually([&] { return sizeat(dir / out) > (8 << 20); })) << "the sprite never grew";

		ASSERT_EQ(kill(ch.pid(), SIGTERM), 0);
		outcome r = ch.finish();

		EXPECT_EQ(r.signal, SIGTERM);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(sizeat(dir / other), 0) << "the sprite's other name was written to after it was emptied";
		if (c.readonlyfolder) {
			ASSERT_EQ(chmod((dir / "ro").c_str(), 0755), 0);
			EXPECT_EQ(dir.list(), (std::vector<std::string>{"endless.fifo", "ro/", "ro/out.spr", "sheets.list"}));
		} else {
			EXPECT_EQ(dir.list(), (std::vector<std::string>{"endless.fifo", "other.spr", "sheets.list"}));
		}
		if (HasFailure())
			break;
	}
}

INSTANTIATE_TEST_SUITE_P(Sprites, SignalInPlace,
			 testing::Values(inplacecase{"HardLinked_j1", false, 1}, inplacecase{"HardLinked_j4", false, 4},
					 inplacecase{"ReadOnlyFolder_j1", true, 1},
					 inplacecase{"ReadOnlyFolder_j4", true, 4}),
			 [](const testing::TestParamInfo<inplacecase> &i) { return i.param.name; });

// ---- SIGKILL at any instant ------------------------------------------------

// The names in folder dir, sorted, but ext4's own lost+found.
std::vector<std::string> namesin(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n != "." && n != ".." && n != "lost+found")
				names.push_back(n);
		}
		closedir(d);
	}
	return sorted(names);
}

// A file system of the test's own, mounted in a mount namespace of the test
// process's own at a folder of its temporary folder, and gone with it.
class ownmount {
public:
	// type: "tmpfs", or "ext4", made in an image file beside the mount point.
	ownmount(const tempdir &dir, const std::string &type) : path_(dir / "mnt")
	{
		if (why_ = cannotmakemountnamespace(); !why_.empty())
			return;
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			why_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
			return;
		}
		if (mkdir(path_.c_str(), 0755) != 0) {
			why_ = std::string("mkdir: ") + std::strerror(errno);
			return;
		}
		if (type == "tmpfs") {
			if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=512m") != 0)
				why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
		} else if (access("/sbin/mkfs.ext4", X_OK) != 0 || access("/bin/mount", X_OK) != 0) {
			why_ = "needs /sbin/mkfs.ext4 and /bin/mount for an ext4 of its own: apt-get install e2fsprogs mount";
		} else {
			const std::string image = dir / "fs.img";
			int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
			bool sized = fd >= 0 && ftruncate(fd, 512 << 20) == 0;
			if (fd >= 0)
				close(fd);
			outcome made = sized ? runchild("/sbin/mkfs.ext4", {"-q", "-F", image}) : outcome{};
			outcome mounted = made.status == 0 ? runchild("/bin/mount", {"-o", "loop", image, path_}) : outcome{};
			if (!sized || made.status != 0)
				why_ = "cannot make an ext4 image: " + made.err;
			else if (mounted.status != 0)
				why_ = "cannot mount an ext4 image through a loop device: " + mounted.err;
		}
		mounted_ = why_.empty();
	}
	~ownmount()
	{
		if (mounted_)
			umount2(path_.c_str(), MNT_DETACH);
	}
	ownmount(const ownmount &) = delete;
	ownmount &operator=(const ownmount &) = delete;

	// Why there is no mount, or "".
	const std::string &why() const { return why_; }
	const std::string &path() const { return path_; }

private:
	std::string path_, why_;
	bool mounted_ = false;
};

// Whether every thread of pid is gone or on its way out, past its last
// instruction: a zombie, or marked as ended by a signal (PF_SIGNALED) or
// exiting (PF_EXITING), as a thread killed while its tracer holds it is,
// which then waits for the tracer at its exit.
bool exiting(pid_t pid)
{
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(tasks.c_str());
	if (d == nullptr)
		return true;
	bool all = true;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		// "TID (COMM) STATE PPID PGRP SESSION TTY TPGID FLAGS ..."
		std::string stat = readifthere(tasks + "/" + e->d_name + "/stat");
		size_t paren = stat.rfind(')');
		if (paren == std::string::npos)
			continue; // gone meanwhile
		std::istringstream fields(stat.substr(paren + 1));
		std::string state;
		unsigned long skip, flags = 0;
		fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
		constexpr unsigned long pf_exiting = 0x4, pf_signaled = 0x400;
		all = all && (state == "Z" || state == "X" || (flags & (pf_exiting | pf_signaled)) != 0);
	}
	closedir(d);
	return all;
}

struct killcase {
	const char *name;
	const char *fs;
	bool batch; // tilewright-batch -j4 on four sprites; otherwise one tilewright run a sprite
};

void PrintTo(const killcase &c, std::ostream *os) { *os << c.name; }

// Four images on a file system of the test's own, of which b and d have an
// old sprite that their new one replaces, and a and c none; and what a run
// that was killed may leave of them.
class KilledAtAnyInstant : public testing::TestWithParam<killcase> {
protected:
	void SetUp() override
	{
		// A sanitizer's leak check at exit, which a kill can cut short
		// midway, would print of its own: the children run without it.
		setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
		fs_ = std::make_unique<ownmount>(base_, GetParam().fs);
		if (!fs_->why().empty())
			GTEST_SKIP() << fs_->why();
		dir_ = fs_->path();
		for (size_t i = 0; i < images_.size(); ++i) {
			payloads_.push_back(mixedbytes((24 << 20) + i * 4099, 70 + static_cast<unsigned>(i)));
			expected_.push_back(sprite(8, 8, payloads_.back()));
			writefile(dir_ + "/" + images_[i], payloads_.back());
		}
	}

	static bool replaced(size_t i) { return i % 2 == 1; }

	// The run of a round: the batch writes all four sprites, tilewright the
	// round's one.
	std::vector<std::string> command(int round) const
	{
		if (GetParam().batch)
			return {batch, "-j4", "8", "8", "a.png", "b.png", "c.png", "d.png"};
		return {tool, "8", "8", images_[static_cast<size_t>(round) % images_.size()]};
	}

	// Starts command in the folder, with every sprite path as before a
	// first run.
	std::unique_ptr<child> start(const std::vector<std::string> &command) const
	{
		for (size_t i = 0; i < images_.size(); ++i) {
			const std::string spr = dir_ + "/" + images_[i] + ".spr";
			unlink(spr.c_str());
			if (replaced(i))
				writefile(spr, old_);
		}
		childoptions opts;
		opts.cwd = dir_;
		return std::make_unique<child>(command[0], std::vector<std::string>(command.begin() + 1, command.end()), opts);
	}

	struct left {
		std::vector<bool> whole;  // each sprite, whether its path holds the whole new sprite
		std::vector<bool> hidden; // each sprite, whether its whole new sprite was left at a hidden name
		int hiddens() const { return static_cast<int>(std::count(hidden.begin(), hidden.end(), true)); }
	};

	// Checks what a run that ended with r left, and removes the hidden
	// files it may leave. Each sprite path holds the old sprite (or nothing,
	// for a new one) or the whole new sprite, and there is nothing else but
	// the images and, for a replacement killed between the link that gives
	// it a hidden name and the rename over the old sprite, the whole new
	// sprite at that name.
	left check(const outcome &r) const
	{
		const bool batched = GetParam().batch;
		EXPECT_TRUE(r.signal == SIGKILL || r.status == 0) << r.status << " " << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(r.err == "" || (!batched && r.err == progress)) << r.err;
		left found;
		found.hidden.resize(images_.size());
		std::vector<std::string> files;
		for (size_t i = 0; i < images_.size(); ++i) {
			files.push_back(images_[i]);
			EXPECT_TRUE(readfile(dir_ + "/" + images_[i]) == payloads_[i]) << images_[i] << " changed";
			const std::string spr = images_[i] + ".spr";
			std::optional<std::string> got;
			if (sizeat(dir_ + "/" + spr) >= 0)
				got = readfile(dir_ + "/" + spr);
			if (got)
				files.push_back(spr);
			found.whole.push_back(got == expected_[i]);
			EXPECT_TRUE(found.whole.back() || (replaced(i) ? got == old_ : !got))
				<< spr << " holds " << (got ? std::to_string(got->size()) + " bytes" : "nothing");
		}
		for (auto &f : namesin(dir_)) {
			if (!ispending(f))
				continue;
			size_t i = 0;
			while (i < images_.size() && f.compare(0, images_[i].size() + 6, "." + images_[i] + ".spr.") != 0)
				++i;
			EXPECT_TRUE(i < images_.size() && replaced(i) && holds(readfile(dir_ + "/" + f), expected_[i]))
				<< f << " is not a whole new sprite";
			files.push_back(f);
			if (i < images_.size())
				found.hidden[i] = true;
		}
		EXPECT_EQ(namesin(dir_), sorted(files)) << "a file of the run's own was left";
		for (auto &f : files)
			if (ispending(f))
				unlink((dir_ + "/" + f).c_str());
		return found;
	}

	tempdir base_;
	std::unique_ptr<ownmount> fs_;
	std::string dir_;
	const std::string old_ = "an old sprite";
	const std::vector<std::string> images_ = {"a.png", "b.png", "c.png", "d.png"};
	std::vector<std::string> payloads_, expected_;
};

TEST_P(KilledAtAnyInstant, LeavesNothingButTheImagesAndWholeSprites)
{
	// Kills at random instants over a clean run's span and a quarter more.
	// A round was killed part-way when the run held an unfinished sprite
	// just before the kill and had not put all of its sprites in place
	// after it; rounds go on past the first 24 until one was, within a
	// bound.
	auto began = std::chrono::steady_clock::now();
	outcome clean = start(command(0))->finish();
	ASSERT_EQ(clean.status, 0) << clean.err;
	auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);

	std::mt19937 random(12345);
	std::uniform_int_distribution<long> at(0, span.count() * 5 / 4);
	int rounds = 0, partway = 0, whole = 0, hidden = 0;
	for (; rounds < 24 || (partway == 0 && rounds < 200); ++rounds) {
		SCOPED_TRACE("round " + std::to_string(rounds));
		auto run = start(command(rounds));
		usleep(static_cast<useconds_t>(at(random)));
		bool writing = !unfinishedfiles(dir_).empty();
		kill(run->pid(), SIGKILL);
		outcome r = run->finish();
		left l = check(r);

		bool finished = GetParam().batch ? std::count(l.whole.begin(), l.whole.end(), true) == 4
						 : l.whole[static_cast<size_t>(rounds) % images_.size()];
		partway += writing && r.signal == SIGKILL && !finished;
		whole += finished;
		hidden += l.hiddens();
		if (HasFailure())
			return;
	}
	std::printf("%d rounds: %d killed part-way, %d with every sprite in place; %d killed between the link and the "
		    "rename\n",
		    rounds, partway, whole, hidden);
	EXPECT_GT(partway, 0) << "no kill came while a sprite was being written";
}

TEST_P(KilledAtAnyInstant, BetweenTheLinkAndTheRenameLeavesTheWholeNewSpriteAtItsHiddenName)
{
	// The one instant at which a kill leaves a file of the run's own: a
	// replacement has a hidden name between the link that gives it one and
	// the rename over the old sprite, two calls apart, where a random kill
	// lands only by rare chance. strace holds the rename, and the run is
	// killed there.
	if (std::string why = cannotinject(); !why.empty())
		GTEST_SKIP() << why;
	const std::string strace = STRACE;
	tempdir logs;
	std::vector<std::string> traced = {strace, "-qq", "-f", "-o", logs / "trace", "-e", "trace=linkat,renameat",
					   "-e", "inject=renameat:delay_enter=3600000000", "--"};
	for (auto &a : command(1)) // tilewright's round 1 writes b, which replaces an old sprite
		traced.push_back(a);
	auto run = start(traced);
	pid_t held = -1;
	eventually([&] {
		for (pid_t p : descendants())
			if (p != run->pid() && threadheldin(p, SYS_renameat))
				held = p;
		return held > 0;
	});
	// strace 6.1 loses track of a tracee killed while it delays one of its
	// calls, and holds it at its exit for good: once every thread is past
	// its last instruction, strace goes too, and the run ends detached.
	bool ended = held > 0 && kill(held, SIGKILL) == 0 && eventually([&] { return exiting(held); });
	kill(run->pid(), SIGKILL);
	outcome r = run->finish();
	ASSERT_GT(held, 0) << "no rename was held: " << readifthere(logs / "trace");
	ASSERT_TRUE(ended) << "the killed run never ended";
	// What strace said of its lost tracee is not the run's.
	std::string err;
	for (size_t at = 0, end; at < r.err.size(); at = end) {
		end = std::min(r.err.find('\n', at), r.err.size() - 1) + 1;
		if (r.err.compare(at, strace.size() + 2, strace + ": ") != 0)
			err.append(r.err, at, end - at);
	}
	r.err = err;

	left l = check(r);
	EXPECT_GE(l.hiddens(), 1) << "no new sprite was left at its hidden name: " << readifthere(logs / "trace");
	for (size_t i = 0; i < images_.size(); ++i)
		EXPECT_FALSE(l.hidden[i] && l.whole[i]) << images_[i] << "'s old sprite was replaced all the same";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KilledAtAnyInstant,
			 testing::Values(killcase{"Tilewright_tmpfs", "tmpfs", false}, killcase{"Tilewright_ext4", "ext4", false},
					 killcase{"Batch_tmpfs", "tmpfs", true}, killcase{"Batch_ext4", "ext4", true}),
			 [](const testing::TestParamInfo<killcase> &i) { return i.param.name; });

} // namespace
