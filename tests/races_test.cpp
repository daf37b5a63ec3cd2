// End-to-end tests of runs that race other runs, a signal, or another
// program swapping names under them: whatever happens, the path holds a whole
// sprite (or the old one), no other file is harmed, and no hidden file is
// left behind. Every fixture, link and folder lives in the test's own folder.
#include "support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <ostream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string tool = TILEWRIGHT;
const std::string batch = TILEWRIGHT_BATCH;
const std::string old = "an older sprite";

// Exchanges two names in the folder dir, over and over, on a thread of its
// own, until stopped.
class swapper {
public:
	// pause: microseconds before each exchange.
	swapper(int dir, const char *a, const char *b, useconds_t pause = 0)
		: thread_([this, dir, a, b, pause] {
			  while (!stop_.load(std::memory_order_relaxed)) {
				  if (pause > 0)
					  usleep(pause);
				  if (renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0)
					  ++swaps_;
			  }
		  })
	{
	}
	~swapper() { stop(); }
	swapper(const swapper &) = delete;
	swapper &operator=(const swapper &) = delete;

	// Stops the exchanges; returns how many were made.
	unsigned long stop()
	{
		if (thread_.joinable()) {
			stop_ = true;
			thread_.join();
		}
		return swaps_;
	}

private:
	std::atomic<bool> stop_{false};
	unsigned long swaps_ = 0;
	std::thread thread_;
};

// ---- Another run on the same sprite --------------------------------------

struct othercase {
	const char *name;
	bool hardlinked; // the sprite has a second name, so it is rewritten in place
	bool signalled;  // the first run ends by SIGTERM; otherwise by a failed write
};

void PrintTo(const othercase &c, std::ostream *os) { *os << c.name; }

class AnotherRun : public testing::TestWithParam<othercase> {};

TEST_P(AnotherRun, KeepsTheSpriteItFinished)
{
	// Run A is mid-sprite, its image a pipe that the test holds half-written,
	// when run B writes the same sprite. Whatever then ends A removes only
	// what A wrote, never B's finished sprite. In place, B waits for A's lock
	// and writes a new file once A has removed the one it emptied.
	const othercase &c = GetParam();
	tempdir dir;
	const std::string apayload = mixedbytes(2 << 20, 31), bpayload = mixedbytes(300000, 32);
	const std::string bsprite = sprite(16, 16, bpayload);
	dir.write("img.png", bpayload);
	dir.write("out.spr", old);
	if (c.hardlinked) {
		ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
	}
	childoptions aopts;
	aopts.cwd = dir.path();
	aopts.stdin_data = c.signalled ? "" : apayload.substr(1 << 20); // sent by finish()
	if (!c.signalled)
		aopts.fsizelimit = 3 << 19; // past the first half of the image
	child a(tool, {"8", "8", "/dev/stdin", "out.spr"}, aopts);
	a.feed(apayload.substr(0, 1 << 20));
	ASSERT_TRUE(eventually([&] { return writtenat(dir, "out.spr") > (1 << 19); }));

	childoptions bopts;
	bopts.cwd = dir.path();
	child b(tool, {"16", "16", "img.png", "out.spr"}, bopts);
	outcome rb;
	if (c.hardlinked) {
		bool waited = false;
		ASSERT_TRUE(eventually([&] { return (waited = waitsonlock(b.pid())) || procstate(b.pid()) == 'Z'; }));
		EXPECT_TRUE(waited) << "run B did not wait for run A's lock";
	} else {
		rb = b.finish();
		EXPECT_TRUE(holds(dir.read("out.spr"), bsprite)) << "run B's sprite is not at the path";
		// Run A's new file is still under way: unnamed, or at its hidden
		// name where the file system makes no unnamed files.
		auto files = dir.list();
		if (files.size() == 2)
			EXPECT_EQ(unnamedfiles(dir.path()).size(), 1u);
		else
			EXPECT_TRUE(files.size() == 3 && ispending(files[0])) << testing::PrintToString(files);
		EXPECT_EQ(files[files.size() - 2], "img.png");
		EXPECT_EQ(files.back(), "out.spr");
	}

	if (c.signalled) {
		ASSERT_EQ(kill(a.pid(), SIGTERM), 0);
	}
	outcome ra = a.finish();
	if (c.hardlinked)
		rb = b.finish();

	if (c.signalled) {
		EXPECT_EQ(ra.signal, SIGTERM);
		EXPECT_EQ(ra.err, progress);
	} else {
		EXPECT_EQ(ra.status, 2);
		EXPECT_EQ(ra.err, progress + "tilewright: cannot write 'out.spr': File too large\n");
	}
	EXPECT_EQ(ra.out, "");
	EXPECT_EQ(rb.status, 0);
	EXPECT_EQ(rb.out, "");
	// A wait for the lock is said, once, before the progress line.
	EXPECT_EQ(rb.err, (c.hardlinked ? "tilewright: waiting for another program's lock on 'out.spr'\n" : "") + progress);
	EXPECT_TRUE(holds(dir.read("out.spr"), bsprite)) << "run B's sprite did not survive run A";
	if (c.hardlinked) {
		// A emptied the file it rewrote, so its other name shows no part of
		// a sprite.
		EXPECT_TRUE(holds(dir.read("other.spr"), ""));
		EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "other.spr", "out.spr"}));
	} else {
		EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, AnotherRun,
			 testing::Values(othercase{"ReplacedThenSignalled", false, true},
					 othercase{"ReplacedThenWriteFails", false, false},
					 othercase{"InPlaceThenSignalled", true, true},
					 othercase{"InPlaceThenWriteFails", true, false}),
			 [](const testing::TestParamInfo<othercase> &i) { return i.param.name; });

