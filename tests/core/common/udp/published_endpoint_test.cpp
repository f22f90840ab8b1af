/*
 * Checks that a reader never sees a mixture of two endpoints while another thread keeps replacing
 * the value.
 */
#include "core/common/udp/published_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vemo::test {
namespace {

TEST(published_endpoint, is_read_whole_while_it_is_replaced)
{
    const udp_endpoint four(asio::ip::make_address("10.1.2.3"), 1000);
    const udp_endpoint six(asio::ip::make_address("fe80::1:2:3:4"), 2000);
    published_endpoint shared(four);
    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    {
        std::jthread reader([&] {
            while (!done) {
                const udp_endpoint seen = shared.load();
                if (seen != four && seen != six) ++torn;
            }
        });
        // The two endpoints differ in family, address and port, so a mixture equals neither. The
        // last index, 19999, is odd and therefore leaves `four` behind.
        for (int i = 0; i < 20000; ++i) shared.store(i % 2 ? four : six);
        done = true;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(shared.load(), four);
}

}  // namespace
}  // namespace vemo::test
