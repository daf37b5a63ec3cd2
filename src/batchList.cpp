/*
 * Turns the raw bytes of a list into entries with a state machine that survives buffer refills.
 * next() takes runs of bytes from buf_, addbytes() and endfield() collect them into field_, and
 * endline() or endentry() checks the fields and copies them out. Accepted and rejected entries
 * both leave through startentry(), which clears the per-entry flags and steps number_, so one bad
 * entry never disturbs the next. The counting and positioning methods rely on pos_, len_ and at_
 * agreeing on which bytes are still untaken.
 */
#include "batchList.h"

#include "digits.h"
#include "frameSize.h"
#include "messages.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char toomanyfields[] = "too many fields (FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE])";
constexpr char toofewfields[] = "too few fields (FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE])";

} // namespace

batchlist::result batchlist::next(batchentry &e)
{
	const bool nul = format_.nul, sized = format_.sized;
	for (;;) {
		if (pos_ == len_) {
			if (eof_)
				return end;
			if (wait_ != nullptr && at_ < 0)
				wait_(waitctx_);
			if (!fill())
				return failed;
			if (len_ == 0) {
				// The last line may lack its newline, and end in a
				// carriage return as it would before one; a NUL list's
				// last entry may not lack any of its fields.
				eof_ = true;
				// A carriage return still pending here belongs to the line's end, so it must not
				// count as stray. With eof_ now set, the call after this last entry returns end.
				cr_ = false;
				if (nfields_ == 0 && !infield_ && !strayreturn_ && !nulbyte_)
					return end;
				return nul ? rejectpartial() : endline(e);
			}
		}
		// The bytes of a field up to the next one that means something,
		// taken at once: where a list is read ahead, its reading is most of
		// the batch's own work on small sprites.
		const char *p = buf_ + pos_, *stop = buf_ + len_;
		if (nul) {
			const char *z = static_cast<const char *>(std::memchr(p, '\0', static_cast<std::size_t>(stop - p)));
			const char *q = z != nullptr ? z : stop;
			// An empty field adds no bytes, yet endfield() below still stores it as an empty
			// string; that is how an empty fourth field arrives.
			if (q != p)
				addbytes(p, static_cast<std::size_t>(q - p));
			pos_ = static_cast<std::size_t>(q - buf_);
			// No terminator in this buffer: the field stays open and the next fill continues it.
			if (z == nullptr)
				continue;
			++pos_;
			endfield();
			if (sized || nfields_ == 4)
				return endentry(e);
			continue;
		}
		char c = *p;
		// The byte after a carriage return decides its meaning, even when it comes from a later
		// buffer. In "\r\r\n" the first return is stray and the second is pending until the
		// newline.
		if (cr_) {
			cr_ = false;
			strayreturn_ = strayreturn_ || c != '\n';
		}
		if (!special(c, sized)) {
			const char *q = p + 1;
			while (q != stop && !special(*q, sized))
				++q;
			addbytes(p, static_cast<std::size_t>(q - p));
			pos_ = static_cast<std::size_t>(q - buf_);
			continue;
		}
		++pos_;
		if (c == '\n') {
			if (nfields_ != 0 || infield_ || strayreturn_ || nulbyte_)
				return endline(e);
			// Skipped lines still count, so that messages give the line's true number.
			++number_; // an empty line
		} else if (c == '\r') {
			cr_ = true;
		} else if (c == '\0') {
			nulbyte_ = true;
		} else if (infield_) { // a blank between fields
			endfield();
		}
	}
}

// Borrows buf_ for its own reading, hence the refusal while untaken bytes remain in it. pread
// leaves the descriptor's offset alone. Lines that next() would reject are counted too.
long long batchlist::count()
{
	struct stat st;
	off_t at = at_ >= 0 ? at_ : lseek(fd_, 0, SEEK_CUR);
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
			if (format_.nul) {
				nuls += c == '\0';
			} else if (c == '\n') {
				n += !blank;
				// With a size given, blanks are part of a name, so a line of two spaces is an
				// entry.
				blank = true;
			} else if (c != '\r' && (format_.sized || (c != ' ' && c != '\t'))) {
				blank = false;
			}
		}
	}
	// Only whole entries count: 9 NUL bytes make 2 entries of four fields.
	if (format_.nul)
		return static_cast<long long>(format_.sized ? nuls : nuls / 4);
	return n + !blank;
}

long long batchlist::buffered() const
{
	long long ends = 0; // of fields with nul, of lines without
	const char end = format_.nul ? '\0' : '\n';
	for (std::size_t i = pos_; i < len_; ++i)
		ends += buf_[i] == end;
	return format_.nul && !format_.sized ? ends / 4 : ends;
}

