// End-to-end tests of what a replacement shows to another local user and
// what it keeps of the old sprite: the new file's permissions from its first
// instant, a folder's default ACL, set-user-ID bits, chattr flags, the
// kernel's link protection and its protection of files in sticky folders,
// mount points and sealed folders, a reader that holds the sprite's lock,
// and a FIFO whose reader comes late. Every file, link, mount and user folder lives
// in the test's own folder; mounts live in a mount namespace of the run's
// own (unshare -m), which ends with it.
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <ostream>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace {

const std::string tool = TILEWRIGHT;
const std::string batch = TILEWRIGHT_BATCH;
const std::string unshare = UNSHARE; // empty when unshare was not found
const std::string old = "an older sprite";
const std::string accessacl = "system.posix_acl_access", defaultacl = "system.posix_acl_default";

// A POSIX ACL as the kernel stores it in an attribute: version 2, then
// each entry's tag, permission bits and id, little-endian.
struct aclentry {
	uint16_t tag, perm;
	uint32_t id;
};
std::string aclvalue(const std::vector<aclentry> &entries)
{
	std::string v;
	auto put = [&](uint32_t x, int bytes) {
		for (int i = 0; i < bytes; ++i)
			v += static_cast<char>(x >> (8 * i));
	};
	put(2, 4);
	for (auto &e : entries) {
		put(e.tag, 2);
		put(e.perm, 2);
		put(e.id, 4);
	}
	return v;
}
constexpr uint16_t userobj = 1, user = 2, groupobj = 4, mask = 0x10, other = 0x20;
constexpr uint32_t noid = 0xffffffff;

bool hasattr(const std::string &path, const std::string &name)
{
	return lgetxattr(path.c_str(), name.c_str(), nullptr, 0) >= 0;
}

// Another user that opens every file created in a folder the moment it
// appears, in a process of its own, as an attacker watching with inotify
// would.
class watcher {
public:
	watcher(const std::string &dir, uid_t uid)
	{
		int ready[2];
		if (pipe(opened_) != 0 || pipe(ready) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			close(opened_[0]);
			close(ready[0]);
			if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
				_exit(1);
			int in = inotify_init();
			if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_CREATE) < 0)
				_exit(1);
			if (write(ready[1], "r", 1) != 1)
				_exit(1);
			alignas(struct inotify_event) char buf[4096];
			for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
				for (char *p = buf; p < buf + n;) {
					auto *e = reinterpret_cast<struct inotify_event *>(p);
					char path[4096];
					snprintf(path, sizeof path, "%s/%s", dir.c_str(), e->name);
					int fd = open(path, O_RDONLY | O_NONBLOCK);
					if (fd >= 0 && write(opened_[1], "o", 1) != 1)
						_exit(1);
					p += sizeof *e + e->len;
				}
			}
			_exit(0);
		}
		close(opened_[1]);
		close(ready[1]);
		char c;
		started_ = read(ready[0], &c, 1) == 1;
		close(ready[0]);
	}
	~watcher()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		close(opened_[0]);
	}
	watcher(const watcher &) = delete;
	watcher &operator=(const watcher &) = delete;

	bool started() const { return started_; }
	// How many files it opened; stops it.
	int stop()
	{
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		pid_ = -1;
		int n = 0;
		char buf[256];
		for (ssize_t got; (got = read(opened_[0], buf, sizeof buf)) > 0;)
			n += static_cast<int>(got);
		return n;
	}

private:
	pid_t pid_ = -1;
	int opened_[2] = {-1, -1};
	bool started_ = false;
};

// ---- The new file beside a private sprite --------------------------------

struct privatecase {
	const char *name;
	mode_t umask;
	bool defaultacl; // the folder's default ACL gives the other user read and write
};

void PrintTo(const privatecase &c, std::ostream *os) { *os << c.name; }

class PrivateSprite : public testing::TestWithParam<privatecase> {};

