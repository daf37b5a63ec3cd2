/* The plainest writer of sprites, for bench/batch.sh to compare
 * tilewright-batch with: plainwriter JOBS LIST, LIST's entries
 * "W\0H\0IMAGE\0\0". For each, it opens the image, writes the 24-byte header
 * and copies the bytes into a mkostemp file in the sprite's folder, and
 * renames that over IMAGE.spr. No checks: what a sprite costs at the least.
 * JOBS threads each take a run of consecutive entries, one run each. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "writerlist.h"

static void *run(void *arg)
{
	static _Thread_local char buf[1 << 16], out[4200], tmp[4200];
	long t = (long)(intptr_t)arg;
	for (long i = entries * t / jobs; i < entries * (t + 1) / jobs; ++i) {
		int32_t size[2] = {atoi(entry[i][0]), atoi(entry[i][1])}; /* little-endian hosts */
		int in = open(entry[i][2], O_RDONLY | O_CLOEXEC);
		snprintf(out, sizeof out, "%s.spr", entry[i][2]);
		char *slash = strrchr(out, '/');
		snprintf(tmp, sizeof tmp, "%.*s.spr.XXXXXX", slash ? (int)(slash - out + 1) : 0, out);
		int fd = mkostemp(tmp, O_CLOEXEC);
		write(fd, "MORVANE_SPRITE\0\0", 16);
		write(fd, size, 8);
		for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
			write(fd, buf, (size_t)n);
		close(in);
		close(fd);
		rename(tmp, out);
	}
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc != 3)
		return 1;
	jobs = atol(argv[1]);
	readlist(argv[2]);
	runthreads(run);
	return 0;
}
