/*
 * Counts finished sprites from several threads and now and then redraws the count on standard
 * error. tick() adds to done_ and, when due_ has passed, lets one thread into draw(); drawing_
 * guards the terminal line and width_. tick() reads on_ without that lock, so finish() belongs
 * after the last tick().
 */
#include "batchProgress.h"

#include "copy.h"
#include "digits.h"
#include "messages.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr long long firstdelay = 500'000'000, period = 100'000'000; // ns

long long now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// Appends n in decimal at p, returning the end.
char *appenddecimal(char *p, unsigned long long n)
{
	char digits[24];
	const char *d = decimal(n, digits);
	std::size_t len = std::strlen(d);
	std::memcpy(p, d, len);
	return p + len;
}

} // namespace

batchprogress::batchprogress(bool on, long long total) : on_(on), total_(total), due_(on ? now() + firstdelay : 0) {}

batchprogress::~batchprogress() { finish(); }

void batchprogress::tick()
{
	done_.fetch_add(1, std::memory_order_relaxed);
	if (!on_)
		return;
	long long t = now(), due = due_.load(std::memory_order_relaxed);
	// Of the threads that find the time passed, the one whose exchange succeeds draws, and moves
	// due_ on by a period.
	if (t >= due && due_.compare_exchange_strong(due, t + period, std::memory_order_relaxed))
		draw();
}

void batchprogress::draw()
{
	if (pthread_mutex_trylock(&drawing_) != 0)
		return; // another thread is drawing it now
	char buf[128];
	char *p = buf;
	std::size_t n = std::strlen(progname);
	std::memcpy(p, progname, n);
	p += n;
	*p++ = ':';
	*p++ = ' ';
	p = appenddecimal(p, done_.load(std::memory_order_relaxed));
	if (total_ >= 0) {
		*p++ = '/';
		p = appenddecimal(p, static_cast<unsigned long long>(total_));
	}
	*p++ = '\r';
	// Leaves out the carriage return, which takes no column.
	width_ = static_cast<unsigned>(p - buf - 1);
	writeall(STDERR_FILENO, buf, static_cast<std::size_t>(p - buf));
	pthread_mutex_unlock(&drawing_);
}

void batchprogress::finish()
{
	if (!on_)
		return;
	pthread_mutex_lock(&drawing_);
	if (width_ > 0) {
		char blank[128];
		std::memset(blank, ' ', width_);
		blank[width_] = '\r';
		writeall(STDERR_FILENO, blank, width_ + 1);
		width_ = 0;
	}
	// Makes a second call, such as the destructor's, do nothing.
	on_ = false;
	pthread_mutex_unlock(&drawing_);
}
