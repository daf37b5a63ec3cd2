// pendingfiles::startthread(): apart from pendingFiles.cpp, so that
// tilewright, which starts no thread, binds no pthread_create at its start.
#include "pendingFiles.h"

#include <pthread.h>
#include <signal.h>

namespace pendingfiles {

int startthread(pthread_t &thread, void *(*run)(void *), void *arg)
{
	// A new thread starts with its creator's mask.
	sigset_t saved;
	blockcaught(saved);
	int err = pthread_create(&thread, nullptr, run, arg);
	pthread_sigmask(SIG_SETMASK, &saved, nullptr);
	return err;
}

} // namespace pendingfiles
