#pragma once
// A plain (non-recursive) POSIX mutex that owns its pthread_mutex_t on the heap.
#include <pthread.h>

namespace Quarvel {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Each returns false, doing nothing, when the mutex could not be created.
    bool lock();
    bool trylock();
    bool unlock();

private:
    pthread_mutex_t* m_Mutex;
};

// Holds a Mutex for the lifetime of the object.
class MutexLocker {
public:
    explicit MutexLocker(Mutex& mutex) : m_Mutex(mutex) { m_Locked = m_Mutex.lock(); }
    ~MutexLocker() {
        if (m_Locked) m_Mutex.unlock();
    }
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

private:
    Mutex& m_Mutex;
    bool m_Locked;
};

} // namespace Quarvel
