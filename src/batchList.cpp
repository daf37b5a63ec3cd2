#include "batchList.h"

#include "frameSize.h"
#include "messages.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char toomanyfields[] = "too many fields (FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE])";
constexpr char toofewfields[] = "too few fields (FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE])";

// n in decimal, in buf.
const char *decimal(unsigned long long n, char (&buf)[24])
{
	char *p = buf + sizeof buf;
	*--p = '\0';
	do
		*--p = static_cast<char>('0' + n % 10);
	while ((n /= 10) != 0);
	return p;
}

} // namespace

batchlist::result batchlist::next(batchentry &e)
{
	for (;;) {
		if (pos_ == len_) {
			if (eof_)
				return end;
			if (!fill())
				return failed;
			if (len_ == 0) {
				// The last line may lack its newline; a NUL list's last
				// entry may not lack any of its fields.
				eof_ = true;
				if (nfields_ == 0 && !infield_)
					return end;
				return nul_ ? rejectpartial() : endline(e);
			}
		}
		char c = buf_[pos_++];
		if (nul_) {
			if (c != '\0') {
				addbyte(c);
				continue;
			}
			endfield();
			if (nfields_ == 4)
				return endentry(e);
		} else if (c == '\n') {
			if (nfields_ != 0 || infield_)
				return endline(e);
			++number_; // an empty line
		} else if (c == ' ' || c == '\t') {
			if (infield_)
				endfield();
		} else {
			addbyte(c);
		}
	}
}

long long batchlist::count()
{
	struct stat st;
	off_t at = lseek(fd_, 0, SEEK_CUR);
	if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || at < 0 || pos_ != len_)
		return -1;
	long long n = 0;
	bool blank = true; // the line so far holds no field
	std::size_t nuls = 0;
	for (;;) {
		ssize_t got = pread(fd_, buf_, sizeof buf_, at);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return -1;
		if (got == 0)
			break;
		at += got;
		for (ssize_t i = 0; i < got; ++i) {
			char c = buf_[i];
			if (nul_) {
				nuls += c == '\0';
			} else if (c == '\n') {
				n += !blank;
				blank = true;
			} else if (c != ' ' && c != '\t') {
				blank = false;
			}
		}
	}
	return nul_ ? static_cast<long long>(nuls / 4) : n + !blank;
}

bool batchlist::fill()
{
	ssize_t n;
	do
		n = read(fd_, buf_, sizeof buf_);
	while (n < 0 && errno == EINTR);
	if (n < 0) {
		fail("cannot read", name_, errno);
		eof_ = true;
		return false;
	}
	pos_ = 0;
	len_ = static_cast<std::size_t>(n);
	return true;
}

void batchlist::addbyte(char c)
{
	if (!infield_) {
		infield_ = true;
		flen_ = 0;
		toomany_ = toomany_ || nfields_ == 4;
	}
	if (toomany_)
		return;
	if (flen_ == PATH_MAX - 1)
		toolong_ = true;
	else
		field_[nfields_][flen_++] = c;
}

void batchlist::endfield()
{
	if (!toomany_) {
		field_[nfields_][flen_] = '\0';
		++nfields_;
	}
	infield_ = false;
	flen_ = 0;
}

batchlist::result batchlist::endline(batchentry &e)
{
	if (infield_)
		endfield();
	if (toomany_)
		return reject(toomanyfields);
	if (nfields_ < 3)
		return reject(toofewfields);
	return endentry(e);
}

batchlist::result batchlist::endentry(batchentry &e)
{
	if (toolong_)
		return reject("a field is longer than the longest path (4095 bytes)");
	if (const char *why = framesizeproblem(field_[0], e.width))
		return reject("frame width", field_[0], why);
	if (const char *why = framesizeproblem(field_[1], e.height))
		return reject("frame height", field_[1], why);
	std::memcpy(e.image, field_[2], std::strlen(field_[2]) + 1);
	const char *out = nfields_ > 3 ? field_[3] : "";
	std::memcpy(e.output, out, std::strlen(out) + 1);
	startentry();
	return entry;
}

void batchlist::startentry()
{
	++number_;
	nfields_ = flen_ = 0;
	infield_ = toomany_ = toolong_ = false;
}

line &batchlist::where(line &l) const
{
	char num[24];
	return l.text(progname).text(": ").quoted(name_).text(nul_ ? " entry " : " line ").text(decimal(number_ + 1, num)).text(": ");
}

batchlist::result batchlist::reject(const char *what)
{
	line l;
	where(l).text(what).send();
	startentry();
	return rejected;
}

batchlist::result batchlist::reject(const char *what, const char *field, const char *reason)
{
	line l;
	where(l).text(what).text(" ").quoted(field).text(" ").text(reason).send();
	startentry();
	return rejected;
}

batchlist::result batchlist::rejectpartial()
{
	char num[24];
	line l;
	where(l).text("the list ends after ").text(decimal(nfields_ + infield_, num)).text(" of the entry's 4 fields").send();
	startentry();
	return rejected;
}
