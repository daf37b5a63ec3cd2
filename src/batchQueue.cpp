#include "batchQueue.h"

#include <cstdlib>

namespace {

class locked {
public:
	explicit locked(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
	~locked() { pthread_mutex_unlock(&m_); }
	locked(const locked &) = delete;
	locked &operator=(const locked &) = delete;

private:
	pthread_mutex_t &m_;
};

} // namespace

// malloc, not new: the program needs nothing but libc. An entry is plain
// bytes, so the zeroed memory of calloc is one.
batchqueue::batchqueue(std::size_t capacity)
	: slots_(static_cast<batchentry *>(std::calloc(capacity, sizeof(batchentry)))), capacity_(capacity)
{
}

batchqueue::~batchqueue() { std::free(slots_); }

void batchqueue::push(const batchentry &e)
{
	locked l(mutex_);
	while (count_ == capacity_)
		pthread_cond_wait(&notfull_, &mutex_);
	slots_[(head_ + count_) % capacity_].assign(e);
	++count_;
	pthread_cond_signal(&notempty_);
}

void batchqueue::close()
{
	locked l(mutex_);
	closed_ = true;
	pthread_cond_broadcast(&notempty_);
}

bool batchqueue::pop(batchentry &e)
{
	locked l(mutex_);
	while (count_ == 0 && !closed_)
		pthread_cond_wait(&notempty_, &mutex_);
	if (count_ == 0)
		return false;
	e.assign(slots_[head_]);
	head_ = (head_ + 1) % capacity_;
	--count_;
	pthread_cond_signal(&notfull_);
	return true;
}
