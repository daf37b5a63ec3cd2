#include "batchOptions.h"

#include "byteString.h"
#include "copy.h"
#include "digits.h"
#include "frameSize.h"
#include "messages.h"
#include "upToDate.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <getopt.h>
#include <unistd.h>

namespace {

// The message, and the status of a rejected command line.
int rejected(const char *what, const char *arg, const char *reason)
{
	rejectline(what, arg, reason);
	return 1;
}

constexpr char usagetext[] =
	"Usage: tilewright-batch [OPTION]... FRAMEWIDTH FRAMEHEIGHT IMAGEFILE...\n"
	"  or:  tilewright-batch [OPTION]... --size=WIDTHxHEIGHT IMAGEFILE...\n"
	"  or:  tilewright-batch [OPTION]... --from=LIST\n"
	"  or:  tilewright-batch -r [OPTION]... FOLDER|IMAGEFILE...\n"
	"Write a sprite for every IMAGEFILE, or for every entry of LIST, as tilewright\n"
	"does: FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE], the output by default\n"
	"IMAGEFILE with \".spr\" appended.\n"
	"\n"
	"  -f, --from=LIST   take the entries from LIST, one a line, fields separated\n"
	"                    by spaces or tabs; - is standard input\n"
	"  -0, --null        LIST's fields each end with a NUL byte, four to an entry,\n"
	"                    an empty fourth one meaning the default output; one\n"
	"                    to an entry with --size\n"
	"  -s, --size=WIDTHxHEIGHT  every frame this size: each IMAGEFILE, each line\n"
	"                    of LIST, or with -0 each NUL-ended field, is one image\n"
	"  -t, --target-directory=DIR  write the sprite of IMAGE to DIR/IMAGE.spr,\n"
	"                    making its folders\n"
	"  -n, --dry-run     print the path of each sprite that would be written, and\n"
	"                    write nothing\n"
	"  -j, --jobs=N      write up to N sprites at once (default: the processors\n"
	"                    this process may run on, at most 4, or 8 with -r)\n"
	"  -u, --update      leave alone a sprite that is up to date: not older than\n"
	"                    its image, with the header asked for and the image's\n"
	"                    length plus 24\n"
	"  -v, --verbose     name each sprite written on standard output\n"
	"\n"
	"Trees (-r): every sheet under each FOLDER, its sprite named by its path, or\n"
	"with a /./ in FOLDER by its path after the /./:\n"
	"  -r, --recursive   search each FOLDER at every depth for sheets\n"
	"      --pattern=GLOB  the sheets' file names (default *.png); repeatable\n"
	"      --sizes=FILE  frame sizes by sheet and folder, a line each: PATH W H;\n"
	"                    repeatable, a later file winning; - is standard input\n"
	"      --size-of=PATH=WxH  one sheet's size, or a folder's (PATH/), over any\n"
	"                    file's; repeatable\n"
	"      --exclude=FOLDER  search nothing in FOLDER; repeatable\n"
	"      --delete      remove the sprites of earlier runs whose sheet is gone\n"
	"      --clean       remove every sprite, folder and record the runs made\n"
	"      --state=DIR   the records (default: .NAME.tilewright-state beside DIR)\n"
	"      --depfile=FILE  write the files read, as make and Ninja read them\n"
	"      --stamp=FILE  touch FILE once the run has gone well\n"
	"      --log-folders=WORD  print '  WORD FOLDER/' before a folder's first\n"
	"                    sprite\n"
	"      --names=TOOL  refuse the names that make, ninja or unix-makefiles\n"
	"                    cannot carry\n"
	"      --help        show this help and exit\n"
	"      --version     show the version and exit\n"
	"\n"
	"Exit status: 0 when every sprite is whole, 1 when the command line or an\n"
	"entry of LIST was rejected, 2 when a file could not be read or written,\n"
	"also where an entry was rejected too.\n";

constexpr char versiontext[] = "tilewright-batch (tilewright) " TILEWRIGHT_VERSION "\n";

// These two have no short form; from 256 up, their values cannot meet any option's character.
enum : int { helpoption = 256, versionoption };

const struct option longoptions[] = {
	{"from", required_argument, nullptr, 'f'}, {"null", no_argument, nullptr, '0'},
	{"jobs", required_argument, nullptr, 'j'}, {"update", no_argument, nullptr, 'u'},
	{"verbose", no_argument, nullptr, 'v'},	   {"size", required_argument, nullptr, 's'},
	{"target-directory", required_argument, nullptr, 't'}, {"dry-run", no_argument, nullptr, 'n'},
	{"help", no_argument, nullptr, helpoption},
	{"version", no_argument, nullptr, versionoption}, TREE_LONG_OPTIONS, {nullptr, 0, nullptr, 0},
};

// -s's value, each part checked and named as FRAMEWIDTH and FRAMEHEIGHT
// are, behind the option as typed: "-s 1xx: frame height 'x' is not a
// number". Returns -1 to go on, or 1 after the message.
int parsesize(const char *typed, const char *arg, listformat &format)
{
	const char *x = std::strchr(arg, 'x');
	if (x == nullptr) {
		line().text(progname).text(": ").escaped(typed).text(": size ").quoted(arg).text(" is not WIDTHxHEIGHT").send();
		return 1;
	}
	if (!readwxh(typed, arg, x, format.width, format.height))
		return 1;
	format.sized = true;
	return -1;
}

// A long option's name as typed, "--NAME" of "--NAME=VALUE", in name;
// longer ones cut short, as no option is that long.
void typedname(const char *arg, char (&name)[64])
{
	std::size_t n = 0;
	while (arg[n] != '\0' && arg[n] != '=' && n < sizeof name - 1)
		++n;
	std::memcpy(name, arg, n);
	name[n] = '\0';
}

// The long options whose names begin with what typed names, "--NAME", as
// getopt_long abbreviates them, into found; how many there are, or 1 with
// only the one named in full.
int candidates(const char *typed, const option *(&found)[std::size(longoptions)])
{
	const char *name = typed + 2;
	std::size_t n = std::strlen(name);
	int count = 0;
	for (const option *o = longoptions; o->name != nullptr; ++o) {
		if (std::strncmp(o->name, name, n) != 0)
			continue;
		if (o->name[n] == '\0') {
			found[0] = o;
			return 1;
		}
		found[count++] = o;
	}
	return count;
}

// What getopt_long rejected, at argv[optind - 1] or at optopt, named as the
// user typed it: a long option unknown, ambiguous, or given a value it does
// not take; a short one unknown. Returns 1 after the message.
int rejectedoption(char **argv)
{
	const char *arg = argv[optind - 1];
	char name[64];
	typedname(arg, name);
	const option *found[std::size(longoptions)];
	int count = std::strncmp(name, "--", 2) == 0 && name[2] != '\0' ? candidates(name, found) : 0;
	// A short option's error leaves optind where it was within a cluster,
	// so arg is then another; it is this long option only where it names
	// the option getopt_long gave in optopt.
	if (optopt != 0 && !(count == 1 && found[0]->val == optopt)) {
		char shortname[] = {'-', static_cast<char>(optopt), '\0'};
		return rejected("unknown option", shortname, "(see tilewright-batch --help)");
	}
	if (count == 1 && optopt != 0)
		return rejected("option", name, "takes no value");
	// "--=x" has no name to show but the whole of it.
	if (count < 2)
		return rejected("unknown option", std::strcmp(name, "--") == 0 ? arg : name, "(see tilewright-batch --help)");
	line l;
	l.text(progname).text(": option ").quoted(name).text(" is ambiguous; possibilities:");
	for (int i = 0; i < count; ++i)
		l.text(" '--").text(found[i]->name).text("'");
	l.send();
	return 1;
}

// -j's value: a number from 1 on; one past the threads a batch can have
// means as many as it can. Returns -1 to go on, or 1 after the message.
int parsejobs(const char *arg, int &jobs)
{
	unsigned long long n = 0;
	const char *why = *arg == '\0' ? notanumber : decimalproblem(arg, std::strlen(arg), INT32_MAX, n);
	if (why == outofrange)
		return rejected("number of jobs", arg, "is out of range (largest is 2147483647)");
	if (why != nullptr || n < 1)
		return rejected("number of jobs", arg, "is not a positive number");
	jobs = n > maxjobs ? maxjobs : static_cast<int>(n);
	return -1;
}

} // namespace