// Two runs started together on one sprite, many times over, with images of
// different sizes and bytes: each pair leaves exactly one of the two sprites.
class TwoRunsAtOnce : public testing::TestWithParam<bool> {};

TEST_P(TwoRunsAtOnce, LeaveOneWholeSprite)
{
	const bool hardlinked = GetParam();
	const std::string bytesa = mixedbytes(3300000, 41), bytesb = mixedbytes(3300000, 42);
	tempdir dir(inmemory(64 << 20));
	childoptions opts;
	opts.cwd = dir.path();
	int wona = 0, pairs = 0;
	for (int i = 0; i < 50; ++i) {
		++pairs;
		std::string a = bytesa.substr(0, 200000 + (i * 611953u) % 3000000),
			    b = bytesb.substr(0, 200000 + (i * 328511u + 1234567) % 3000000);
		std::string spritea = sprite(16, 16, a), spriteb = sprite(32, 32, b);
		dir.write("a.png", a);
		dir.write("b.png", b);
		unlink((dir / "out.spr").c_str());
		unlink((dir / "other.spr").c_str());
		dir.write("out.spr", old);
		if (hardlinked) {
			ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
		}

		child ca(tool, {"16", "16", "a.png", "out.spr"}, opts), cb(tool, {"32", "32", "b.png", "out.spr"}, opts);
		outcome ra = ca.finish(), rb = cb.finish();

		EXPECT_EQ(ra.status, 0) << "pair " << i << ": " << ra.err;
		EXPECT_EQ(rb.status, 0) << "pair " << i << ": " << rb.err;
		// The run that had to wait for the other's lock says so first.
		const std::string wait = "tilewright: waiting for another program's lock on 'out.spr'\n";
		EXPECT_EQ(replaceall(ra.err + rb.err, wait, ""), progress + progress) << "pair " << i;
		EXPECT_LE(count(ra.err + rb.err, wait), hardlinked ? 1u : 0u) << "pair " << i;
		EXPECT_EQ(ra.out + rb.out, "") << "pair " << i;
		auto got = dir.read("out.spr");
		EXPECT_TRUE(got == spritea || got == spriteb)
			<< "pair " << i << ": out.spr holds " << (got ? got->size() : 0) << " bytes of neither sprite";
		wona += got == spritea;
		std::vector<std::string> files = {"a.png", "b.png", "out.spr"};
		if (hardlinked) {
			EXPECT_TRUE(holds(dir.read("other.spr"), got.value_or(""))) << "pair " << i << ": the other name differs";
			EXPECT_EQ(inode(dir / "other.spr"), inode(dir / "out.spr")) << "pair " << i;
			files.push_back("other.spr");
		}
		EXPECT_EQ(dir.list(), sorted(files)) << "pair " << i;
		if (HasFailure())
			break;
	}
	std::printf("the first run's sprite stayed in %d of %d pairs\n", wona, pairs);
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoRunsAtOnce, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "HardLinked" : "Replaced"; });

// ---- A run that cannot clean up, and a reader of the old sprite ----------

TEST(Replaced, SigkillMidCopyLeavesTheOldSpriteAndNothingElse)
{
	// The new file has no name until it is whole: the kernel drops it with
	// the run. (kills_test.cpp kills at every moment, and on ext4 too.)
	tempdir dir(inmemory(8 << 20));
	dir.write("out.spr", old);
	childoptions opts;
	opts.cwd = dir.path();
	opts.stdin_data = "";
	child c(tool, {"8", "8", "/dev/stdin", "out.spr"}, opts);
	c.feed(mixedbytes(1 << 20, 51));
	ASSERT_TRUE(eventually([&] { return writtenat(dir, "out.spr") > (1 << 19); }));

	ASSERT_EQ(kill(c.pid(), SIGKILL), 0);
	outcome r = c.finish();

	EXPECT_EQ(r.signal, SIGKILL);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(holds(dir.read("out.spr"), old));
	EXPECT_EQ(dir.list(), std::vector<std::string>{"out.spr"});
}

sigjmp_buf busjump;

void onbus(int) { siglongjmp(busjump, 1); }

// Copies n bytes from p, or gives nullopt where reading them raised SIGBUS:
// the file behind the mapping was cut short.
std::optional<std::string> readmapped(const char *p, size_t n)
{
	std::string got(n, '\0'); // before the jump point: nothing is allocated after it
	struct sigaction sa = {}, saved;
	sa.sa_handler = onbus;
	sigaction(SIGBUS, &sa, &saved);
	volatile bool faulted = false;
	if (sigsetjmp(busjump, 1) == 0)
		std::memcpy(got.data(), p, n);
	else
		faulted = true;
	sigaction(SIGBUS, &saved, nullptr);
	return faulted ? std::nullopt : std::optional<std::string>(got);
}

