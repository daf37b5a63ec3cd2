// Runs stopped part-way by a signal, with threads: a caught signal while a
// worker rewrites a sprite in place, and SIGKILL, which nothing catches, at
// any instant, on the file systems that make unnamed files. What is left must
// be whole sprites, the old or the new, and nothing else.
#include "support.h"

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
#include <sys/mount.h>
#include <sys/stat.h>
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
		if (geteuid() != 0) {
			why_ = "needs root to mount a file system of its own";
			return;
		}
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

struct killcase {
	const char *name;
	const char *fs;
	bool batch; // tilewright-batch -j4 on four sprites; otherwise one tilewright run a sprite
};

void PrintTo(const killcase &c, std::ostream *os) { *os << c.name; }

class KilledAtAnyInstant : public testing::TestWithParam<killcase> {};

TEST_P(KilledAtAnyInstant, LeavesNothingButTheImagesAndWholeSprites)
{
	// Half the sprites are new, half replace an old one. Every kill leaves
	// each sprite path holding the old sprite (or nothing, for a new one) or
	// the whole new sprite, and no file of the run's own under any name.
	const killcase &c = GetParam();
	// A sanitizer's leak check at exit, which a kill can cut short midway,
	// would print of its own: the children run without it.
	setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
	tempdir base;
	ownmount fs(base, c.fs);
	if (!fs.why().empty())
		GTEST_SKIP() << fs.why();
	const std::string dir = fs.path();
	const std::string old = "an old sprite";
	const std::vector<std::string> images = {"a.png", "b.png", "c.png", "d.png"};
	std::vector<std::string> payloads, expected;
	for (size_t i = 0; i < images.size(); ++i) {
		payloads.push_back(mixedbytes((24 << 20) + i * 4099, 70 + static_cast<unsigned>(i)));
		expected.push_back(sprite(8, 8, payloads.back()));
		writefile(dir + "/" + images[i], payloads.back());
	}
	auto replaced = [](size_t i) { return i % 2 == 1; }; // b and d have an old sprite
	// The runs of one round: the batch writes all four, tilewright one.
	auto start = [&](int round) {
		for (size_t i = 0; i < images.size(); ++i) {
			const std::string spr = dir + "/" + images[i] + ".spr";
			unlink(spr.c_str());
			if (replaced(i))
				writefile(spr, old);
		}
		childoptions opts;
		opts.cwd = dir;
		if (c.batch)
			return std::make_unique<child>(batch, std::vector<std::string>{"-j4", "8", "8", "a.png", "b.png", "c.png", "d.png"}, opts);
		return std::make_unique<child>(tool, std::vector<std::string>{"8", "8", images[round % images.size()]}, opts);
	};

	auto began = std::chrono::steady_clock::now();
	outcome clean = start(0)->finish();
	ASSERT_EQ(clean.status, 0) << clean.err;
	auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);

	std::mt19937 random(12345);
	int whole = 0, kept = 0, between = 0;
	for (int round = 0; round < 24; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		auto run = start(round);
		std::uniform_int_distribution<long> at(0, span.count() * 5 / 4);
		usleep(static_cast<useconds_t>(at(random)));
		kill(run->pid(), SIGKILL);
		outcome r = run->finish();

		EXPECT_TRUE(r.signal == SIGKILL || r.status == 0) << r.status << " " << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(r.err == "" || (!c.batch && r.err == progress)) << r.err;
		std::vector<std::string> files;
		for (size_t i = 0; i < images.size(); ++i) {
			files.push_back(images[i]);
			EXPECT_TRUE(readfile(dir + "/" + images[i]) == payloads[i]) << images[i] << " changed";
			const std::string spr = images[i] + ".spr";
			std::optional<std::string> got;
			if (sizeat(dir + "/" + spr) >= 0)
				got = readfile(dir + "/" + spr);
			if (got)
				files.push_back(spr);
			bool written = got == expected[i];
			EXPECT_TRUE(written || (replaced(i) ? got == old : !got))
				<< spr << " holds " << (got ? std::to_string(got->size()) + " bytes" : "nothing");
			whole += written;
			kept += !written;
		}
		// A replacement has a hidden name between the link that gives it one
		// and the rename over the old sprite, two calls apart: a kill in
		// between, the one instant that leaves a file, leaves it whole.
		for (auto &f : namesin(dir)) {
			if (!ispending(f))
				continue;
			size_t i = 0;
			while (i < images.size() && f.compare(0, images[i].size() + 6, "." + images[i] + ".spr.") != 0)
				++i;
			ASSERT_LT(i, images.size()) << f;
			EXPECT_TRUE(replaced(i) && holds(readfile(dir + "/" + f), expected[i])) << f << " is not a whole new sprite";
			files.push_back(f);
			++between;
		}
		EXPECT_EQ(namesin(dir), sorted(files)) << "a file of the run's own was left";
		for (auto &f : files)
			if (ispending(f))
				unlink((dir + "/" + f).c_str());
		if (HasFailure())
			break;
	}
	std::printf("%d sprites whole, %d old or none; %d killed between the link and the rename\n", whole, kept, between);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KilledAtAnyInstant,
			 testing::Values(killcase{"Tilewright_tmpfs", "tmpfs", false}, killcase{"Tilewright_ext4", "ext4", false},
					 killcase{"Batch_tmpfs", "tmpfs", true}, killcase{"Batch_ext4", "ext4", true}),
			 [](const testing::TestParamInfo<killcase> &i) { return i.param.name; });

} // namespace