void rejectline(const char *what, const char *arg, const char *reason)
{
	line().text(progname).text(": ").text(what).text(" ").quoted(arg).text(" ").text(reason).send();
}

void rejectline(const char *what)
{
	line().text(progname).text(": ").text(what).text(" (see tilewright-batch --help)").send();
}

bool readwxh(const char *where, const char *s, const char *x, std::int32_t &width, std::int32_t &height)
{
	auto check = [where](const char *what, const char *part, std::size_t n, std::int32_t &v) {
		const char *why = framesizeproblem(part, n, v);
		if (why != nullptr)
			line().text(progname).text(": ").escaped(where).text(": ").text(what).text(" ").quoted(part, n).text(" ")
				.text(why).send();
		return why == nullptr;
	};
	return check("frame width", s, static_cast<std::size_t>(x - s), width) &&
	       check("frame height", x + 1, std::strlen(x + 1), height);
}

int parseoptions(int argc, char **argv, batchsettings &set)
{
	opterr = 0;
	for (;;) {
		int longindex = -1; // set only for a long option
		int c = getopt_long(argc, argv, ":f:0j:uvs:t:nr", longoptions, &longindex);
		switch (c) {
		case -1:
			return -1;
		case 'f':
			set.list = optarg;
			break;
		case '0':
			set.format.nul = true;
			break;
		case 's': {
			// The option as typed, for its messages: "-s VALUE" for -s
			// VALUE and -sVALUE, "--size=VALUE" for --size VALUE too.
			bytestring typed;
			if (longindex >= 0) {
				char name[64];
				typedname(argv[optind - 1] == optarg ? argv[optind - 2] : argv[optind - 1], name);
				typed.append(name).push('=');
			} else {
				typed.append("-s ");
			}
			typed.append(optarg);
			if (int status = parsesize(typed.failed() ? optarg : typed.c_str(), optarg, set.format); status >= 0)
				return status;
			break;
		}
		case 't':
			set.target = optarg;
			break;
		case 'n':
			set.dryrun = true;
			break;
		case 'j':
			if (int status = parsejobs(optarg, set.jobs); status >= 0)
				return status;
			break;
		case 'u':
			set.sprite.uptodate = uptodate;
			break;
		case 'v':
			set.verbose = true;
			break;
		case helpoption:
			writeall(STDOUT_FILENO, usagetext, sizeof usagetext - 1);
			return 0;
		case versionoption:
			writeall(STDOUT_FILENO, versiontext, sizeof versiontext - 1);
			return 0;
		case ':': {
			// "--from" as typed; a short option by its letter, as
			// "-vf" holds more than the one that needs it.
			char name[64], shortname[] = {'-', static_cast<char>(optopt), '\0'};
			typedname(argv[optind - 1], name);
			return rejected("option", std::strncmp(name, "--", 2) == 0 ? name : shortname, "needs a value");
		}
		default:
			if (int status = treeoption(c, optarg, argc, set.tree); status != 0) {
				if (status > 0)
					return status;
				break;
			}
			return rejectedoption(argv);
		}
	}
}
