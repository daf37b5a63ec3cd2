#include "depFile.h"

#include "fullWrite.h"
#include "messages.h"
#include "sheetTree.h"
#include "treeOptions.h"
#include "treePlan.h"
#include "uniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *depfileproblem(const char *path, std::size_t n)
{
	if (std::memchr(path, '\n', n) != nullptr)
		return "has a newline in its name, which a depfile cannot hold";
	if (std::memchr(path, '\r', n) != nullptr)
		return "has a carriage return in its name, which a depfile cannot hold";
	return nullptr;
}

int depfile::begin(const char *file, const char *target)
{
	file_ = file;
	struct stat none {}; // no image: the depfile is made of nothing on disk
	if (int err = out_.open(fileat::path(file), file, none)) {
		fail("cannot open", file, err);
		return 2;
	}
	if (int err = out_.begin()) {
		fail("cannot write", file, err);
		discardafter(out_, file);
		return 2;
	}
	escaped(target, std::strlen(target));
	text_.push(':');
	return 0;
}

void depfile::escaped(const char *s, std::size_t n)
{
	for (std::size_t i = 0; i < n; ++i) {
		char c = s[i];
		if (c == ' ' || c == '\t') {
			// The backslashes right before a blank are doubled, then the
			// blank escaped, as GCC writes them and make and Ninja read them.
			for (std::size_t j = i; j > 0 && s[j - 1] == '\\'; --j)
				text_.push('\\');
			text_.push('\\');
		} else if (c == '#') {
			text_.push('\\');
		} else if (c == '$') {
			text_.push('$');
		}
		text_.push(c);
	}
}

int depfile::flush()
{
	if (err_ == 0 && text_.failed())
		err_ = ENOMEM;
	if (err_ == 0)
		err_ = writeall(out_.fd(), text_.c_str(), text_.size());
	text_.clear();
	return err_;
}

void depfile::input(const char *path, std::size_t n)
{
	text_.append(" \\\n ");
	escaped(path, n);
	if (text_.size() >= 65536)
		flush();
}

int depfile::commit()
{
	text_.push('\n');
	int err = flush();
	if (err == 0)
		err = out_.commit();
	if (err != 0) {
		fail("cannot write", file_, err);
		discardafter(out_, file_);
		return 2;
	}
	return 0;
}

struct timespec stampnow()
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME_COARSE, &now);
	if (now.tv_nsec > 0) {
		--now.tv_nsec;
	} else {
		--now.tv_sec;
		now.tv_nsec = 999999999;
	}
	return now;
}

int writestamp(const char *stamp, const struct timespec &at)
{
	uniquefd fd(open(stamp, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
	struct timespec times[2] = {at, at};
	int err = !fd.ok() ? errno : futimens(fd.get(), times) != 0 ? errno : fd.close() != 0 ? errno : 0;
	if (err != 0) {
		fail("cannot write", stamp, err);
		return 2;
	}
	return 0;
}

namespace {

// Calls each(path, n) for every input a tree run read: each frame-size file,
// each folder searched, and, with sheets, each sheet. False when the plan
// could not be read, said.
template <class F> bool eachinput(const treesettings &t, const sheettree &tree, treeplan &plan, bool sheets, F each)
{
	for (int i = 0; i < t.nsizefiles; ++i)
		if (std::strcmp(t.sizefiles[i], "-") != 0)
			each(t.sizefiles[i], std::strlen(t.sizefiles[i]));
	bytestring path;
	for (std::size_t i = 0; i < tree.size(); ++i) {
		if (tree.isfile(i))
			continue;
		path.clear();
		tree.shown(i, path);
		each(path.c_str(), path.size());
	}
	if (!sheets)
		return true;
	plan.rewind();
	plannedsheet s;
	int err = 0;
	std::size_t folder = static_cast<std::size_t>(-1), base = 0;
	while (plan.next(s, err)) {
		if (s.folder != folder) {
			folder = s.folder;
			path.clear();
			tree.shown(folder, path);
			if (!path.empty() && path.back() != '/')
				path.push('/');
			base = path.size();
		}
		path.truncate(base);
		path.append(s.name, s.namelen);
		each(path.c_str(), path.size());
	}
	if (err != 0)
		fail("cannot read", "the plan of the run", err);
	return err == 0;
}

} // namespace

// --depfile: every input the run read, and every folder of sprites below
// DIR, whose time tells a build that a sprite in it was removed. A listing
// (-n without -u, sheets false) depends on the folders and frame-size files
// alone: a sheet's own change lists nothing new. Returns 0, or 2 after the
// message.
int writedepfile(const treesettings &t, const char *target, bool sheets, const sheettree &tree, treeplan &plan)
{
	depfile dep;
	if (int status = dep.begin(t.depfile, t.stamp != nullptr ? t.stamp : t.depfile))
		return status;
	if (!eachinput(t, tree, plan, sheets, [&dep](const char *p, std::size_t n) { dep.input(p, n); }))
		return 2;
	// The folders of sprites: what a build that writes in them depends on,
	// and a listing's does not (a configure step would run again after each
	// build that wrote).
	if (target != nullptr && sheets) {
		bytestring folder;
		const char *last = nullptr;
		std::size_t lastlen = 0;
		for (std::size_t i = 0; i < tree.size(); ++i) {
			std::size_t n = tree.naminglen(i);
			if (n == 0 || !tree.holdssheet(i) || (last != nullptr && n == lastlen && std::memcmp(last, tree.naming(i), n) == 0))
				continue;
			last = tree.naming(i);
			lastlen = n;
			folder.clear();
			belowfolder(folder, target);
			folder.append(last, n);
			dep.input(folder.c_str(), folder.size());
		}
	}
	return dep.commit();
}

// --stamp, after a run that left every sprite whole: dated when it ends,
// after its last write, so that the folders of sprites it wrote in are no
// newer; but where an input it read changed after it started, dated its
// start less a nanosecond, so that the next build runs again.
int writestamp(const treesettings &t, const sheettree &tree, treeplan &plan, const struct timespec &started)
{
	bool changed = false;
	struct timespec start = started;
	if (++start.tv_nsec == 1000000000) {
		start.tv_nsec = 0;
		++start.tv_sec;
	}
	bool read = eachinput(t, tree, plan, true, [&](const char *p, std::size_t n) {
		struct stat st;
		if (changed || n >= PATH_MAX || stat(p, &st) != 0) {
			changed = changed || n >= PATH_MAX;
			return;
		}
		changed = st.st_mtim.tv_sec > start.tv_sec || (st.st_mtim.tv_sec == start.tv_sec && st.st_mtim.tv_nsec > start.tv_nsec);
	});
	struct timespec now = {0, UTIME_NOW};
	return writestamp(t.stamp, changed || !read ? started : now);
}