TEST(Replaced, AReaderOfTheOldSpriteKeepsItsBytes)
{
	// A game or a viewer that maps the old sprite goes on reading the old
	// bytes: a rename never cuts the file under it short, which would end it
	// by SIGBUS, nor changes its bytes. The new sprite is shorter than the
	// old one, so a file rewritten in place would do both.
	tempdir dir;
	const std::string oldsprite = sprite(1, 1, mixedbytes(3 * 4096, 52)), payload = mixedbytes(1000, 53);
	dir.write("out.spr", oldsprite);
	dir.write("img.png", payload);
	int fd = open((dir / "out.spr").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	void *map = mmap(nullptr, oldsprite.size(), PROT_READ, MAP_SHARED, fd, 0);
	close(fd);
	ASSERT_NE(map, MAP_FAILED);

	childoptions opts;
	opts.cwd = dir.path();
	outcome r = runchild(tool, {"8", "8", "img.png", "out.spr"}, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(holds(dir.read("out.spr"), sprite(8, 8, payload)));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
	auto seen = readmapped(static_cast<const char *>(map), oldsprite.size());
	EXPECT_TRUE(seen) << "reading the mapped old sprite raised SIGBUS";
	EXPECT_TRUE(!seen || *seen == oldsprite) << "the mapped old sprite changed";
	munmap(map, oldsprite.size());
}

// ---- Names swapped under a run -------------------------------------------

struct swapcase {
	const char *name;
	bool hardlinked; // d/out.spr has a second name, so it is rewritten in place
	bool signalled;  // each run ends by SIGTERM; otherwise by a failed write
};

void PrintTo(const swapcase &c, std::ostream *os) { *os << c.name; }

class FolderSwap : public testing::TestWithParam<swapcase> {};

TEST_P(FolderSwap, NeverTouchesTheFolderSwappedIn)
{
	// While each run writes d/out.spr and then fails, another program keeps
	// exchanging the folder d with a link to victim. A run that opened d
	// (or victim, as d named it then) cleans up there and nowhere else:
	// victim/out.spr is never removed or changed. The image is a pipe, fed
	// in two parts: after the first, the run is mid-sprite, and the test
	// sees in which folder; the runs go on past the first 50 until both
	// folders have had one, within a bound.
	const swapcase &c = GetParam();
	tempdir dir;
	const std::string precious = "a sprite that is not this run's to remove";
	const std::string payload = mixedbytes(600000, 61);
	ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "victim").c_str(), 0755), 0);
	ASSERT_EQ(symlink("victim", (dir / "link").c_str()), 0);
	dir.write("victim/out.spr", precious);
	int top = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
	    victim = open((dir / "victim").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
	    d = open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(top, 0);
	ASSERT_GE(victim, 0);
	ASSERT_GE(d, 0);
	auto fixture = [&] {
		unlink((dir / "d/other.spr").c_str());
		dir.write("d/out.spr", old);
		if (c.hardlinked) {
			ASSERT_EQ(link((dir / "d/out.spr").c_str(), (dir / "d/other.spr").c_str()), 0);
		}
	};
	fixture();
	std::vector<std::string> untouched = {"d/", "d/out.spr", "link", "victim/", "victim/out.spr"};
	if (c.hardlinked)
		untouched.push_back("d/other.spr");
	untouched = sorted(untouched);
	// The run reads the image only once the sprite is open, so once a
	// pipe's worth less than the first part is read, it is mid-sprite: the
	// first part stays under the file-size limit of a run whose write is
	// to fail, which the second part then passes.
	const size_t first = c.signalled ? 300000 : 90000;
	childoptions opts;
	opts.cwd = dir.path();
	opts.stdin_data = c.signalled ? "" : payload.substr(first);
	if (!c.signalled)
		opts.fsizelimit = 100000;
	int invictim = 0, ind = 0, runs = 0;
	for (; runs < 50 || ((invictim == 0 || ind == 0) && runs < 500); ++runs) {
		const int i = runs;
		auto swapping = std::make_unique<swapper>(top, "d", "link");
		child ch(tool, {"8", "8", "/dev/stdin", "d/out.spr"}, opts);
		ch.feed(payload.substr(0, first));
		// Where the run's new file is, with the names held still while the
		// test looks: a replacement's is in the folder the run opened; a
		// sprite rewritten in place has none, and shows afterwards that it
		// was written in d, by its name.
		unsigned long swaps = swapping->stop();
		bool victims = !pendingsprite("/proc/self/fd/" + std::to_string(victim), "out.spr").empty();
		bool ds = !pendingsprite("/proc/self/fd/" + std::to_string(d), "out.spr").empty();
		swapping = std::make_unique<swapper>(top, "d", "link");
		if (c.signalled) {
			ASSERT_EQ(kill(ch.pid(), SIGTERM), 0);
		}
		outcome r = ch.finish();
		if ((swaps + swapping->stop()) % 2 == 1) {
			ASSERT_EQ(renameat2(top, "d", top, "link", RENAME_EXCHANGE), 0);
		}

		if (c.signalled) {
			EXPECT_EQ(r.signal, SIGTERM) << "run " << i;
			EXPECT_EQ(r.err, progress) << "run " << i;
		} else {
			EXPECT_EQ(r.status, 2) << "run " << i;
			EXPECT_EQ(r.err, progress + "tilewright: cannot write 'd/out.spr': File too large\n") << "run " << i;
		}
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(holds(dir.read("victim/out.spr"), precious)) << "run " << i;
		auto got = dir.read("d/out.spr");
		bool inplace = c.hardlinked && !got;
		if (inplace) {
			// The run wrote in d, in place: it emptied the file and removed
			// its name.
			EXPECT_TRUE(holds(dir.read("d/other.spr"), "")) << "run " << i;
			fixture();
		} else {
			EXPECT_TRUE(holds(got, old)) << "run " << i;
			if (c.hardlinked) {
				EXPECT_TRUE(holds(dir.read("d/other.spr"), old)) << "run " << i;
			}
		}
		EXPECT_EQ(victims + ds + inplace, 1) << "run " << i << ": a new file in victim " << victims << ", in d " << ds
						      << ", d/out.spr rewritten in place " << inplace;
		invictim += victims;
		ind += ds || inplace;
		EXPECT_EQ(dir.list(), untouched) << "run " << i;
		if (HasFailure())
			break;
	}
	close(top);
	close(victim);
	close(d);
	std::printf("%d of %d runs wrote in victim, the others in d\n", invictim, runs);
	EXPECT_GT(invictim, 0) << "no run opened victim through the link";
	EXPECT_GT(ind, 0) << "no run opened d itself";
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderSwap,
			 testing::Values(swapcase{"ReplacedWriteFails", false, false},
					 swapcase{"ReplacedSignalled", false, true},
					 swapcase{"InPlaceWriteFails", true, false}, swapcase{"InPlaceSignalled", true, true}),
			 [](const testing::TestParamInfo<swapcase> &i) { return i.param.name; });

