/* The file system's floor for each job of a build, for bench/jobs.sh to
 * compare tilewright-batch with: the simplest correct writer of each, with no
 * check beyond the job itself.
 *
 *   floorwriter new|replace|check JOBS LIST [DIR]
 *   floorwriter new|replace|check JOBS -r TOP [DIR]
 *
 * LIST's entries are "W\0H\0IMAGE\0\0"; the sprite is IMAGE.spr, or
 * DIR/IMAGE.spr with DIR, whose folders must exist. With -r the entries are
 * every file *.png under TOP, at any depth, found with readdir, each of
 * 32x32 frames, as tilewright-batch -r -s 32x32 finds them (no name starting
 * with a dot, no link followed). JOBS threads each take a run of
 * consecutive entries, one run each.
 *
 *   new      the image read whole, an unnamed O_TMPFILE file in the
 *            sprite's folder, header and image in one writev, then linkat;
 *   replace  the same file, linked to a hidden name, then renamed over the
 *            sprite;
 *   check    the image and the sprite stat'ed (a sprite not older than its
 *            image, 24 bytes longer), then the sprite opened, its first 24
 *            bytes read and compared, and closed; a sprite that fails is
 *            said on standard error, as nothing of the kind is expected.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <dirent.h>
#include <unistd.h>

#include "writerlist.h"

static const char *job, *dir;

static void header(unsigned char h[24], const char *w, const char *hgt)
{
	int32_t size[2] = {atoi(w), atoi(hgt)}; /* little-endian hosts */
	memcpy(h, "MORVANE_SPRITE\0\0", 16);
	memcpy(h + 16, size, 8);
}

static void *run(void *arg)
{
	static _Thread_local unsigned char buf[1 << 16];
	static _Thread_local char out[8400], folder[8400], hidden[8400];
	long t = (long)(intptr_t)arg;
	for (long i = entries * t / jobs; i < entries * (t + 1) / jobs; ++i) {
		unsigned char h[24];
		header(h, entry[i][0], entry[i][1]);
		const char *image = entry[i][2];
		if (dir != NULL)
			snprintf(out, sizeof out, "%s/%s.spr", dir, image);
		else
			snprintf(out, sizeof out, "%s.spr", image);
		if (job[0] == 'c') {
			struct stat is, os;
			unsigned char have[24];
			int ok = stat(image, &is) == 0 && stat(out, &os) == 0 && os.st_size == is.st_size + 24 &&
				 (os.st_mtim.tv_sec > is.st_mtim.tv_sec ||
				  (os.st_mtim.tv_sec == is.st_mtim.tv_sec && os.st_mtim.tv_nsec >= is.st_mtim.tv_nsec));
			int fd = ok ? open(out, O_RDONLY | O_CLOEXEC) : -1;
			ok = fd >= 0 && pread(fd, have, 24, 0) == 24 && memcmp(have, h, 24) == 0;
			if (fd >= 0)
				close(fd);
			if (!ok)
				fprintf(stderr, "floorwriter: %s is not up to date\n", out);
			continue;
		}
		int in = open(image, O_RDONLY | O_CLOEXEC);
		size_t got = 0;
		for (ssize_t n; (n = read(in, buf + got, sizeof buf - got)) > 0;)
			got += (size_t)n;
		char *slash = strrchr(out, '/');
		snprintf(folder, sizeof folder, "%.*s", slash ? (int)(slash - out) : 1, slash ? out : ".");
		int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
		struct iovec v[2] = {{h, 24}, {buf, got}};
		if (fd < 0 || writev(fd, v, 2) != (ssize_t)(24 + got)) {
			perror(out);
			exit(2);
		}
		if (job[0] == 'n') {
			if (linkat(fd, "", AT_FDCWD, out, AT_EMPTY_PATH) != 0)
				perror(out);
		} else {
			snprintf(hidden, sizeof hidden, "%s/.%s.floor", folder, slash ? slash + 1 : out);
			if (linkat(fd, "", AT_FDCWD, hidden, AT_EMPTY_PATH) != 0 || rename(hidden, out) != 0)
				perror(out);
		}
		close(fd);
		close(in);
	}
	return NULL;
}

static size_t used;

/* Every *.png under path, into entry[], its path kept in list[]. */
static void walk(const char *path)
{
	DIR *d = opendir(path);
	if (d == NULL) {
		perror(path);
		exit(2);
	}
	for (struct dirent *e; (e = readdir(d)) != NULL;) {
		size_t n = strlen(e->d_name);
		int sheet = e->d_type == DT_REG && n > 4 && strcmp(e->d_name + n - 4, ".png") == 0;
		if (e->d_name[0] == '.' || (e->d_type != DT_DIR && !sheet) || entries == (1 << 20))
			continue;
		char *at = list + used;
		used += (size_t)snprintf(at, sizeof list - used, "%s/%s", path, e->d_name) + 1;
		if (sheet) {
			entry[entries][0] = entry[entries][1] = "32";
			entry[entries++][2] = at;
		} else {
			walk(at);
		}
	}
	closedir(d);
}

int main(int argc, char **argv)
{
	int tree = argc > 3 && strcmp(argv[3], "-r") == 0;
	if (argc != 4 + tree && argc != 5 + tree)
		return 1;
	job = argv[1];
	jobs = atol(argv[2]);
	dir = argc == 5 + tree ? argv[4 + tree] : NULL;
	if (tree)
		walk(argv[4]);
	else
		readlist(argv[3]);
	runthreads(run);
	return 0;
}
