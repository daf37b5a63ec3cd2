#include "oldRecords.h"

#include "messages.h"
#include "treeRecords.h"
#include "uniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the file or folder open on fd is the run's own, as the records
// must be.
bool own(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The whole of name in the folder open on dir, if it is a regular file of
// the run's own. False where it is missing or is not.
bool readown(int dir, const char *name, bytestring &out, struct stat *st = nullptr)
{
	out.clear();
	uniquefd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	struct stat s;
	if (!fd.ok() || fstat(fd.get(), &s) != 0 || !S_ISREG(s.st_mode) || !own(fd.get()))
		return false;
	if (st != nullptr)
		*st = s;
	char buf[65536];
	for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		out.append(buf, static_cast<std::size_t>(n));
	}
	return !out.failed();
}

// What the old records name, gathered: the sprites' naming paths (NUL-ended),
// the folders above that the include made (absolute), and whether every
// folder's last whole run is newer than the program.
struct gathered {
	bytestring sprites, parents;
	bool marked = true;
	struct timespec program {};
};

// Each line's last blank-separated field of a ".sheets" list: a sprite's
// path as make named it, which under DIR/ gives its naming path.
void takesheets(const bytestring &text, const bytestring &prefix, gathered &g)
{
	const char *p = text.c_str(), *end = p + text.size();
	while (p < end) {
		const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
		const char *e = nl != nullptr ? nl : end;
		const char *field = e;
		while (field > p && field[-1] != ' ')
			--field;
		std::size_t n = static_cast<std::size_t>(e - field);
		if (n > prefix.size() + 4 && std::memcmp(field, prefix.c_str(), prefix.size()) == 0 &&
		    std::memcmp(e - 4, ".spr", 4) == 0)
			g.sprites.append(field + prefix.size(), n - prefix.size() - 4).push('\0');
		p = e + (nl != nullptr);
	}
}

// The names of a list, one a line, made absolute.
void takeparents(const bytestring &text, const bytestring &cwd, gathered &g)
{
	const char *p = text.c_str(), *end = p + text.size();
	while (p < end) {
		const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
		const char *e = nl != nullptr ? nl : end;
		if (e > p) {
			abspath(g.parents, cwd.c_str(), cwd.size(), p, static_cast<std::size_t>(e - p));
			g.parents.push('\0');
		}
		p = e + (nl != nullptr);
	}
}

// A ".done" mark in the folder open on dir: one older than the program, or
// none, means the include would have written that folder's sprites again.
void takemark(int dir, const char *name, gathered &g)
{
	struct stat st;
	if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_mtim.tv_sec < g.program.tv_sec ||
	    (st.st_mtim.tv_sec == g.program.tv_sec && st.st_mtim.tv_nsec < g.program.tv_nsec))
		g.marked = false;
}

// Removes a folder of the run's own that a stopped make left, with what it
// holds, files and folders of its own, beneath dir.
void removetree(int dir, const char *name)
{
	uniquefd fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!fd.ok() || !own(fd.get()))
		return;
	alignas(dirent64) char buf[16384];
	for (ssize_t n; (n = getdents64(fd.get(), buf, sizeof buf)) > 0;) {
		for (ssize_t at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			at += d->d_reclen;
			if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
				continue;
			if (d->d_type == DT_DIR)
				removetree(fd.get(), d->d_name);
			else
				unlinkat(fd.get(), d->d_name, 0);
		}
	}
	unlinkat(dir, name, AT_REMOVEDIR);
}