struct betweencase {
	const char *name;
	bool linkbefore; // d is a link to one, and goes; otherwise d is a folder, renamed to one
	bool linkafter;  // the new d is a link to two; otherwise a new folder
};

void PrintTo(const betweencase &c, std::ostream *os) { *os << c.name; }

class FolderSwapBetweenSprites : public testing::TestWithParam<betweencase> {};

TEST_P(FolderSwapBetweenSprites, TheNextSpriteGoesWhereItsPathLeadsThen)
{
	// A batch writes two sprites in d, one after the other, and d is moved
	// away, or its link turned elsewhere, or either put in the other's
	// place, while the first is written: the first goes to the folder it
	// was opened in, the second where d/ leads when it starts, though the
	// batch kept the first one's folder open.
	const betweencase &c = GetParam();
	tempdir dir;
	dir.write("img.png", "abc");
	if (c.linkbefore) {
		ASSERT_EQ(mkdir((dir / "one").c_str(), 0755), 0);
		ASSERT_EQ(symlink("one", (dir / "d").c_str()), 0);
	} else {
		ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
	}
	if (c.linkafter) {
		ASSERT_EQ(mkdir((dir / "two").c_str(), 0755), 0);
	}
	ASSERT_EQ(mkfifo((dir / "held.fifo").c_str(), 0600), 0);
	int writer = open((dir / "held.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	dir.write("sheets.list", "1 1 held.fifo d/first.spr\n2 2 img.png d/second.spr\n");
	childoptions opts;
	opts.cwd = dir.path();
	child ch(batch, {"-j1", "-f", "sheets.list"}, opts);
	ASSERT_TRUE(eventually([&] { return !pendingsprite(dir / (c.linkbefore ? "one" : "d"), "first.spr").empty(); }));
	if (c.linkbefore) {
		ASSERT_EQ(unlink((dir / "d").c_str()), 0);
	} else {
		ASSERT_EQ(rename((dir / "d").c_str(), (dir / "one").c_str()), 0);
	}
	if (c.linkafter) {
		ASSERT_EQ(symlink("two", (dir / "d").c_str()), 0);
	} else {
		ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
	}
	close(writer); // the first image ends
	outcome r = ch.finish();

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(dir.read("one/first.spr"), sprite(1, 1, ""));
	const std::string second = c.linkafter ? "two/second.spr" : "d/second.spr";
	EXPECT_TRUE(holds(dir.read(second), sprite(2, 2, "abc")));
	std::vector<std::string> files = {"held.fifo", "img.png", "one/", "one/first.spr", "sheets.list", second};
	files.push_back(c.linkafter ? "d" : "d/");
	if (c.linkafter)
		files.push_back("two/");
	EXPECT_EQ(dir.list(), sorted(files));
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderSwapBetweenSprites,
			 testing::Values(betweencase{"Renamed", false, false}, betweencase{"LinkTurned", true, true},
					 betweencase{"TurnedIntoALink", false, true},
					 betweencase{"LinkTurnedIntoAFolder", true, false}),
			 [](const testing::TestParamInfo<betweencase> &i) { return i.param.name; });

struct targetswapcase {
	const char *name;
	bool whole; // DIR itself is moved away and a link put in its place; otherwise its folder art/a
};

void PrintTo(const targetswapcase &c, std::ostream *os) { *os << c.name; }

class TargetSwap : public testing::TestWithParam<targetswapcase> {};

TEST_P(TargetSwap, NothingGoesThroughTheLink)
{
	// -t out over art/a/1.png, a FIFO art/a/2.png that holds the batch
	// part-way, and a third sheet. While the FIFO holds it, out/art/a, or
	// out itself, is moved away and a link to another folder put in its
	// place, as another user could in a shared folder. Nothing is written
	// through the link: under a folder that became one, the third sprite,
	// in that folder too, fails, naming it, though the batch had the folder
	// open for the first two; with DIR itself swapped, every sprite goes
	// under the folder the batch opened first, and the third one's folder,
	// still to be made, is made there.
	const targetswapcase &c = GetParam();
	tempdir dir;
	for (const char *folder : {"art", "art/a", "art/a/sub", "out", "other"})
		ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
	dir.write("art/a/1.png", "one");
	const std::string third = c.whole ? "art/a/sub/3.png" : "art/a/3.png";
	dir.write(third, "three");
	ASSERT_EQ(mkfifo((dir / "art/a/2.png").c_str(), 0600), 0);
	int writer = open((dir / "art/a/2.png").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	childoptions opts;
	opts.cwd = dir.path();
	child ch(batch, {"-j1", "-s", "1x1", "-t", "out", "art/a/1.png", "art/a/2.png", third}, opts);
	// The second sprite is under way, in the folder out/art/a, when the
	// swap comes: the first one there, so that the unfinished file, which
	// may be unnamed and then says nothing of its sprite, is the second's.
	ASSERT_TRUE(eventually([&] {
		return dir.read("out/art/a/1.png.spr").has_value() && !pendingsprite(dir / "out/art/a", "2.png.spr").empty();
	}));
	const std::string moved = c.whole ? "out.moved" : "out/art/moved";
	const std::string swapped = c.whole ? "out" : "out/art/a";
	ASSERT_EQ(rename((dir / swapped).c_str(), (dir / moved).c_str()), 0);
	ASSERT_EQ(symlink(c.whole ? "other" : "../../other", (dir / swapped).c_str()), 0);
	ASSERT_EQ(write(writer, "two", 3), 3);
	close(writer); // the FIFO ends
	outcome r = ch.finish();

	const std::string first = c.whole ? "out.moved/art/a/" : "out/art/moved/";
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.read(first + "1.png.spr"), sprite(1, 1, "one"));
	EXPECT_EQ(dir.read(first + "2.png.spr"), sprite(1, 1, "two"));
	std::vector<std::string> files = {"art/", "art/a/", "art/a/1.png", "art/a/2.png", "art/a/sub/", third,
					  "other/", swapped, first + "1.png.spr", first + "2.png.spr"};
	if (c.whole) {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(dir.read(first + "sub/3.png.spr"), sprite(1, 1, "three"));
		for (const char *f : {"out.moved/", "out.moved/art/", "out.moved/art/a/", "out.moved/art/a/sub/",
				      "out.moved/art/a/sub/3.png.spr"})
			files.push_back(f);
	} else {
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, "tilewright-batch: cannot write 'out/art/a/3.png.spr': its folder 'out/art/a' is a "
				 "symbolic link\n");
		for (const char *f : {"out/", "out/art/", "out/art/moved/"})
			files.push_back(f);
	}
	EXPECT_EQ(dir.list(), sorted(files)) << "the folder the link leads to must stay empty";
}

INSTANTIATE_TEST_SUITE_P(Cases, TargetSwap,
			 testing::Values(targetswapcase{"FolderBelowBecomesALink", false},
					 targetswapcase{"TargetItselfBecomesALink", true}),
			 [](const testing::TestParamInfo<targetswapcase> &i) { return i.param.name; });

class ImageSwap : public testing::TestWithParam<bool> {};

TEST_P(ImageSwap, NeverWritesTheImage)
{
	// Another program keeps exchanging out.spr with a hard link of the image,
	// so the output path names the image at moments. The image is never
	// written, and a failed run removes none of its names: each run writes
	// its sprite, or finds that the output is the image, or, because each
	// exchange touches the image's change time, finds that the image changed
	// while it was read, or, when every look finds the path changed again
	// before it could be held, gives up without touching anything. A sprite
	// renamed over out.spr while that names the image takes the name from
	// the image, as mv would; its bytes stay.
	const bool hardlinked = GetParam();
	tempdir dir;
	const std::string payload = mixedbytes(200000, 71), expected = sprite(8, 8, payload);
	dir.write("img.png", payload);
	int top = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(top, 0);
	const ino_t image = inode(dir / "img.png");
	const std::string same = "tilewright: 'img.png' and 'out.spr' are the same file\n",
			  changed = progress + "tilewright: cannot read 'img.png': it changed while it was read\n",
			  kept = "tilewright: cannot open 'out.spr': it kept changing while it was opened\n";
	childoptions opts;
	opts.cwd = dir.path();
	int wrote = 0, refused = 0, failed = 0, gaveup = 0, runs = 0;
	for (int i = 0; i < 100; ++i) {
		++runs;
		for (auto name : {"out.spr", "imglink", "other.spr"})
			unlink((dir / name).c_str());
		dir.write("out.spr", old);
		ASSERT_EQ(link((dir / "img.png").c_str(), (dir / "imglink").c_str()), 0);
		if (hardlinked) {
			ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
		}

		// Back-to-back exchanges, or one every 0.5 to 2 ms: about a run's time.
		swapper s(top, "out.spr", "imglink", static_cast<useconds_t>(i % 2 * (500 + i % 8 * 250)));
		outcome r = runchild(tool, {"8", "8", "img.png", "out.spr"}, opts);
		s.stop();

		ASSERT_TRUE(readfile(dir / "img.png") == payload) << "run " << i << " wrote the image: " << r.err;
		// What each of the two exchanged names holds: I the image itself,
		// S the new sprite, O the old one, E an empty file, - nothing.
		auto kind = [&](const char *name) {
			auto got = dir.read(name);
			return inode(dir / name) == image ? 'I'
			       : !got		       ? '-'
			       : *got == expected       ? 'S'
			       : *got == old	       ? 'O'
			       : got->empty()	       ? 'E'
						       : '?';
		};
		std::string pair = {kind("out.spr"), kind("imglink")};
		std::sort(pair.begin(), pair.end());
		// The one of the two that is not the image: in place, other.spr's
		// file.
		ino_t spritename = inode(dir / (kind("out.spr") == 'I' ? "imglink" : "out.spr"));
		EXPECT_EQ(r.out, "");
		if (r.status == 0) {
			++wrote;
			EXPECT_EQ(r.err, progress) << "run " << i;
			if (hardlinked) {
				EXPECT_EQ(pair, "IS") << "run " << i;
				EXPECT_TRUE(holds(dir.read("other.spr"), expected)) << "run " << i;
				EXPECT_EQ(spritename, inode(dir / "other.spr")) << "run " << i;
			} else {
				EXPECT_TRUE(pair == "IS" || pair == "OS") << "run " << i << ": " << pair;
			}
		} else if (r.status == 2 && (r.err == same || r.err == changed || r.err == kept)) {
			++(r.err == same ? refused : r.err == changed ? failed : gaveup);
			if (hardlinked && r.err == changed) {
				// Emptied in place, and its name removed if the path still
				// led to it.
				EXPECT_TRUE(pair == "EI" || pair == "-I") << "run " << i << ": " << pair;
				EXPECT_TRUE(holds(dir.read("other.spr"), "")) << "run " << i;
				if (pair == "EI") {
					EXPECT_EQ(spritename, inode(dir / "other.spr")) << "run " << i;
				}
			} else {
				EXPECT_EQ(pair, "IO") << "run " << i << ": " << r.err;
				if (hardlinked) {
					EXPECT_TRUE(holds(dir.read("other.spr"), old)) << "run " << i;
					EXPECT_EQ(spritename, inode(dir / "other.spr")) << "run " << i;
				}
			}
		} else {
			ADD_FAILURE() << "run " << i << ": status " << r.status << ", signal " << r.signal << ": " << r.err;
		}
		for (auto &f : dir.list())
			EXPECT_TRUE(f == "img.png" || f == "imglink" || f == "out.spr" || f == "other.spr")
				<< "run " << i << " left " << f;
		if (HasFailure())
			break;
	}
	close(top);
	std::printf("of %d runs %d wrote the sprite, %d found the image at the output, %d saw the image change, "
		    "%d gave up\n",
		    runs, wrote, refused, failed, gaveup);
}

INSTANTIATE_TEST_SUITE_P(Modes, ImageSwap, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "HardLinked" : "Replaced"; });

