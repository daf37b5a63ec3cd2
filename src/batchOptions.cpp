#include "batchOptions.h"

#include "copy.h"
#include "frameSize.h"
#include "messages.h"
#include "upToDate.h"

#include <cstdint>
#include <getopt.h>
#include <unistd.h>

namespace {

constexpr char usagetext[] =
	"Usage: tilewright-batch [OPTION]... FRAMEWIDTH FRAMEHEIGHT IMAGEFILE...\n"
	"  or:  tilewright-batch [OPTION]... --from=LIST\n"
	"Write a sprite for every IMAGEFILE, or for every entry of LIST, as tilewright\n"
	"does: FRAMEWIDTH FRAMEHEIGHT IMAGEFILE [OUTPUTFILE], the output by default\n"
	"IMAGEFILE with \".spr\" appended.\n"
	"\n"
	"  -f, --from=LIST   take the entries from LIST, one a line, fields separated\n"
	"                    by spaces or tabs; - is standard input\n"
	"  -0, --null        LIST's fields each end with a NUL byte, four to an entry,\n"
	"                    an empty fourth one meaning the default output\n"
	"  -j, --jobs=N      write up to N sprites at once (default: the processors\n"
	"                    this process may run on, at most 4)\n"
	"  -u, --update      leave alone a sprite that is up to date: not older than\n"
	"                    its image, with the header asked for and the image's\n"
	"                    length plus 24\n"
	"  -v, --verbose     name each sprite written on standard output\n"
	"      --help        show this help and exit\n"
	"      --version     show the version and exit\n"
	"\n"
	"Exit status: 0 when every sprite is whole, 1 when the command line or an\n"
	"entry of LIST was rejected, 2 when a file could not be read or written.\n";

constexpr char versiontext[] = "tilewright-batch (tilewright) " TILEWRIGHT_VERSION "\n";

enum : int { helpoption = 256, versionoption };

const struct option longoptions[] = {
	{"from", required_argument, nullptr, 'f'}, {"null", no_argument, nullptr, '0'},
	{"jobs", required_argument, nullptr, 'j'}, {"update", no_argument, nullptr, 'u'},
	{"verbose", no_argument, nullptr, 'v'},	   {"help", no_argument, nullptr, helpoption},
	{"version", no_argument, nullptr, versionoption}, {nullptr, 0, nullptr, 0},
};

} // namespace

int rejectline(const char *what, const char *arg, const char *reason)
{
	line().text(progname).text(": ").text(what).text(" ").quoted(arg).text(" ").text(reason).send();
	return 1;
}

int rejectline(const char *what)
{
	line().text(progname).text(": ").text(what).text(" (see tilewright-batch --help)").send();
	return 1;
}

int parseoptions(int argc, char **argv, batchsettings &set)
{
	opterr = 0;
	for (;;) {
		int c = getopt_long(argc, argv, ":f:0j:uv", longoptions, nullptr);
		switch (c) {
		case -1:
			return -1;
		case 'f':
			set.list = optarg;
			break;
		case '0':
			set.nul = true;
			break;
		case 'j': {
			std::int32_t n = 0;
			if (*optarg == '\0' || framesizeproblem(optarg, n) != nullptr || n < 1)
				return rejectline("number of jobs", optarg, "is not a positive number");
			set.jobs = n > maxjobs ? maxjobs : n;
			break;
		}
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
		case ':':
			return rejectline("option", argv[optind - 1], "needs a value");
		default: {
			char shortname[] = {'-', static_cast<char>(optopt), '\0'};
			return rejectline("unknown option", optopt != 0 ? shortname : argv[optind - 1], "(see tilewright-batch --help)");
		}
		}
	}
}
