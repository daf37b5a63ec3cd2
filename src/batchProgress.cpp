#include "batchProgress.h"

#include "copy.h"
#include "digits.h"
#include "messages.h"
#include "pendingFiles.h"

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

struct timespec at(long long ns) { return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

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

batchprogress::batchprogress(bool on, long long total) : on_(on), total_(total), due_(on ? now() + firstdelay : 0)
{
	// The timer waits on the monotonic clock, which no change of the
	// system's time moves.
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&wake_, &attr);
	pthread_condattr_destroy(&attr);
	started_ = on_ && pendingfiles::startthread(thread_, drawing, this) == 0;
}

batchprogress::~batchprogress()
{
	finish();
	pthread_cond_destroy(&wake_);
}

void batchprogress::tick()
{
	if (!on_)
		return;
	done_.fetch_add(1, std::memory_order_relaxed);
	if (started_)
		return;
	long long t = now(), due = due_.load(std::memory_order_relaxed);
	if (t >= due && due_.compare_exchange_strong(due, t + period, std::memory_order_relaxed))
		draw();
}

// The thread: the first line half a second after the start, then each
// tenth of a second that the count has moved, until finish().
void *batchprogress::drawing(void *self)
{
	pendingfiles::blockinthisthread(); // the main thread handles the signals
	auto &p = *static_cast<batchprogress *>(self);
	pthread_mutex_lock(&p.lock_);
	for (long long due = p.due_.load(std::memory_order_relaxed); !p.stop_;) {
		struct timespec until = at(due);
		if (pthread_cond_timedwait(&p.wake_, &p.lock_, &until) == 0 || now() < due)
			continue;
		pthread_mutex_unlock(&p.lock_);
		p.draw();
		pthread_mutex_lock(&p.lock_);
		due = now() + period; // after a stop (SIGSTOP), no row of draws to catch up
	}
	pthread_mutex_unlock(&p.lock_);
	return nullptr;
}

void batchprogress::draw()
{
	if (pthread_mutex_trylock(&drawing_) != 0)
		return; // another thread is drawing it now
	unsigned long long done = done_.load(std::memory_order_relaxed);
	if (done != drawn_ && on_) {
		char buf[128];
		char *p = buf;
		std::size_t n = std::strlen(progname);
		std::memcpy(p, progname, n);
		p += n;
		*p++ = ':';
		*p++ = ' ';
		p = appenddecimal(p, done);
		if (long long total = total_.load(std::memory_order_relaxed); total >= 0) {
			*p++ = '/';
			p = appenddecimal(p, static_cast<unsigned long long>(total));
		}
		*p++ = '\r';
		width_ = static_cast<unsigned>(p - buf - 1);
		drawn_ = done;
		writeall(STDERR_FILENO, buf, static_cast<std::size_t>(p - buf));
	}
	pthread_mutex_unlock(&drawing_);
}

void batchprogress::finish()
{
	if (started_) {
		pthread_mutex_lock(&lock_);
		stop_ = true;
		pthread_cond_signal(&wake_);
		pthread_mutex_unlock(&lock_);
		pthread_join(thread_, nullptr);
		started_ = false;
	}
	pthread_mutex_lock(&drawing_);
	if (on_ && width_ > 0) {
		char blank[128];
		std::memset(blank, ' ', width_);
		blank[width_] = '\r';
		writeall(STDERR_FILENO, blank, width_ + 1);
		width_ = 0;
	}
	on_ = false;
	pthread_mutex_unlock(&drawing_);
}