// ---- Paths longer than PATH_MAX ------------------------------------------

// A folder more than PATH_MAX deep in dir, made one level at a time, and
// reached only through a descriptor. It goes again with the test, before the
// temporary folder does, whose removal takes whole paths.
class deepfolder {
public:
	explicit deepfolder(const tempdir &dir)
		: top_(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path_(dir.path())
	{
		const std::string name(200, 'd');
		int fd = dup(top_);
		while (path_.size() <= PATH_MAX) {
			path_ += "/" + name;
			mkdirat(fd, name.c_str(), 0755);
			int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			close(fd);
			fd = next;
		}
		fd_ = fd;
	}
	~deepfolder()
	{
		if (fd_ >= 0)
			close(fd_);
		removetree(top_, std::string(200, 'd').c_str());
		close(top_);
	}
	deepfolder(const deepfolder &) = delete;
	deepfolder &operator=(const deepfolder &) = delete;

	int fd() const { return fd_; }
	// Its whole path, which no system call takes.
	const std::string &path() const { return path_; }

	void write(const char *name, const std::string &bytes) const
	{
		int fd = openat(fd_, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		ASSERT_GE(fd, 0) << name;
		ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
		close(fd);
	}

	std::optional<std::string> read(const char *name) const
	{
		int fd = openat(fd_, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			return std::nullopt;
		std::string s;
		char buf[1 << 16];
		for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
			s.append(buf, static_cast<size_t>(n));
		close(fd);
		return s;
	}

	// Where the symbolic link name leads, or "" when it is not one.
	std::string linktarget(const char *name) const
	{
		char buf[PATH_MAX];
		ssize_t n = readlinkat(fd_, name, buf, sizeof buf);
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
	}

	std::vector<std::string> list() const
	{
		std::vector<std::string> names;
		if (DIR *d = fdopendir(dup(fd_))) {
			while (dirent *e = readdir(d))
				if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
					names.push_back(e->d_name);
			closedir(d);
		}
		return sorted(names);
	}

private:
	int top_, fd_ = -1;
	std::string path_;
};

struct deepcase {
	const char *name;
	bool oldsprite;          // real.spr holds an older sprite; otherwise the link dangles
	std::optional<rlim_t> limit; // a file-size limit that fails the run
};

void PrintTo(const deepcase &c, std::ostream *os) { *os << c.name; }

class PastPathMax : public testing::TestWithParam<deepcase> {};

TEST_P(PastPathMax, ALinkOutputStaysAndItsTargetIsWritten)
{
	const deepcase &c = GetParam();
	tempdir dir;
	deepfolder deep(dir);
	ASSERT_GE(deep.fd(), 0);
	ASSERT_EQ(faccessat(deep.fd(), ".", W_OK, 0), 0);
	ASSERT_NE(access(deep.path().c_str(), F_OK), 0);
	ASSERT_EQ(errno, ENAMETOOLONG);
	const std::string payload = mixedbytes(300000, 81);
	deep.write("img.png", payload);
	if (c.oldsprite)
		deep.write("real.spr", old);
	ASSERT_EQ(symlinkat("real.spr", deep.fd(), "out.spr"), 0);
	childoptions opts;
	opts.cwdfd = deep.fd();
	opts.fsizelimit = c.limit;

	outcome r = runchild(tool, {"8", "8", "img.png", "out.spr"}, opts);

	EXPECT_EQ(r.out, "");
	EXPECT_EQ(deep.linktarget("out.spr"), "real.spr");
	if (c.limit) {
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, progress + "tilewright: cannot write 'out.spr': File too large\n");
		EXPECT_TRUE(holds(deep.read("real.spr"), old));
	} else {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, progress);
		EXPECT_TRUE(holds(deep.read("real.spr"), sprite(8, 8, payload))) << "real.spr differs from the sprite";
	}
	EXPECT_EQ(deep.list(), (std::vector<std::string>{"img.png", "out.spr", "real.spr"}));
	EXPECT_TRUE(holds(deep.read("img.png"), payload));
}

INSTANTIATE_TEST_SUITE_P(Cases, PastPathMax,
			 testing::Values(deepcase{"DanglingLinkGetsItsTarget", false, std::nullopt},
					 deepcase{"LinkToASpriteReplacesTheSprite", true, std::nullopt},
					 deepcase{"FailedRunKeepsTheOldSprite", true, 100000}),
			 [](const testing::TestParamInfo<deepcase> &i) { return i.param.name; });

// ---- Sprites that a rename would lose ------------------------------------

struct lockedcase {
	const char *name;
	mode_t foldermode;      // of the folder, owned by root
	uid_t owner;            // of the sprite, mode 0666
	const char *reason;     // why the sprite cannot be removed
};

void PrintTo(const lockedcase &c, std::ostream *os) { *os << c.name; }

class NotRemovable : public testing::TestWithParam<lockedcase> {};

TEST_P(NotRemovable, RewrittenInPlaceAndEmptiedOnAFailure)
{
	// As an ordinary user, a sprite the user may write in a folder where the
	// user may not create a file, or may not replace someone else's, is
	// rewritten in place. A run that then fails cannot remove it, so it is
	// left empty rather than part-written.
	const lockedcase &c = GetParam();
	if (auto why = cannotrunas(tool, nobody); !why.empty())
		GTEST_SKIP() << why;
	// Someone else's sprite in a sticky world-writable folder is written
	// only where the kernel would let the shell's > write it.
	std::optional<fssetting> regular;
	if (c.foldermode & S_ISVTX) {
		regular.emplace("protected_regular", "0");
		if (!regular->why().empty())
			GTEST_SKIP() << regular->why();
	}
	tempdir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // so that the user reaches the folder
	ASSERT_EQ(mkdir((dir / "f").c_str(), 0755), 0);
	ASSERT_EQ(chmod((dir / "f").c_str(), c.foldermode), 0);
	const std::string payload = mixedbytes(300000, 91);
	dir.write("img.png", payload);
	dir.write("f/out.spr", old);
	ASSERT_EQ(chown((dir / "f/out.spr").c_str(), c.owner, c.owner), 0);
	ASSERT_EQ(chmod((dir / "f/out.spr").c_str(), 0666), 0);
	const ino_t before = inode(dir / "f/out.spr");
	const std::vector<std::string> files = {"f/", "f/out.spr", "img.png"};
	childoptions opts;
	opts.cwd = dir.path();
	opts.uid = nobody;

	outcome r = runchild(tool, {"8", "8", "img.png", "f/out.spr"}, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(holds(dir.read("f/out.spr"), sprite(8, 8, payload))) << "f/out.spr differs from the sprite";
	EXPECT_EQ(inode(dir / "f/out.spr"), before);
	EXPECT_EQ(dir.list(), files);

	opts.fsizelimit = 100000;
	r = runchild(tool, {"8", "8", "img.png", "f/out.spr"}, opts);

	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress + "tilewright: cannot write 'f/out.spr': File too large\n" +
				 "tilewright: cannot remove 'f/out.spr': " + c.reason + "\n");
	EXPECT_TRUE(holds(dir.read("f/out.spr"), ""));
	EXPECT_EQ(inode(dir / "f/out.spr"), before);
	EXPECT_EQ(dir.list(), files);
	EXPECT_TRUE(holds(dir.read("img.png"), payload));
}

INSTANTIATE_TEST_SUITE_P(Cases, NotRemovable,
			 testing::Values(lockedcase{"FolderTheUserCannotWrite", 0755, nobody, "Permission denied"},
					 lockedcase{"StickyFolderSomeoneElsesSprite", 01777, 1234, "Operation not permitted"}),
			 [](const testing::TestParamInfo<lockedcase> &i) { return i.param.name; });

struct keepcase {
	const char *name;
	mode_t mode;
	uid_t owner;                // of the sprite, in its group of the same number
	bool hardlinked;            // other.spr is a second name of the sprite
	bool xattr;                 // the sprite has a user extended attribute
	std::optional<uid_t> runas; // the run's user, owning the folder; root otherwise
	bool replaced;              // a new file takes the name; otherwise the old one is rewritten
	bool refused;               // the run may not write the sprite
};

void PrintTo(const keepcase &c, std::ostream *os) { *os << c.name; }

class WhatASpriteKeeps : public testing::TestWithParam<keepcase> {};

TEST_P(WhatASpriteKeeps, ItsModeOwnerLinksAndAttributes)
{
	const keepcase &c = GetParam();
	if (c.runas)
		if (auto why = cannotrunas(tool, *c.runas); !why.empty())
			GTEST_SKIP() << why;
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give the sprite another owner";
	tempdir dir;
	const std::string payload = mixedbytes(5000, 101), xattrname = "user.tilewright-test", xattrvalue = "kept";
	dir.write("img.png", payload);
	dir.write("out.spr", old);
	std::vector<std::string> files = {"img.png", "out.spr"};
	if (c.hardlinked) {
		ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0);
		files.push_back("other.spr");
	}
	if (c.xattr && setxattr((dir / "out.spr").c_str(), xattrname.c_str(), xattrvalue.data(), xattrvalue.size(), 0) != 0)
		GTEST_SKIP() << "this file system takes no user attributes: " << std::strerror(errno);
	ASSERT_EQ(chown((dir / "out.spr").c_str(), c.owner, c.owner), 0);
	ASSERT_EQ(chmod((dir / "out.spr").c_str(), c.mode), 0);
	childoptions opts;
	opts.cwd = dir.path();
	if (c.runas) {
		ASSERT_EQ(chown(dir.path().c_str(), *c.runas, *c.runas), 0);
		opts.uid = c.runas;
	}
	struct stat before;
	ASSERT_EQ(lstat((dir / "out.spr").c_str(), &before), 0);

