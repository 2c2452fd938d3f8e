/*
 * Wraps a heap-held std::mutex so that lock, trylock and unlock report bool; only lock can report
 * false, when std::mutex::lock throws system_error.
 */
#include "lib/Mutex.h"

#include <system_error>

namespace Quarvel {

Mutex::Mutex() : m_Mutex(std::make_unique<std::mutex>()) {}

Mutex::~Mutex() = default;

bool Mutex::lock() {
    try {
        m_Mutex->lock();
        return true;
    } catch (const std::system_error&) {
        return false; // e.g. a deadlock the system detected
    }
}

bool Mutex::trylock() { return m_Mutex->try_lock(); }

bool Mutex::unlock() {
    m_Mutex->unlock();
    return true;
}

} // namespace Quarvel
