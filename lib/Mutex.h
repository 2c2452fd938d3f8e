#pragma once
// A plain (non-recursive) mutex with bool results, over std::mutex: creating
// it cannot fail, so it never runs unlocked.
#include <memory>
#include <mutex>

namespace Quarvel {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool lock();
    bool trylock(); // false while another thread holds it
    bool unlock();

private:
    std::unique_ptr<std::mutex> m_Mutex;
};

} // namespace Quarvel
