#include "fuzz/target.h"

#include "core/common/runtime/logger.h"

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace vemo::fuzz {
namespace {

std::minstd_rand random_engine;

}  // namespace

target::target(const std::string& name, body run, seed_maker make_seeds)
    : m_body(run), m_make_seeds(make_seeds)
{
    all()[name] = this;
}

std::map<std::string, const target*>& target::all()
{
    static std::map<std::string, const target*> targets;
    return targets;
}

void target::run(byte_view data) const
{
    // Log lines are made from outside bytes too, but they are slow, so only one input in eight has them.
    const std::int32_t threshold = data.size() % 8 == 0 ? static_cast<int>(log_level::debug) : log_off;
    logger::instance().configure(
        threshold, [](void*, int, const char*) {}, nullptr);
    random_engine.seed();
    m_body(input(data));
}

void require(bool holds, const char* promise)
{
    if (holds) return;
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

void touch(byte_view data)
{
    static volatile std::size_t hash;
    hash = hash ^ std::hash<std::string>{}(std::string(text_of(data)));
}

// The linker sends the library's calls here; see CMakeLists.txt. Whatever host an input names, nothing
// reaches a name server or the network, and an input always meets the same random numbers.
extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**)
{
    return EAI_NONAME;
}

int __wrap_socket(int, int, int)
{
    require(false, "a fuzz target opens no socket");
    return -1;
}

/// vemo::random_int(int, int)
int __wrap__ZN4vemo10random_intEii(int min, int max)
{
    return std::uniform_int_distribution(min, max)(random_engine);
}
}

}  // namespace vemo::fuzz