// 1.4.0's records in the state folder: gathered, then removed.
void take140(int state, const bytestring &prefix, const bytestring &cwd, gathered &g, bool &found)
{
	bytestring folders, text;
	if (!readown(state, ".folders", folders))
		return;
	found = true;
	if (readown(state, ".parents", text))
		takeparents(text, cwd, g);
	// Each folder of sheets: "./" is the state folder's top.
	const char *p = folders.c_str(), *end = p + folders.size();
	while (p < end) {
		const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
		const char *e = nl != nullptr ? nl : end;
		bytestring rel;
		rel.append(p, static_cast<std::size_t>(e - p));
		p = e + (nl != nullptr);
		while (!rel.empty() && rel.back() == '/')
			rel.truncate(rel.size() - 1);
		if (rel.empty())
			continue;
		bool top = std::strcmp(rel.c_str(), ".") == 0;
		uniquefd dir(top ? dup(state) : openat(state, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!dir.ok() || !own(dir.get()))
			continue;
		if (readown(dir.get(), ".sheets", text))
			takesheets(text, prefix, g);
		takemark(dir.get(), ".done", g);
		for (const char *name : {".sheets", ".key", ".done"})
			unlinkat(dir.get(), name, 0);
		// The records' folders, each once it is empty, deepest first.
		for (std::size_t n = rel.size(); !top && n > 0;) {
			bytestring up;
			up.append(rel.c_str(), n);
			if (unlinkat(state, up.c_str(), AT_REMOVEDIR) != 0)
				break;
			const char *slash = static_cast<const char *>(memrchr(rel.c_str(), '/', n));
			n = slash != nullptr ? static_cast<std::size_t>(slash - rel.c_str()) : 0;
		}
	}
	unlinkat(state, ".folders", 0);
	unlinkat(state, ".parents", 0);
	// What stopped makes left: ".new." and six letters.
	alignas(dirent64) char buf[16384];
	for (ssize_t n; (n = getdents64(state, buf, sizeof buf)) > 0;) {
		for (ssize_t at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			at += d->d_reclen;
			if (std::strncmp(d->d_name, ".new.", 5) == 0 && std::strlen(d->d_name) == 11)
				removetree(state, d->d_name);
		}
	}
	lseek(state, 0, SEEK_SET);
}

// 1.3's records in DIR/.tilewright, only where it holds nothing but them.
void take13(int target, const bytestring &prefix, const bytestring &cwd, gathered &g, bool &found)
{
	uniquefd dir(openat(target, ".tilewright", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!dir.ok() || !own(dir.get()))
		return;
	alignas(dirent64) char buf[16384];
	bool only = true;
	for (ssize_t n; only && (n = getdents64(dir.get(), buf, sizeof buf)) > 0;) {
		for (ssize_t at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			at += d->d_reclen;
			const char *name = d->d_name;
			std::size_t len = std::strlen(name);
			auto ends = [&](const char *s) {
				std::size_t k = std::strlen(s);
				return len > k && std::strcmp(name + len - k, s) == 0;
			};
			if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strcmp(name, "parents") == 0 ||
			    ends(".sheets") || ends(".key") || ends(".done") || std::strncmp(name, "new.", 4) == 0)
				continue;
			only = false;
		}
	}
	if (!only)
		return;
	found = true;
	lseek(dir.get(), 0, SEEK_SET);
	bytestring text;
	if (readown(dir.get(), "parents", text))
		takeparents(text, cwd, g);
	for (ssize_t n; (n = getdents64(dir.get(), buf, sizeof buf)) > 0;) {
		for (ssize_t at = 0; at < n;) {
			auto *d = reinterpret_cast<dirent64 *>(buf + at);
			at += d->d_reclen;
			std::size_t len = std::strlen(d->d_name);
			if (len > 7 && std::strcmp(d->d_name + len - 7, ".sheets") == 0) {
				if (readown(dir.get(), d->d_name, text))
					takesheets(text, prefix, g);
				bytestring mark;
				mark.append(d->d_name, len - 7).append(".done");
				takemark(dir.get(), mark.c_str(), g);
			}
		}
	}
	dir.reset(-1);
	removetree(target, ".tilewright");
}

} // namespace

int takeoverold(treerecords &records, const char *target, const bytestring &cwd)
{
	// The sprites' paths as the include wrote them: TILEWRIGHT_SPRITES, less
	// a leading "./" and the slashes at its end, and a slash.
	bytestring prefix;
	const char *t = target;
	while (t[0] == '.' && t[1] == '/')
		t += 2;
	prefix.append(t);
	while (prefix.size() > 1 && prefix.back() == '/')
		prefix.truncate(prefix.size() - 1);
	if (std::strcmp(prefix.c_str(), ".") == 0)
		prefix.clear();
	else
		prefix.push('/');
	gathered g;
	struct stat program;
	if (programfile(program))
		g.program = program.st_mtim;
	else
		g.marked = false;
	bool found = false;
	take140(records.folder(), prefix, cwd, g, found);
	uniquefd dir(open(target, O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (dir.ok())
		take13(dir.get(), prefix, cwd, g, found);
	if (!found)
		return 0;
	// The sprites' own folder, which the include made and removed too.
	abspath(g.parents, cwd.c_str(), cwd.size(), target, std::strlen(target));
	g.parents.push('\0');
	// The folders of the sprites, made by the include.
	bytestring folders;
	for (std::size_t at = 0; at < g.sprites.size();) {
		const char *name = g.sprites.c_str() + at;
		std::size_t n = std::strlen(name);
		at += n + 1;
		for (const char *s = name; (s = std::strchr(s, '/')) != nullptr; ++s)
			folders.append(name, static_cast<std::size_t>(s - name)).push('\0');
	}
	if (g.sprites.failed() || g.parents.failed() || folders.failed()) {
		fail("cannot keep", "the old records", ENOMEM);
		return 2;
	}
	int err = folders.empty() ? 0 : records.record("folders", folders.c_str(), folders.size());
	if (err == 0 && !g.parents.empty())
		err = records.record("parents", g.parents.c_str(), g.parents.size());
	if (err != 0) {
		fail("cannot write", records.path(), err);
		return 2;
	}
	if (int status = records.addsprites(g.sprites))
		return status;
	return g.marked ? records.programdone() : 0;
}
