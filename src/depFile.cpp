#include "depFile.h"

#include "fullWrite.h"
#include "messages.h"
#include "uniqueFd.h"

#include <cerrno>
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
