// The send path takes no memory from the heap. To see that, this file counts every malloc of a thread.

#include "end_to_end/host.h"

namespace {

thread_local std::size_t allocations = 0;

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_OWNS_MALLOC
#endif
#endif

#if defined(SANITIZER_OWNS_MALLOC) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));

static void start_counting()
{
    __sanitizer_install_malloc_and_free_hooks([](const volatile void*, std::size_t) { ++allocations; },
                                              [](const volatile void*) {});
}

#else

extern "C" void* __libc_malloc(std::size_t size);

extern "C" __attribute__((visibility("default"))) void* malloc(std::size_t size) noexcept
{
    ++allocations;
    return __libc_malloc(size);
}

static void start_counting() {}

#endif

namespace vemo::test {
namespace {

TEST(send_path, allocates_nothing_per_packet)
{
    start_counting();
    for (const int cipher : {VEMO_CIPHER_NONE, VEMO_CIPHER_AES128}) {
        rig::receiver server(receiver_options_for(cipher));
        host sender(server.local());
        sender.config.max_latency = 200;
        sender.use_cipher(cipher);
        const rig::bytes stream = rig::synthetic_stream(1000);

        const std::size_t before_open = allocations;
        ASSERT_EQ(sender.open(), VEMO_OK);
        ASSERT_GT(allocations, before_open) << "the library's allocations are not counted";
        // The first pass fills the retransmission store; from then on buffers only go round.
        ASSERT_EQ(sender.send(stream, {.bitrate = 0}), VEMO_OK);

        // Paced, so that it outlasts several FEC block times: blocks turn over even without FEC.
        const std::size_t before = allocations;
        const vemo_result result = sender.send(stream, {.bitrate = 50'000'000});
        EXPECT_EQ(allocations - before, 0u) << "cipher " << cipher;
        EXPECT_EQ(result, VEMO_OK);
    }
}

}  // namespace
}  // namespace vemo::test
