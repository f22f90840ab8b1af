// The send path takes no memory from the heap.

#include "end_to_end/host.h"
#include "support/count_allocations.h"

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
