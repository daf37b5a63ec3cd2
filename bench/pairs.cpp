// Runs commands side by side in interleaved rounds and prints, for each, the
// median CPU time (user + system), wall time and peak resident memory, and
// each one's ratio to the last command given.
//
//   pairs ROUNDS [-r PATH]... -- CMD ARG... [-- CMD ARG...]...
//
// PATH is removed before every run, so that no run pays for truncating what
// the one before it wrote. An argument ">FILE" sends the command's standard
// output to FILE. Standard error goes to /dev/null. The order of the commands
// turns each round, so that drift in the machine's speed falls on all alike.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct sample {
	double cpu, wall, rsskib;
};

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

sample runonce(const std::vector<std::string> &cmd)
{
	std::vector<char *> argv;
	const char *outpath = nullptr;
	for (const auto &a : cmd) {
		if (a.size() > 1 && a[0] == '>')
			outpath = a.c_str() + 1;
		else
			argv.push_back(const_cast<char *>(a.c_str()));
	}
	argv.push_back(nullptr);
	double start = now();
	pid_t pid = fork();
	if (pid < 0) {
		perror("pairs: fork");
		std::exit(2);
	}
	if (pid == 0) {
		int err = open("/dev/null", O_WRONLY);
		dup2(err, 2);
		if (outpath) {
			int out = open(outpath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
			if (out < 0 || dup2(out, 1) < 0)
				_exit(127);
		}
		execvp(argv[0], argv.data());
		_exit(127);
	}
	int status;
	rusage ru;
	if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		std::fprintf(stderr, "pairs: '%s' failed\n", argv[0]);
		std::exit(2);
	}
	return {seconds(ru.ru_utime) + seconds(ru.ru_stime), now() - start, static_cast<double>(ru.ru_maxrss)};
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: pairs ROUNDS [-r PATH]... -- CMD ARG... [-- CMD ARG...]...\n");
		return 1;
	}
	int rounds = std::atoi(argv[1]);
	std::vector<const char *> remove;
	std::vector<std::vector<std::string>> cmds;
	for (int i = 2; i < argc; ++i) {
		if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc && cmds.empty())
			remove.push_back(argv[++i]);
		else if (std::strcmp(argv[i], "--") == 0)
			cmds.emplace_back();
		else if (!cmds.empty())
			cmds.back().push_back(argv[i]);
	}
	if (rounds < 1 || cmds.empty() || std::any_of(cmds.begin(), cmds.end(), [](auto &c) { return c.empty(); })) {
		std::fprintf(stderr, "pairs: bad arguments\n");
		return 1;
	}

	size_t n = cmds.size();
	std::vector<std::vector<sample>> got(n);
	for (int r = -1; r < rounds; ++r) { // round -1 warms the caches and is not kept
		for (size_t k = 0; k < n; ++k) {
			size_t c = (k + static_cast<size_t>(r + 1)) % n;
			for (auto p : remove)
				unlink(p);
			sample s = runonce(cmds[c]);
			if (r >= 0)
				got[c].push_back(s);
		}
	}

	auto field = [&](size_t c, double sample::*f) {
		std::vector<double> v;
		for (auto &s : got[c])
			v.push_back(s.*f);
		return v;
	};
	auto ratio = [&](size_t c, double sample::*f) {
		std::vector<double> v;
		for (int r = 0; r < rounds; ++r)
			v.push_back(got[c][r].*f / std::max(got[n - 1][r].*f, 1e-9));
		return median(v);
	};
	std::printf("%-18s %10s %10s %10s %10s %10s\n", "command", "cpu ms", "wall ms", "peak KiB", "cpu ratio", "wall ratio");
	for (size_t c = 0; c < n; ++c)
		std::printf("%-18s %10.2f %10.2f %10.0f %10.3f %10.3f\n", cmds[c][0].substr(cmds[c][0].rfind('/') + 1).c_str(),
			    median(field(c, &sample::cpu)) * 1e3, median(field(c, &sample::wall)) * 1e3,
			    median(field(c, &sample::rsskib)), ratio(c, &sample::cpu), ratio(c, &sample::wall));
	return 0;
}
