// POSIX worker pool: a process-wide set of threads, started on first use and
// kept for the life of the process, standing in for the system thread pool of
// Windows. Starting threads for every call cost about 200 microseconds per call,
// as much as the work of a small batch.
//
// A call queues one task holding its run count and waits until every run has
// ended; idle workers take runs from the head of the queue. The state is plain
// pthread objects initialised statically, so nothing is torn down at exit while
// a worker still waits on it. After fork() the child has no workers, so its
// copy of the pool is reset to an empty one that starts workers afresh, every
// lock and the semaphore initialised anew (posix_fork.cpp says why).
#if !defined(_WIN32)

#include <pthread.h>
#include <semaphore.h>

#include "platform.hpp"
#include "posix_eintr.hpp"
#include "posix_fork.hpp"

namespace vesk::platform {
namespace {

constexpr unsigned worker_count = 4;

/// One call's work; lives in the calling thread's frame until every run has ended.
struct PoolTask {
    WorkCallback callback;
    void* context;
    unsigned unclaimed;  // runs no worker has taken yet
    unsigned unfinished; // runs that have not ended yet
    PoolTask* next;
};

struct WorkerPool {
    pthread_mutex_t lock;
    pthread_cond_t run_ended;
    PoolTask* head;
    PoolTask* tail;
    unsigned workers;
    // How many of the workers have begun their loop, past everything the
    // thread's start does (which, under a sanitizer, takes its allocator's
    // locks): a fork waits for them, so that no child inherits a lock that a
    // worker held while it was starting.
    unsigned started;
    pthread_cond_t worker_started;
    // Who the workers are, so that a run that calls the pool is known as one.
    // Not a thread_local flag: in a library loaded with dlopen (as ctypes loads
    // it), a thread's first touch of thread-local storage allocates it, and
    // glibc ends the process when that allocation fails.
    pthread_t threads[worker_count];
    sem_t runs_queued; // one post per run queued: each wakes one worker
};

// constinit: the pool is ready before any code runs, with nothing to construct at load.
constexpr pthread_mutex_t pool_lock_initial = PTHREAD_MUTEX_INITIALIZER;
constexpr pthread_cond_t run_ended_initial = PTHREAD_COND_INITIALIZER;
constinit WorkerPool pool = {pool_lock_initial, run_ended_initial, nullptr, nullptr, 0, 0, run_ended_initial, {}, {}};
pthread_once_t semaphore_once = PTHREAD_ONCE_INIT;

void* pool_worker(void*) {
    pthread_mutex_lock(&pool.lock);
    ++pool.started;
    pthread_cond_broadcast(&pool.worker_started);
    pthread_mutex_unlock(&pool.lock);
    for (;;) {
        if (retry_on_eintr([] { return sem_wait(&pool.runs_queued); }) != 0) {
            continue; // a wait on a valid semaphore fails with EINTR alone, which the helper retries
        }
        pthread_mutex_lock(&pool.lock);
        PoolTask* task = pool.head;
        if (--task->unclaimed == 0) {
            pool.head = task->next;
            if (pool.head == nullptr) {
                pool.tail = nullptr;
            }
        }
        pthread_mutex_unlock(&pool.lock);
        task->callback(nullptr, task->context, nullptr);
        pthread_mutex_lock(&pool.lock);
        if (--task->unfinished == 0) {
            pthread_cond_broadcast(&pool.run_ended);
        }
        pthread_mutex_unlock(&pool.lock);
    }
}

/// Run again in a child forked while another thread was inside it (glibc's
/// once-flags are fork-aware), which is harmless: the child has no workers yet.
void init_semaphore() { sem_init(&pool.runs_queued, 0, 0); }

/// Starts workers up to worker_count; called with the lock held. Keeps those
/// that could be started.
void start_missing_workers() noexcept {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    while (pool.workers < worker_count) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, pool_worker, nullptr) != 0) {
            break;
        }
        pool.threads[pool.workers++] = thread;
    }
    pthread_attr_destroy(&attributes);
}

/// Whether the calling thread is one of the workers; called with the lock held.
bool on_pool_worker() noexcept {
    const pthread_t self = pthread_self();
    for (unsigned i = 0; i < pool.workers; ++i) {
        if (pthread_equal(pool.threads[i], self) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void pool_before_fork() noexcept {
    pthread_mutex_lock(&pool.lock);
    while (pool.started != pool.workers) {
        pthread_cond_wait(&pool.worker_started, &pool.lock);
    }
}
void pool_after_fork_in_parent() noexcept { pthread_mutex_unlock(&pool.lock); }

/// The child's only thread is the one that forked: the parent's workers and
/// callers, and the runs they had queued, are not there.
void pool_after_fork_in_child() noexcept {
    pool.lock = pool_lock_initial;
    pool.run_ended = run_ended_initial;
    sem_init(&pool.runs_queued, 0, 0);
    pool.head = nullptr;
    pool.tail = nullptr;
    pool.workers = 0; // so a fork from inside a run leaves a child that is no worker
    pool.started = 0;
    pool.worker_started = run_ended_initial;
}

bool run_on_pool(WorkCallback callback, void* context, unsigned runs) noexcept {
    if (test_seams::pool_refuses() || runs == 0) {
        return false;
    }
    ensure_fork_handlers();
    pthread_once(&semaphore_once, init_semaphore);
    PoolTask task{callback, context, runs, runs, nullptr};
    pthread_mutex_lock(&pool.lock);
    // A worker that waited for runs queued behind its own could wait forever.
    if (on_pool_worker()) {
        pthread_mutex_unlock(&pool.lock);
        return false;
    }
    start_missing_workers();
    if (pool.workers == 0) {
        pthread_mutex_unlock(&pool.lock);
        return false;
    }
    if (pool.tail != nullptr) {
        pool.tail->next = &task;
    } else {
        pool.head = &task;
    }
    pool.tail = &task;
    pthread_mutex_unlock(&pool.lock);
    for (unsigned run = 0; run < runs; ++run) {
        sem_post(&pool.runs_queued);
    }
    pthread_mutex_lock(&pool.lock);
    while (task.unfinished != 0) {
        pthread_cond_wait(&pool.run_ended, &pool.lock);
    }
    pthread_mutex_unlock(&pool.lock);
    return true;
}

} // namespace vesk::platform

#endif // !_WIN32