TEST_P(PrivateSprite, AnotherUserNeverOpensItsNewFile)
{
	const privatecase &c = GetParam();
	if (auto why = cannotrunas(tool, nobody); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // so that the other user reaches the folder
	if (c.defaultacl) {
		std::string acl = aclvalue({{userobj, 7, noid}, {user, 6, nobody}, {groupobj, 5, noid}, {mask, 7, noid},
					    {other, 5, noid}});
		if (setxattr(dir.path().c_str(), defaultacl.c_str(), acl.data(), acl.size(), 0) != 0)
			GTEST_SKIP() << "this file system takes no ACL: " << std::strerror(errno);
	}
	const std::string payload = mixedbytes(20000, 31);
	dir.write("img.png", payload);
	childoptions opts;
	opts.cwd = dir.path();
	opts.umask = c.umask;
	watcher spy(dir.path(), nobody);
	ASSERT_TRUE(spy.started());

	int failed = 0;
	for (int i = 0; i < 100; ++i) {
		unlink((dir / "out.spr").c_str());
		int fd = open((dir / "out.spr").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(fchmod(fd, 0600), 0);
		removexattr((dir / "out.spr").c_str(), accessacl.c_str()); // what the default ACL gave it
		close(fd);
		outcome r = runchild(tool, {"8", "8", "img.png", "out.spr"}, opts);
		failed += r.status != 0;
	}
	int opened = spy.stop();

	EXPECT_EQ(failed, 0);
	EXPECT_EQ(opened, 0) << "the other user opened " << opened << " new files of a 0600 sprite";
	struct stat st;
	ASSERT_EQ(stat((dir / "out.spr").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_FALSE(hasattr(dir / "out.spr", accessacl)) << "the folder's default ACL reached the sprite";
	EXPECT_TRUE(holds(dir.read("out.spr"), sprite(8, 8, payload)));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, PrivateSprite,
			 testing::Values(privatecase{"UmaskZero", 0, false}, privatecase{"UsualUmask", 022, false},
					 privatecase{"DefaultAclUmaskZero", 0, true},
					 privatecase{"DefaultAclStrictUmask", 077, true}),
			 [](const testing::TestParamInfo<privatecase> &i) { return i.param.name; });

TEST(PrivateSprite, ANewSpriteTakesTheFoldersDefaultAcl)
{
	// With no old sprite to take after, the sprite is made as any file there.
	tempdir dir;
	std::string acl =
		aclvalue({{userobj, 7, noid}, {user, 6, nobody}, {groupobj, 5, noid}, {mask, 7, noid}, {other, 5, noid}});
	if (setxattr(dir.path().c_str(), defaultacl.c_str(), acl.data(), acl.size(), 0) != 0)
		GTEST_SKIP() << "this file system takes no ACL: " << std::strerror(errno);
	dir.write("img.png", "abc");
	childoptions opts;
	opts.cwd = dir.path();
	opts.umask = 077; // which a default ACL overrides

	outcome r = runchild(tool, {"8", "8", "img.png", "out.spr"}, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	struct stat st;
	ASSERT_EQ(stat((dir / "out.spr").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0664u); // 0666 within the ACL: its mask rw-, other r-x
	EXPECT_TRUE(hasattr(dir / "out.spr", accessacl));
	EXPECT_TRUE(holds(dir.read("out.spr"), sprite(8, 8, "abc")));
}

// The folder and its out.spr given to the other user, who then runs the tool
// on them: a sprite that an unprivileged owner has.
outcome runasowner(const tempdir &dir)
{
	EXPECT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
	struct stat st;
	if (stat((dir / "out.spr").c_str(), &st) == 0 && st.st_uid != nobody) { // a chown clears set-ID bits
		EXPECT_EQ(chown((dir / "out.spr").c_str(), nobody, nobody), 0);
	}
	childoptions opts;
	opts.cwd = dir.path();
	opts.uid = nobody;
	return runchild(tool, {"8", "8", "img.png", "out.spr"}, opts);
}

// ---- Set-user-ID and set-group-ID bits -----------------------------------

class SetIdBits : public testing::TestWithParam<mode_t> {};

TEST_P(SetIdBits, SurviveTheReplacementOfAnUnprivilegedOwnersSprite)
{
	const mode_t mode = GetParam();
	if (auto why = cannotrunas(tool, nobody); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	dir.write("img.png", mixedbytes(5000, 33));
	dir.write("out.spr", old);
	ASSERT_EQ(chown((dir / "out.spr").c_str(), nobody, nobody), 0);
	ASSERT_EQ(chmod((dir / "out.spr").c_str(), mode), 0); // after chown, which clears set-ID bits
	const ino_t before = inode(dir / "out.spr");

	outcome r = runasowner(dir);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	struct stat st;
	ASSERT_EQ(stat((dir / "out.spr").c_str(), &st), 0);
	EXPECT_NE(st.st_ino, before) << "rewritten in place, not replaced";
	EXPECT_EQ(st.st_mode & 07777, mode);
	EXPECT_EQ(st.st_uid, nobody);
	EXPECT_TRUE(holds(dir.read("out.spr"), sprite(8, 8, mixedbytes(5000, 33))));
}

INSTANTIATE_TEST_SUITE_P(Modes, SetIdBits, testing::Values(04755, 02755, 06755),
			 [](const testing::TestParamInfo<mode_t> &i) {
				 return "Mode" + std::to_string((i.param >> 9) * 1000 + 755);
			 });

// ---- chattr flags ---------------------------------------------------------

struct flagcase {
	const char *name;
	int flag;
	bool unprivileged; // the sprite, its folder and the run are another user's, who may not set the flag
};

void PrintTo(const flagcase &c, std::ostream *os) { *os << c.name; }

class ChattrFlag : public testing::TestWithParam<flagcase> {};

TEST_P(ChattrFlag, GoesToTheNewFileOrTheSpriteIsRewrittenInPlace)
{
	const flagcase &c = GetParam();
	if (c.unprivileged)
		if (auto why = cannotrunas(tool, nobody); !why.empty())
			GTEST_SKIP() << why;
	tempdir dir;
	dir.write("img.png", "abc");
	dir.write("out.spr", old);
	if (c.unprivileged) {
		ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
		ASSERT_EQ(chown((dir / "out.spr").c_str(), nobody, nobody), 0);
	}
	int fd = open((dir / "out.spr").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	int flags = 0;
	bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= c.flag, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
	int err = errno;
	close(fd);
	if (!set)
		GTEST_SKIP() << "this file system takes no " << c.name << " flag: " << std::strerror(err);
	const ino_t before = inode(dir / "out.spr");
	childoptions opts;
	opts.cwd = dir.path();
	if (c.unprivileged)
		opts.uid = nobody;

	outcome r = runchild(tool, {"8", "8", "img.png", "out.spr"}, opts);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(inode(dir / "out.spr") == before, c.unprivileged) << (c.unprivileged ? "replaced" : "rewritten in place");
	fd = open((dir / "out.spr").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	int now = 0;
	EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &now), 0);
	close(fd);
	EXPECT_EQ(now, flags);
	EXPECT_TRUE(holds(dir.read("out.spr"), sprite(8, 8, "abc")));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
}

INSTANTIATE_TEST_SUITE_P(Flags, ChattrFlag,
			 testing::Values(flagcase{"NoAtime", FS_NOATIME_FL, false}, flagcase{"NoDump", FS_NODUMP_FL, false},
					 flagcase{"Sync", FS_SYNC_FL, false}, flagcase{"NoCopyOnWrite", FS_NOCOW_FL, false},
					 flagcase{"JournalledDataTheOwnerMayNotSet", FS_JOURNAL_DATA_FL, true}),
			 [](const testing::TestParamInfo<flagcase> &i) { return i.param.name; });

TEST(UnsettableAttribute, KeepsTheSpriteInPlaceWithIt)
{
	// A security attribute that the sprite's owner can see but not set: a
	// new file could not have it, so the sprite is rewritten in place.
	if (auto why = cannotrunas(tool, nobody); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	dir.write("img.png", "abc");
	dir.write("out.spr", old);
	const std::string name = "security.tilewright-test";
	if (setxattr((dir / "out.spr").c_str(), name.c_str(), "kept", 4, 0) != 0)
		GTEST_SKIP() << "this file system takes no security attribute: " << std::strerror(errno);
	const ino_t before = inode(dir / "out.spr");

	outcome r = runasowner(dir);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	EXPECT_EQ(inode(dir / "out.spr"), before) << "replaced, and the attribute lost";
	char value[16];
	EXPECT_EQ(getxattr((dir / "out.spr").c_str(), name.c_str(), value, sizeof value), 4);
	EXPECT_TRUE(holds(dir.read("out.spr"), sprite(8, 8, "abc")));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"img.png", "out.spr"}));
}

// ---- The kernel's link protection -----------------------------------------

// Runs the tool in a mount namespace of its own, where
// /proc/sys/fs/protected_symlinks reads as setting, and, when bind is set,
// bind.first is mounted over bind.second first. Skips the test where that
// cannot be done.
outcome runmounted(const tempdir &dir, const std::string &setting, std::vector<std::string> args,
		   const std::vector<std::pair<std::string, std::string>> &binds = {})
{
	dir.write(".setting", setting + "\n");
	std::string script = "mount --bind .setting /proc/sys/fs/protected_symlinks || exit 99\n";
	for (auto &[from, to] : binds)
		script += "mount --bind '" + from + "' '" + to + "' || exit 99\n";
	script += "rm .setting\nexec \"$@\"\n";
	args.insert(args.begin(), {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", tool});
	childoptions opts;
	opts.cwd = dir.path();
	return runchild(unshare, args, opts);
}

struct linkcase {
	const char *name;
	const char *setting;
	uid_t linkowner, folderowner; // of the link sticky/out.spr and of the sticky folder
	bool dangling;                // the link leads to a name with no file
	bool followed;
};

void PrintTo(const linkcase &c, std::ostream *os) { *os << c.name; }

class LinkProtection : public testing::TestWithParam<linkcase> {};

TEST_P(LinkProtection, FollowsALinkOnlyWhereTheKernelWould)
{
	const linkcase &c = GetParam();
	if (std::string why = cannotmakemountnamespace(); !why.empty())
		GTEST_SKIP() << why;
	tempdir dir;
	ASSERT_EQ(mkdir((dir / "private").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((dir / "sticky").c_str(), 0755), 0);
	ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
	ASSERT_EQ(chown((dir / "sticky").c_str(), c.folderowner, c.folderowner), 0);
	dir.write("private/target.spr", old);
	dir.write("img.png", "abc");
	const std::string target = dir / (c.dangling ? "private/none.spr" : "private/target.spr");
	ASSERT_EQ(symlink(target.c_str(), (dir / "sticky/out.spr").c_str()), 0);
	ASSERT_EQ(lchown((dir / "sticky/out.spr").c_str(), c.linkowner, c.linkowner), 0);

	outcome r = runmounted(dir, c.setting, {"8", "8", "img.png", "sticky/out.spr"});
	if (r.status == 99)
		GTEST_SKIP() << "cannot mount in a namespace of the run's own: " << r.err;

	EXPECT_EQ(r.out, "");
	const std::string made = sprite(8, 8, "abc");
	std::vector<std::string> files = {"img.png", "private/", "private/target.spr", "sticky/", "sticky/out.spr"};
	if (c.followed) {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, progress);
		EXPECT_TRUE(holds(dir.read(c.dangling ? "private/none.spr" : "private/target.spr"), made));
		if (c.dangling)
			files.insert(files.begin() + 2, "private/none.spr");
	} else {
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, "tilewright: cannot open 'sticky/out.spr': Permission denied\n");
		EXPECT_TRUE(holds(dir.read("private/target.spr"), old));
	}
	EXPECT_EQ(dir.list(), files);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LinkProtection,
	testing::Values(linkcase{"AnotherUsersLinkIsRefused", "1", nobody, 0, false, false},
			linkcase{"AnotherUsersDanglingLinkCreatesNothing", "1", nobody, 0, true, false},
			linkcase{"TheFoldersOwnersLinkIsFollowed", "1", nobody, nobody, false, true},
			linkcase{"TheRunsOwnLinkIsFollowed", "1", 0, nobody, false, true},
			linkcase{"WithoutTheSettingEveryLinkIsFollowed", "0", nobody, 0, true, true}),
	[](const testing::TestParamInfo<linkcase> &i) { return i.param.name; });

// ---- Where a rename cannot go ---------------------------------------------

// Whether statx here says which mount a file is on, as Linux does since 5.8.
bool mountids()
{
	struct statx sx;
	return statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id != 0;
}

TEST(RenameCannotGo, ASpriteThatIsAMountPointIsRewrittenInPlace)
{
	if (std::string why = cannotmakemountnamespace(); !why.empty())
		GTEST_SKIP() << why;
	if (!mountids())
		GTEST_SKIP() << "statx says no mount ids here (Linux before 5.8, or an emulator), so a file bind-mounted "
				"from its own file system is not seen as a mount point";
	tempdir dir;
	dir.write("img.png", "abc");
	dir.write("out.spr", old);
	dir.write("elsewhere.spr", "the mounted file");

	outcome r = runmounted(dir, "0", {"8", "8", "img.png", "out.spr"}, {{"elsewhere.spr", "out.spr"}});
	if (r.status == 99)
		GTEST_SKIP() << "cannot mount in a namespace of the run's own: " << r.err;

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, progress);
	EXPECT_TRUE(holds(dir.read("elsewhere.spr"), sprite(8, 8, "abc"))) << "the mounted file";
	EXPECT_TRUE(holds(dir.read("out.spr"), old)) << "the file under the mount";
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"elsewhere.spr", "img.png", "out.spr"}));
}

struct sealedcase {
	const char *name;
	int flag;        // of the folder f
	bool oldsprite;  // f/out.spr is there before the run
};

void PrintTo(const sealedcase &c, std::ostream *os) { *os << c.name; }

class SealedFolder : public testing::TestWithParam<sealedcase> {};

TEST_P(SealedFolder, TheSpriteIsWrittenAtItsNameAndNothingIsLeft)
{
	const sealedcase &c = GetParam();
	tempdir dir;
	ASSERT_EQ(mkdir((dir / "f").c_str(), 0755), 0);
	if (c.oldsprite)
		dir.write("f/out.spr", old);
	dir.write("img.png", mixedbytes(5000, 35));
	const ino_t before = inode(dir / "f/out.spr");
	if (!folderflag(dir / "f", c.flag, true))
		GTEST_SKIP() << "cannot make a folder append-only or immutable here: " << std::strerror(errno);
	childoptions opts;
	opts.cwd = dir.path();

	outcome r = runchild(tool, {"8", "8", "img.png", "f/out.spr"}, opts);
	outcome failedrun = [&] {
		childoptions limited = opts;
		limited.fsizelimit = 1000; // the run fails mid-sprite
		return runchild(tool, {"8", "8", "img.png", "f/out.spr"}, limited);
	}();
	auto files = dir.list();
	auto got = dir.read("f/out.spr");
	ASSERT_TRUE(folderflag(dir / "f", c.flag, false));

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	if (c.oldsprite) {
		EXPECT_EQ(inode(dir / "f/out.spr"), before) << "replaced, not rewritten in place";
	}
	EXPECT_EQ(failedrun.status, 2);
	EXPECT_EQ(failedrun.err, progress + "tilewright: cannot write 'f/out.spr': File too large\n" +
					 "tilewright: cannot remove 'f/out.spr': Operation not permitted\n");
	EXPECT_TRUE(holds(got, "")) << "the failed run's sprite, which the folder keeps";
	EXPECT_EQ(files, (std::vector<std::string>{"f/", "f/out.spr", "img.png"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SealedFolder,
			 testing::Values(sealedcase{"AppendOnlyWithASprite", FS_APPEND_FL, true},
					 sealedcase{"AppendOnlyWithout", FS_APPEND_FL, false},
					 sealedcase{"ImmutableWithASprite", FS_IMMUTABLE_FL, true}),
			 [](const testing::TestParamInfo<sealedcase> &i) { return i.param.name; });

// ---- A reader's lock ------------------------------------------------------

TEST(ReadersLock, TheWaitIsSaidOnceAndTheRunGoesOnWhenItGoes)
{
	tempdir dir;
	dir.write("img.png", "abc");
	dir.write("out.spr", old);
	ASSERT_EQ(link((dir / "out.spr").c_str(), (dir / "other.spr").c_str()), 0); // rewritten in place
	int reader = open((dir / "out.spr").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	ASSERT_EQ(flock(reader, LOCK_SH), 0);
	childoptions opts;
	opts.cwd = dir.path();

	child c(tool, {"8", "8", "img.png", "out.spr"}, opts);
	ASSERT_TRUE(eventually([&] { return waitsonlock(c.pid()); }));
	EXPECT_TRUE(holds(dir.read("out.spr"), old)) << "touched before the lock was had";
	close(reader);
	outcome r = c.finish();

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "tilewright: waiting for another program's lock on 'out.spr'\n" + progress);
	EXPECT_TRUE(holds(dir.read("other.spr"), sprite(8, 8, "abc")));
}

// ---- The kernel's protection of files in sticky folders -------------------

// What is at s/img.png.spr, in the sticky folder s, before the run.
enum class planted {
	file,     // a regular file: replaced
	hardlink, // a regular file with a second name, s/second.spr: rewritten in place
	fifo,     // with a reader waiting on it
	device,   // /dev/null's numbers
	folder,   // which no open for writing takes
	link,     // a symbolic link to target
};

struct stickycase {
	const char *name;
	planted what;
	const char *fifos, *regular, *symlinks; // fs.protected_fifos, _regular and _symlinks while it runs
	mode_t foldermode;                      // of s, in nobody's group
	uid_t folderowner;                      // of s
	uid_t owner;                            // of what is planted; for a link, of its target
	uid_t linkowner;                        // of a link itself
	const char *target;                     // where a link leads
	const char *refused;                    // why the run fails, as the shell's > would; nullptr: it writes
	uid_t runas = 0;                        // the run's user, and the image's owner
};

const char *const denied = "Permission denied";

void PrintTo(const stickycase &c, std::ostream *os) { *os << c.name; }

class StickyFolder : public testing::TestWithParam<std::tuple<stickycase, bool>> {};

// Everything a run could change of the file at path, but its bytes.
struct kept {
	uid_t uid;
	gid_t gid;
	mode_t mode;
	nlink_t links;
	bool operator==(const kept &) const = default;
};
std::ostream &operator<<(std::ostream &os, const kept &k)
{
	return os << "uid " << k.uid << " gid " << k.gid << " mode " << std::oct << k.mode << std::dec << " links "
		  << k.links;
}
kept keptof(const std::string &path)
{
	struct stat st {};
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return {st.st_uid, st.st_gid, st.st_mode, st.st_nlink};
}

// What a reader open on fd without blocking finds there, to the end.
std::string drain(int fd)
{
	std::string got;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		got.append(buf, static_cast<size_t>(n));
	return got;
}

// The reason the shell's > of path, an O_CREAT open that creates nothing
// where something is, fails when uid runs it; 0 where it opens.
int shellopen(const std::string &path, uid_t uid)
{
	const char *p = path.c_str();
	pid_t pid = fork();
	if (pid == 0) {
		if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
			_exit(255);
		int fd = open(p, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
		_exit(fd >= 0 ? 0 : errno);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
		return -1;
	return WEXITSTATUS(status);
}

TEST_P(StickyFolder, AnotherUsersFileIsWrittenOnlyWhereTheShellsRedirectionWouldBe)
{
	// Another user plants a file where root's run is to write a sprite of a
	// secret. Where the kernel would refuse the shell's > of it, the run
	// refuses it as well, and the planted file and its reader get nothing.
	const auto &[c, batched] = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to plant another user's files";
	if (c.runas != 0)
		if (auto why = cannotrunas(tool, c.runas); !why.empty())
			GTEST_SKIP() << why;
	fssetting fifos("protected_fifos", c.fifos), regular("protected_regular", c.regular),
		symlinks("protected_symlinks", c.symlinks);
	for (auto *s : {&fifos, &regular, &symlinks})
		if (!s->why().empty())
			GTEST_SKIP() << s->why();
	tempdir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "s").c_str(), 0755), 0);
	ASSERT_EQ(chown((dir / "s").c_str(), c.folderowner, nobody), 0);
	ASSERT_EQ(chmod((dir / "s").c_str(), c.foldermode), 0);
	ASSERT_EQ(mkdir((dir / "private").c_str(), 0700), 0);
	const std::string secret = "root's secret " + mixedbytes(3000, 41), spr = "s/img.png.spr";
	dir.write("s/img.png", secret);
	ASSERT_EQ(chmod((dir / "s/img.png").c_str(), 0600), 0);
	ASSERT_EQ(chown((dir / "s/img.png").c_str(), c.runas, c.runas), 0);
	std::string file = spr; // where the sprite goes, if anywhere
	switch (c.what) {
	case planted::file:
	case planted::hardlink:
		dir.write(spr, old);
		ASSERT_EQ(chown((dir / spr).c_str(), c.owner, c.owner), 0);
		ASSERT_EQ(chmod((dir / spr).c_str(), c.runas != 0 ? 0666 : 0644), 0); // so that the run may write it
		if (c.what == planted::hardlink) {
			ASSERT_EQ(link((dir / spr).c_str(), (dir / "s/second.spr").c_str()), 0);
		}
		break;
	case planted::fifo:
		ASSERT_EQ(mkfifo((dir / spr).c_str(), 0644), 0);
		ASSERT_EQ(chown((dir / spr).c_str(), c.owner, c.owner), 0);
		break;
	case planted::device:
		ASSERT_EQ(mknod((dir / spr).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
		ASSERT_EQ(chown((dir / spr).c_str(), c.owner, c.owner), 0);
		break;
	case planted::folder:
		ASSERT_EQ(mkdir((dir / spr).c_str(), 0755), 0);
		ASSERT_EQ(chown((dir / spr).c_str(), c.owner, c.owner), 0);
		break;
	case planted::link:
		file = c.target;
		dir.write(file, old);
		ASSERT_EQ(chown((dir / file).c_str(), c.owner, c.owner), 0);
		ASSERT_EQ(chmod((dir / file).c_str(), c.owner == 0 ? 0600 : 0644), 0);
		ASSERT_EQ(symlink((dir / file).c_str(), (dir / spr).c_str()), 0);
		ASSERT_EQ(lchown((dir / spr).c_str(), c.linkowner, c.linkowner), 0);
		break;
	}
	int reader = c.what == planted::fifo ? open((dir / spr).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
	ASSERT_EQ(reader >= 0, c.what == planted::fifo); // the other user's cat, waiting
	// The table against the kernel itself: an O_CREAT open of what is
	// there, which creates nothing where something is.
	const int shell = shellopen(dir / spr, c.runas);
	ASSERT_GE(shell, 0) << "cannot run the open as uid " << c.runas;
	EXPECT_STREQ(shell != 0 ? std::strerror(shell) : nullptr, c.refused) << "the kernel decides otherwise";
	const kept before = keptof(dir / file);
	const std::vector<std::string> files = dir.list();
	childoptions opts;
	opts.cwd = dir.path();
	if (c.runas != 0)
		opts.uid = c.runas;

	outcome r = runchild(batched ? batch : tool, {"8", "8", "s/img.png"}, opts);
	const std::string fed = reader >= 0 ? drain(reader) : "";
	if (reader >= 0)
		close(reader);

	const std::string name = batched ? "tilewright-batch" : "tilewright";
	EXPECT_EQ(r.out, "");
	if (c.refused != nullptr) {
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, name + ": cannot open '" + spr + "': " + c.refused + "\n");
	} else {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, batched ? "" : progress);
	}
	const std::string want = c.refused != nullptr ? old : sprite(8, 8, secret);
	if (c.what == planted::fifo) {
		EXPECT_TRUE(holds(fed, c.refused != nullptr ? "" : want)) << "what the FIFO's reader got";
	} else if (c.what != planted::device && c.what != planted::folder) {
		EXPECT_TRUE(holds(dir.read(file), want)) << file;
	}
	if (c.what == planted::hardlink) {
		EXPECT_TRUE(holds(dir.read("s/second.spr"), want));
	}
	EXPECT_EQ(keptof(dir / file), before) << file;
	EXPECT_EQ(dir.list(), files);
	EXPECT_TRUE(holds(dir.read("s/img.png"), secret));
}

constexpr uid_t root = 0;

INSTANTIATE_TEST_SUITE_P(
	Cases, StickyFolder,
	testing::Combine(
		testing::Values(
			// A regular file, replaced where it is not refused: protected_regular.
			stickycase{"FileWithoutTheSetting", planted::file, "2", "0", "1", 01777, root, nobody, 0, nullptr, nullptr},
			stickycase{"FileWorldWritable", planted::file, "0", "1", "1", 01777, root, nobody, 0, nullptr, denied},
			stickycase{"FileWorldWritableAtTwo", planted::file, "0", "2", "1", 01777, root, nobody, 0, nullptr, denied},
			stickycase{"FileGroupWritableAtOne", planted::file, "2", "1", "1", 01775, root, nobody, 0, nullptr, nullptr},
			stickycase{"FileGroupWritableAtTwo", planted::file, "0", "2", "1", 01775, root, nobody, 0, nullptr, denied},
			stickycase{"FileNotSticky", planted::file, "2", "2", "1", 0777, root, nobody, 0, nullptr, nullptr},
			stickycase{"FileOfTheFoldersOwner", planted::file, "2", "2", "1", 01777, nobody, nobody, 0, nullptr, nullptr},
			stickycase{"TheRunsOwnFile", planted::file, "2", "2", "1", 01777, nobody, root, 0, nullptr, nullptr},
			// Run by an ordinary user: its own file, and a third user's.
			stickycase{"AsAnotherUserItsOwnFile", planted::file, "2", "2", "1", 01777, root, nobody, 0, nullptr, nullptr,
				   nobody},
			stickycase{"AsAnotherUserAThirdUsersFile", planted::file, "0", "1", "1", 01777, root, 1234, 0, nullptr, denied,
				   nobody},
			// Two links, so rewritten in place where it is not refused.
			stickycase{"HardLinkedWithoutTheSetting", planted::hardlink, "2", "0", "1", 01777, root, nobody, 0, nullptr, nullptr},
			stickycase{"HardLinkedWorldWritable", planted::hardlink, "0", "1", "1", 01777, root, nobody, 0, nullptr, denied},
			stickycase{"HardLinkedGroupWritableAtTwo", planted::hardlink, "0", "2", "1", 01775, root, nobody, 0, nullptr, denied},
			stickycase{"TheRunsOwnFileHardLinked", planted::hardlink, "2", "2", "1", 01777, nobody, root, 0, nullptr, nullptr},
			// A FIFO: protected_fifos.
			stickycase{"FifoWithoutTheSetting", planted::fifo, "0", "2", "1", 01777, root, nobody, 0, nullptr, nullptr},
			stickycase{"FifoWorldWritable", planted::fifo, "1", "0", "1", 01777, root, nobody, 0, nullptr, denied},
			stickycase{"FifoWorldWritableAtTwo", planted::fifo, "2", "0", "1", 01777, root, nobody, 0, nullptr, denied},
			stickycase{"FifoGroupWritableAtOne", planted::fifo, "1", "2", "1", 01775, root, nobody, 0, nullptr, nullptr},
			stickycase{"FifoGroupWritableAtTwo", planted::fifo, "2", "0", "1", 01775, root, nobody, 0, nullptr, denied},
			stickycase{"FifoOfTheFoldersOwner", planted::fifo, "2", "2", "1", 01777, nobody, nobody, 0, nullptr, nullptr},
			// Any other type: refused in a world-writable folder whatever the settings.
			stickycase{"DeviceWorldWritable", planted::device, "0", "0", "1", 01777, root, nobody, 0, nullptr, denied},
			stickycase{"DeviceGroupWritable", planted::device, "2", "2", "1", 01775, root, nobody, 0, nullptr, nullptr},
			// A folder, which the kernel refuses for what it is first.
			stickycase{"Folder", planted::folder, "2", "2", "1", 01777, root, nobody, 0, nullptr, "Is a directory"},
			// A link: protected_symlinks for the link, and the setting of the
			// file it leads to in the folder that holds that file.
			stickycase{"AnotherUsersLink", planted::link, "0", "0", "1", 01777, root, root, nobody, "private/target.spr", denied},
			stickycase{"AnotherUsersLinkWithoutTheSetting", planted::link, "2", "2", "0", 01777, root, root, nobody,
				   "private/target.spr", nullptr},
			stickycase{"TheRunsOwnLinkToAnotherUsersFile", planted::link, "0", "1", "1", 01777, root, nobody, root,
				   "s/target.spr", denied},
			stickycase{"TheRunsOwnLinkToAnotherUsersFileWithoutTheSetting", planted::link, "2", "0", "1", 01777, root,
				   nobody, root, "s/target.spr", nullptr}),
		testing::Bool()),
	[](const testing::TestParamInfo<std::tuple<stickycase, bool>> &i) {
		const stickycase &c = std::get<0>(i.param);
		return std::string(c.name) + (c.refused != nullptr ? "IsRefused" : "IsWritten") +
		       (std::get<1>(i.param) ? "_Batch" : "_Tilewright");
	});

// ---- A file planted at a new sprite's name while it is written ------------

struct plantcase {
	const char *name;
	const char *regular;  // fs.protected_regular
	mode_t foldermode;    // of d, root's
	bool fifo;            // a FIFO is planted; otherwise a regular file
	uid_t owner;          // of the planted file
	mode_t mode;          // of the planted file
	const char *refused;  // the reason the run gives, or nullptr where the sprite replaces the file
};

void PrintTo(const plantcase &c, std::ostream *os) { *os << c.name; }

class PlantedMeanwhile : public testing::TestWithParam<plantcase> {};

TEST_P(PlantedMeanwhile, IsTakenAsAnOldSpriteWouldBe)
{
	// No file is at d/out.spr when the run looks, and one is planted there
	// while the run waits for the rest of its image, a FIFO the test holds
	// open: the run's unnamed new sprite then meets it when it is linked.
	// That file is taken as the old sprite it would have been, had it been
	// there at the look-up: refused where the kernel refuses the shell's >,
	// its owner and mode kept where it is replaced, and left alone where it
	// could not be replaced losing nothing.
	const plantcase &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to plant another user's files";
	fssetting regular("protected_regular", c.regular);
	if (!regular.why().empty())
		GTEST_SKIP() << regular.why();
	tempdir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
	ASSERT_EQ(chmod((dir / "d").c_str(), c.foldermode), 0);
	ASSERT_EQ(mkfifo((dir / "held.fifo").c_str(), 0600), 0);
	int writer = open((dir / "held.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	childoptions opts;
	opts.cwd = dir.path();
	opts.umask = 022;
	child ch(tool, {"1", "1", "held.fifo", "d/out.spr"}, opts);
	bool unnamed = eventually([&] { return !pendingsprite(dir / "d", "out.spr").empty(); });
	if (!unnamed) {
		close(writer);
		ch.finish();
		FAIL() << "the run made no new file";
	}
	if (unnamedfiles(dir / "d").empty()) {
		close(writer);
		ch.finish();
		GTEST_SKIP() << "this file system makes no unnamed files: the new file is named, and never linked";
	}
	const std::string spr = dir / "d/out.spr";
	if (c.fifo) {
		ASSERT_EQ(mkfifo(spr.c_str(), c.mode), 0);
	} else {
		dir.write("d/out.spr", "planted");
	}
	ASSERT_EQ(chown(spr.c_str(), c.owner, c.owner), 0);
	ASSERT_EQ(chmod(spr.c_str(), c.mode), 0);
	const kept planted = keptof(spr);
	close(writer); // the image ends, empty
	outcome r = ch.finish();

	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.list(), (std::vector<std::string>{"d/", "d/out.spr", "held.fifo"}));
	if (c.refused != nullptr) {
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, progress + "tilewright: cannot write 'd/out.spr': " + c.refused + "\n");
		EXPECT_EQ(keptof(spr), planted);
		if (!c.fifo) {
			EXPECT_EQ(dir.read("d/out.spr"), "planted");
		}
	} else {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, progress);
		EXPECT_EQ(dir.read("d/out.spr"), sprite(1, 1, ""));
		EXPECT_EQ(keptof(spr), planted) << "the sprite shows what the planted file showed, and no more";
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, PlantedMeanwhile,
	testing::Values(
		plantcase{"AnotherUsersFileInAStickyFolderIsRefusedAsTheShellsRedirectionIs", "1", 01777, false, nobody,
			  0644, denied},
		plantcase{"AnotherUsersFileInAStickyFolderWithoutTheSettingKeepsItsOwner", "0", 01777, false, nobody,
			  0640, nullptr},
		plantcase{"TheRunsOwnPrivateFileStaysPrivate", "0", 0755, false, 0, 0600, nullptr},
		plantcase{"AFifoIsLeftAlone", "0", 0755, true, 0, 0644, "File exists"}),
	[](const testing::TestParamInfo<plantcase> &i) { return i.param.name; });

// ---- A FIFO at the sprite's path ------------------------------------------

// True while one of pid's threads waits in the open of a FIFO for the other end.
bool waitsforreader(pid_t pid)
{
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(tasks.c_str());
	if (d == nullptr)
		return false;
	bool waits = false;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		int fd = open((tasks + "/" + e->d_name + "/wchan").c_str(), O_RDONLY | O_CLOEXEC);
		char buf[64] = {};
		if (fd >= 0 && read(fd, buf, sizeof buf - 1) > 0 && std::strcmp(buf, "wait_for_partner") == 0)
			waits = true;
		if (fd >= 0)
			close(fd);
	}
	closedir(d);
	return waits;
}

struct readercase {
	const char *name;
	bool batched; // tilewright-batch -j2, with a second entry
	bool late;    // the reader opens the FIFO only once the run waits for it; otherwise it is there first
};

void PrintTo(const readercase &c, std::ostream *os) { *os << c.name; }

class FifoSprite : public testing::TestWithParam<readercase> {};

TEST_P(FifoSprite, AWaitForItsReaderIsSaidOnceAndTheReaderGetsTheWholeSprite)
{
	// More than a pipe holds, and read only after a while: a writer left
	// without blocking would fail with EAGAIN.
	const readercase &c = GetParam();
	tempdir dir;
	const std::string payload = mixedbytes(300000, 43);
	dir.write("a.png", payload);
	std::vector<std::string> args = {"8", "8", "a.png"}, files = {"a.png", "a.png.spr"};
	if (c.batched) {
		dir.write("b.png", "the other sheet");
		args = {"-j2", "8", "8", "a.png", "b.png"};
		files.insert(files.end(), {"b.png", "b.png.spr"});
	}
	ASSERT_EQ(mkfifo((dir / "a.png.spr").c_str(), 0644), 0);
	int reader = -1, holder = -1;
	if (!c.late) {
		reader = open((dir / "a.png.spr").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(reader, 0);
		ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0); // from here its reads wait for a writer
		// A writer of the test's own, so that the reader sees no end
		// before the run has begun.
		holder = open((dir / "a.png.spr").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(holder, 0);
	}
	childoptions opts;
	opts.cwd = dir.path();

	child run(c.batched ? batch : tool, args, opts);
	if (c.late) {
		ASSERT_TRUE(eventually([&] { return waitsforreader(run.pid()); }));
		if (c.batched) { // the other entry goes on meanwhile
			EXPECT_TRUE(eventually([&] { return holds(dir.read("b.png.spr"), sprite(8, 8, "the other sheet")); }));
			EXPECT_TRUE(waitsforreader(run.pid()));
		}
		reader = open((dir / "a.png.spr").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(reader, 0);
	}
	std::string got;
	std::thread drainer([&] {
		usleep(200000);
		char buf[1 << 16];
		for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
			got.append(buf, static_cast<size_t>(n));
	});
	outcome r = run.finish();
	if (holder >= 0)
		close(holder);
	drainer.join();
	close(reader);

	const std::string name = c.batched ? "tilewright-batch" : "tilewright";
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, (c.late ? name + ": waiting for a reader of 'a.png.spr'\n" : "") + (c.batched ? "" : progress));
	EXPECT_TRUE(holds(got, sprite(8, 8, payload)));
	if (c.batched) {
		EXPECT_TRUE(holds(dir.read("b.png.spr"), sprite(8, 8, "the other sheet")));
	}
	struct stat st;
	ASSERT_EQ(lstat((dir / "a.png.spr").c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	EXPECT_EQ(dir.list(), files);
}

INSTANTIATE_TEST_SUITE_P(Cases, FifoSprite,
			 testing::Values(readercase{"LateReader", false, true}, readercase{"LateReaderBatch", true, true},
					 readercase{"ReaderFirst", false, false},
					 readercase{"ReaderFirstBatch", true, false}),
			 [](const testing::TestParamInfo<readercase> &i) { return i.param.name; });

TEST(FifoSprite, ASignalWhileItWaitsEndsTheRunAndLeavesTheFifoAlone)
{
	// On one thread and on a worker thread, whose signals the main one takes.
	struct run {
		const std::string &program;
		std::vector<std::string> args;
	};
	for (const run &p : {run{tool, {"8", "8", "a.png"}}, run{batch, {"-j2", "8", "8", "a.png", "b.png"}}}) {
		SCOPED_TRACE(p.program);
		tempdir dir;
		dir.write("a.png", "abc");
		dir.write("b.png", "def");
		ASSERT_EQ(mkfifo((dir / "a.png.spr").c_str(), 0644), 0);
		childoptions opts;
		opts.cwd = dir.path();

		child c(p.program, p.args, opts);
		ASSERT_TRUE(eventually([&] { return waitsforreader(c.pid()); }));
		std::vector<std::string> files = {"a.png", "a.png.spr", "b.png"};
		if (&p.program == &batch) { // the other entry is done meanwhile
			EXPECT_TRUE(eventually([&] { return holds(dir.read("b.png.spr"), sprite(8, 8, "def")); }));
			files.push_back("b.png.spr");
		}
		ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
		outcome r = c.finish();

		EXPECT_EQ(r.signal, SIGTERM);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, std::string(&p.program == &batch ? "tilewright-batch" : "tilewright") +
					 ": waiting for a reader of 'a.png.spr'\n");
		struct stat st;
		ASSERT_EQ(lstat((dir / "a.png.spr").c_str(), &st), 0);
		EXPECT_TRUE(S_ISFIFO(st.st_mode));
		EXPECT_EQ(dir.list(), files);
	}
}

} // namespace