	outcome r = runchild(tool, {"8", "8", "img.png", "out.spr"}, opts);

	EXPECT_EQ(r.out, "");
	if (c.refused) {
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, "tilewright: cannot open 'out.spr': Permission denied\n");
		EXPECT_TRUE(holds(dir.read("out.spr"), old));
	} else {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, progress);
		EXPECT_TRUE(holds(dir.read("out.spr"), sprite(8, 8, payload)));
		if (c.hardlinked) {
			EXPECT_TRUE(holds(dir.read("other.spr"), sprite(8, 8, payload)));
		}
	}
	struct stat after;
	ASSERT_EQ(lstat((dir / "out.spr").c_str(), &after), 0);
	EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << (c.replaced ? "rewritten in place" : "replaced");
	EXPECT_EQ(after.st_mode & 07777, c.mode);
	EXPECT_EQ(after.st_uid, c.owner);
	EXPECT_EQ(after.st_gid, c.owner);
	EXPECT_EQ(after.st_nlink, c.hardlinked ? 2u : 1u);
	if (c.xattr) {
		char value[64];
		ssize_t n = getxattr((dir / "out.spr").c_str(), xattrname.c_str(), value, sizeof value);
		EXPECT_EQ(n > 0 ? std::string(value, static_cast<size_t>(n)) : "", xattrvalue);
	}
	EXPECT_EQ(dir.list(), sorted(files));
	EXPECT_TRUE(holds(dir.read("img.png"), payload));
}

