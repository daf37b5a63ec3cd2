/* What bench/plainwriter.c and bench/floorwriter.c share: the entries of a
 * list "W\0H\0IMAGE\0\0" read whole from a file into list[], and JOBS threads
 * that each take a run of consecutive entries, one run each. */
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

static char *entry[1 << 20][3];
static long entries, jobs;
static char list[1 << 26];

static void readlist(const char *path)
{
	int fd = open(path, O_RDONLY);
	ssize_t n = read(fd, list, sizeof list - 1);
	for (char *p = list; p < list + n && entries < (1 << 20); ++entries)
		for (int f = 0; f < 4; ++f, p += strlen(p) + 1)
			if (f < 3)
				entry[entries][f] = p;
	close(fd);
}

/* run(t) on thread t, for t below jobs (at most 64), and then waits. */
static void runthreads(void *(*run)(void *))
{
	pthread_t th[64];
	for (long t = 0; t < jobs && t < 64; ++t)
		pthread_create(&th[t], NULL, run, (void *)(intptr_t)t);
	for (long t = 0; t < jobs && t < 64; ++t)
		pthread_join(th[t], NULL);
}
