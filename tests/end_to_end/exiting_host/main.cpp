// A host that exits in the middle of its work: with streams open, and with threads that go on opening,
// feeding and closing others. It prints "lingered" at the very end of the exit.
//
//     exiting_host <address> <UDP port> <DTLS port> <TCP port> <seed>

#include "end_to_end/random_stream.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <latch>

using namespace vemo;
using namespace vemo::test;

namespace {

// Like all that the threads of this program use, these have no destructor that matters.
std::atomic<int> s_reopened = 0;
std::latch s_all_running(2 * stream_kinds.size());

[[noreturn]] void keep_feeding(random_stream::options settings)
{
    random_stream stream(settings);
    while (stream.open() != VEMO_OK) {
    }
    s_all_running.count_down();
    for (;; std::this_thread::sleep_for(5ms)) stream.feed();
}

[[noreturn]] void keep_reopening(random_stream::options settings)
{
    s_all_running.count_down();
    for (;; ++settings.seed, ++s_reopened, std::this_thread::sleep_for(20ms)) {
        random_stream stream(settings);
        if (stream.open() == VEMO_OK) stream.feed();
    }
}

/// Buffered output is written after every exit handler and static destructor has run. A slow reader of it
/// keeps the process in that state, and here that lasts until some more streams have come and gone.
void linger_after_the_destructors()
{
    const auto linger = [](void*, const char* text, std::size_t size) {
        for (const int enough = s_reopened + 3 * stream_kinds.size(); s_reopened < enough;)
            std::this_thread::sleep_for(1ms);
        return write(STDOUT_FILENO, text, size);
    };
    std::fputs("lingered", fopencookie(nullptr, "w", {.write = linger}));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) return EXIT_FAILURE;
    // Many of its opens fail as their servers go, and only "lingered" may be written.
    host::explains_failed_opens = false;
    std::mt19937 random(std::atoi(argv[5]));
    const auto& content = *new rig::bytes(rig::synthetic_stream(500));
    // Many hosts have used OpenSSL before they open their first stream.
    if (random() % 2 == 0) OPENSSL_init_ssl(0, nullptr);

    for (const auto work : {keep_feeding, keep_reopening}) {
        for (const stream_kind kind : stream_kinds) {
            const bool tcp = kind == stream_kind::tcp;
            // The TCP server hangs up on TLS, which is enough for a stream that is opened over and over.
            const bool secure =
                tcp ? work == keep_reopening : kind != stream_kind::host_io && random() % 2 == 0;
            const auto port = static_cast<std::uint16_t>(std::atoi(argv[tcp ? 4 : secure ? 3 : 2]));
            std::thread(work, random_stream::options{.kind = kind,
                                                     .server = {argv[1], port},
                                                     .secure = secure,
                                                     .cipher = static_cast<int>(random() % 5),
                                                     .content = content,
                                                     .seed = static_cast<std::uint32_t>(random())})
                .detach();
        }
    }
    s_all_running.wait();
    linger_after_the_destructors();
    std::exit(EXIT_SUCCESS);
}