off_t batchlist::offset()
{
	struct stat st;
	if (len_ != 0 || eof_ || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
		return -1;
	return at_ >= 0 ? at_ : lseek(fd_, 0, SEEK_CUR);
}

void batchlist::restart(off_t at, off_t end, unsigned long long number)
{
	at_ = at;
	end_ = end;
	pos_ = len_ = 0;
	eof_ = false;
	error_ = 0;
	nfields_ = flen_ = 0;
	infield_ = toomany_ = toolong_ = cr_ = strayreturn_ = nulbyte_ = false;
	number_ = number;
}

bool batchlist::fill()
{
	std::size_t want = sizeof buf_;
	// A part ends exactly at end_: from 0 to 100000, the reads ask for at most 65536 bytes, then
	// for what is left, then for 0, which next() takes as the list's end.
	if (end_ >= 0 && end_ - at_ < static_cast<off_t>(want))
		want = end_ > at_ ? static_cast<std::size_t>(end_ - at_) : 0;
	ssize_t n;
	do
		n = want == 0 ? 0 : at_ >= 0 ? pread(fd_, buf_, want, at_) : read(fd_, buf_, want);
	while (n < 0 && errno == EINTR);
	if (n < 0) {
		error_ = errno;
		if (!quiet_)
			fail("cannot read", name_, errno);
		// Makes a failure final: the next call returns end instead of reading again.
		eof_ = true;
		return false;
	}
	if (at_ >= 0)
		at_ += n;
	pos_ = 0;
	len_ = static_cast<std::size_t>(n);
	return true;
}

// May be called several times for one field, once for each buffer it spans.
void batchlist::addbytes(const char *p, std::size_t n)
{
	if (!infield_) {
		infield_ = true;
		flen_ = 0;
		// A fifth field has no place in field_; the flag keeps its bytes from being stored.
		toomany_ = toomany_ || nfields_ == 4;
	}
	if (toomany_)
		return;
	// One byte is kept for the terminator. With 4000 bytes held and 200 coming, 95 fit; the flag
	// then rejects the entry, so a cut path is never used.
	std::size_t room = PATH_MAX - 1 - flen_;
	if (n > room) {
		toolong_ = true;
		n = room;
	}
	std::memcpy(field_[nfields_] + flen_, p, n);
	flen_ += n;
}

void batchlist::endfield()
{
	if (!toomany_) {
		field_[nfields_][flen_] = '\0';
		fieldlen_[nfields_] = flen_;
		++nfields_;
	}
	infield_ = false;
	flen_ = 0;
}

batchlist::result batchlist::endline(batchentry &e)
{
	if (infield_)
		endfield();
	// These checks come before the field count, so a line holding only such a byte gets the
	// fitting message. They also ensure that a sized line reaching endentry() has its one field.
	if (nulbyte_)
		return reject("a NUL byte in the line (a list with NUL bytes needs -0)");
	if (strayreturn_)
		return reject("a carriage return that does not end the line");
	if (toomany_)
		return reject(toomanyfields);
	if (!format_.sized && nfields_ < 3)
		return reject(toofewfields);
	return endentry(e);
}

// Rejections all come before the copying, so they leave e's image and output as they were.
batchlist::result batchlist::endentry(batchentry &e)
{
	if (toolong_)
		return reject(format_.sized ? "a path longer than the longest path (4095 bytes)"
					    : "a field is longer than the longest path (4095 bytes)");
	std::size_t image = 0, out = 4; // the fields, 4 for none
	if (format_.sized) {
		e.width = format_.width;
		e.height = format_.height;
	} else {
		if (const char *why = framesizeproblem(field_[0], e.width))
			return reject("frame width", field_[0], why);
		if (const char *why = framesizeproblem(field_[1], e.height))
			return reject("frame height", field_[1], why);
		image = 2;
		out = nfields_ > 3 ? 3 : 4;
	}
	std::memcpy(e.image, field_[image], fieldlen_[image] + 1);
	if (out < 4)
		std::memcpy(e.output, field_[out], fieldlen_[out] + 1);
	else
		e.output[0] = '\0';
	// number_ counts the entries or lines already finished, so the current one is one more;
	// startentry() then steps it.
	e.number = number_ + 1;
	startentry();
	return entry;
}

void batchlist::startentry()
{
	++number_;
	nfields_ = flen_ = 0;
	infield_ = toomany_ = toolong_ = cr_ = strayreturn_ = nulbyte_ = false;
}

line &batchlist::where(line &l, unsigned long long number) const
{
	char num[24];
	return l.text(progname).text(": ").quoted(name_).text(format_.nul ? " entry " : " line ").text(decimal(number, num)).text(": ");
}

batchlist::result batchlist::reject(const char *what)
{
	if (!quiet_) {
		line l;
		where(l, number_ + 1).text(what).send();
	}
	// Must follow the message, which needs the old number. It runs when quiet too, keeping the
	// numbering in step.
	startentry();
	return rejected;
}

batchlist::result batchlist::reject(const char *what, const char *field, const char *reason)
{
	if (!quiet_) {
		line l;
		where(l, number_ + 1).text(what).text(" ").quoted(field).text(" ").text(reason).send();
	}
	startentry();
	return rejected;
}

batchlist::result batchlist::rejectpartial()
{
	if (format_.sized)
		return reject("the list ends in a path with no NUL byte after it");
	char num[24];
	if (!quiet_) {
		// A field cut off by the list's end counts as one: two ended fields and an open one give
		// 3.
		line l;
		where(l, number_ + 1).text("the list ends after ").text(decimal(nfields_ + infield_, num)).text(" of the entry's 4 fields").send();
	}
	startentry();
	return rejected;
}
