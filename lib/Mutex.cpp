#include "lib/Mutex.h"

#include <new>

namespace Quarvel {

Mutex::Mutex() : m_Mutex(new (std::nothrow) pthread_mutex_t) {
    if (m_Mutex && pthread_mutex_init(m_Mutex, nullptr) != 0) {
        delete m_Mutex;
        m_Mutex = nullptr;
    }
}

Mutex::~Mutex() {
    if (m_Mutex) {
        pthread_mutex_destroy(m_Mutex);
        delete m_Mutex;
    }
}

bool Mutex::lock() { return m_Mutex && pthread_mutex_lock(m_Mutex) == 0; }
bool Mutex::trylock() { return m_Mutex && pthread_mutex_trylock(m_Mutex) == 0; }
bool Mutex::unlock() { return m_Mutex && pthread_mutex_unlock(m_Mutex) == 0; }

} // namespace Quarvel
