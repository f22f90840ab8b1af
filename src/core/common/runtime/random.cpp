#include "core/common/runtime/random.h"

#include <limits>
#include <mutex>
#include <random>

#include "core/common/runtime/immortal.h"

namespace vemo {
namespace {

/// Each engine type is one process-wide generator, seeded on first use.
template <class Engine>
int draw(int min, int max)
{
    struct generator {
        std::mutex mutex;
        Engine engine{std::random_device("default")()};
    };
    static immortal<generator> shared;
    std::lock_guard lock(shared->mutex);
    return std::uniform_int_distribution(min, max)(shared->engine);
}

}  // namespace

int random_int(int min, int max)
{
    return draw<std::mt19937>(min, max);
}

int port_random_generator()
{
    return draw<std::minstd_rand>(0, std::numeric_limits<int>::max());
}

}  // namespace vemo