TEST(WhatASpriteKeeps, ItsCapabilitiesAndSetIdBitsThoughTheKernelDropsThemOnAWrite)
{
	// A program's file capabilities, as setcap gives them, and its set-user-ID
	// bit: the kernel removes both from a file at a change of owner and at
	// its first write, so the new file takes them after the last.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give a file capabilities";
	tempdir dir;
	const std::string payload = mixedbytes(300000, 102);
	dir.write("img.png", payload);
	dir.write("out.spr", old);
	ASSERT_EQ(chown((dir / "out.spr").c_str(), 1234, 1234), 0);
	ASSERT_EQ(chmod((dir / "out.spr").c_str(), 04755), 0);
	// CAP_NET_BIND_SERVICE, permitted and effective.
	struct vfs_cap_data caps = {};
	caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
	caps.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
	if (setxattr((dir / "out.spr").c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) != 0)
		GTEST_SKIP() << "this file system takes no file capabilities: " << std::strerror(errno);
	const ino_t before = inode(dir / "out.spr");
	childoptions opts;
	opts.cwd = dir.path();

	outcome r = runchild(tool, {"8", "8", "img.png", "out.spr"}, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(holds(dir.read("out.spr"), sprite(8, 8, payload)));
	EXPECT_NE(inode(dir / "out.spr"), before) << "rewritten in place";
	struct stat after;
	ASSERT_EQ(lstat((dir / "out.spr").c_str(), &after), 0);
	EXPECT_EQ(after.st_mode & 07777, 04755u);
	EXPECT_EQ(after.st_uid, 1234u);
	struct vfs_cap_data got = {};
	EXPECT_EQ(getxattr((dir / "out.spr").c_str(), "security.capability", &got, sizeof got),
		  static_cast<ssize_t>(XATTR_CAPS_SZ_2))
		<< std::strerror(errno);
	EXPECT_EQ(got.magic_etc, caps.magic_etc);
	EXPECT_EQ(got.data[0].permitted, caps.data[0].permitted);
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, WhatASpriteKeeps,
	testing::Values(keepcase{"ModeAndOwnerGoToTheNewFile", 0640, 1234, false, false, std::nullopt, true, false},
			keepcase{"HardLinkedRewrittenInPlace", 0644, 0, true, false, std::nullopt, false, false},
			keepcase{"AttributeGoesToTheNewFile", 0644, 0, false, true, std::nullopt, true, false},
			keepcase{"ReadOnlyIsRefused", 0444, nobody, false, false, nobody, false, true}),
	[](const testing::TestParamInfo<keepcase> &i) { return i.param.name; });

} // namespace
