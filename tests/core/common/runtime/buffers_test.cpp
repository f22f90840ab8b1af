#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>

#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/dynamic_buffer_pool.h"
#include "core/common/runtime/fragment_list.h"
#include "core/common/runtime/objcounter_registry.h"
#include "support/bytes.h"
#include "support/log_capture.h"

namespace vemo {
namespace {

/// The same bytes at run time as in a constant expression, which takes the loop.
template <wire_integer T>
constexpr std::array<std::uint8_t, sizeof(T)> stored_be(T value)
{
    std::array<std::uint8_t, sizeof(T)> bytes{};
    store_be(bytes.data(), value);
    return bytes;
}

TEST(byte_order, big_endian_loads_and_stores_agree_with_the_byte_by_byte_form)
{
    constexpr auto word = stored_be(std::uint16_t{0x0102});
    constexpr auto quad = stored_be(std::uint32_t{0x01020304});
    constexpr auto octet = stored_be(std::uint64_t{0x0102030405060708});
    constexpr auto negative = stored_be(std::int32_t{-2});
    EXPECT_EQ(stored_be(std::uint16_t{0x0102}), word);
    EXPECT_EQ(stored_be(std::uint32_t{0x01020304}), quad);
    EXPECT_EQ(stored_be(std::uint64_t{0x0102030405060708}), octet);
    EXPECT_EQ(stored_be(std::int32_t{-2}), negative);
    EXPECT_EQ(test::to_hex(octet), "0102030405060708");
    EXPECT_EQ(test::to_hex(negative), "fffffffe");

    EXPECT_EQ(load_be<std::uint16_t>(word.data()), 0x0102);
    EXPECT_EQ(load_be<std::uint32_t>(quad.data()), 0x01020304u);
    EXPECT_EQ(load_be<std::uint64_t>(octet.data()), 0x0102030405060708u);
    EXPECT_EQ(load_be<std::int32_t>(negative.data()), -2);
    static_assert(load_be<std::uint64_t>(octet.data()) == 0x0102030405060708u);
}

using test::from_hex;
using test::to_hex;

std::vector<buffer_handle> take(chunked_buffer_pool& pool, std::size_t count)
{
    std::vector<buffer_handle> taken;
    for (buffer_handle buffer; taken.size() < count && (buffer = pool.GetBuffer());) taken.push_back(buffer);
    return taken;
}

TEST(buffer_handle, outside_memory_goes_back_once_with_the_last_handle)
{
    std::uint8_t memory[100];
    std::vector<std::pair<void*, std::uint32_t>> releases;
    const release_callback note = [](void* data, std::uint32_t capacity, void* user) {
        static_cast<decltype(releases)*>(user)->emplace_back(data, capacity);
    };
    buffer_handle first = buffer_handle::wrap(memory, sizeof memory, note, &releases);
    first.set_size(10);
    buffer_handle second = first;
    buffer_handle& alias = second;
    second = alias;
    second = std::move(alias);
    first.reset();
    EXPECT_TRUE(releases.empty());
    second = {};
    EXPECT_EQ(releases, (decltype(releases){{memory, 100}}));
}

TEST(buffer_handle, a_clone_is_independent_and_whole_wherever_the_view_starts)
{
    for (const int offset : {2, -2}) {
        buffer_handle original = buffer_handle::allocate(8, 2);
        original.set_offset(-2);
        original.set_size(6);
        std::ranges::copy(from_hex("010203040506"), original.data());
        original.set_offset(offset);
        original.set_discontinuity(true);

        buffer_handle copy = original.clone();
        original.data()[0] = 0xff;
        EXPECT_EQ(to_hex(copy.bytes()), offset < 0 ? "010203040506" : "0506");
        EXPECT_TRUE(copy.discontinuity());
        copy.set_offset(0);
        EXPECT_EQ(to_hex(copy.bytes()), "03040506");
    }
}

TEST(buffer_handle, heap_buffers_are_counted)
{
    const auto bytes_alive = [] {
        return *objcounter_registry::instance().count_of("dynamic_buffer_no_pool_bytes");
    };
    buffer_handle buffer = buffer_handle::allocate(1500, 20);
    const std::int64_t with_buffer = bytes_alive();
    buffer.reset();
    EXPECT_EQ(with_buffer - bytes_alive(), 1520);
}

TEST(chunked_buffer_pool, a_fixed_pool_hands_out_every_buffer_and_takes_them_back_clean)
{
    for (const bool single_threaded : {false, true}) {
        test::log_capture log;
        chunked_buffer_pool pool({.chunk_size = 40, .grow = false, .single_threaded = single_threaded});
        std::vector<buffer_handle> taken = take(pool, 41);
        ASSERT_EQ(taken.size(), 40u);
        EXPECT_TRUE(log.contains(" - out of buffers; this="));

        const std::uint8_t* memory = taken[30].data();
        taken[30].set_size(7);
        taken[30].set_discontinuity(true);
        taken[30].reset();
        const buffer_handle again = pool.single_threaded_get_buffer();
        ASSERT_TRUE(again);
        EXPECT_EQ(again.data(), memory);
        EXPECT_EQ(again.size(), 0u);
        EXPECT_FALSE(again.discontinuity());
    }
}

TEST(chunked_buffer_pool, growth_ends_at_255_chunks)
{
    test::log_capture log(log_level::fatal);
    chunked_buffer_pool pool({.buffer_size = 8, .chunk_size = 2});
    EXPECT_EQ(take(pool, 1000).size(), 510u);
    EXPECT_TRUE(log.contains("chunked_buffer_pool::set_size - chunks overflow"));
}

TEST(chunked_buffer_pool, the_single_threaded_form_grows_after_eight_busy_buffers)
{
    chunked_buffer_pool pool({.chunk_size = 128, .single_threaded = true});
    const auto held = take(pool, 8);
    take(pool, 120);
    EXPECT_EQ(pool.buffer_total(), 128);
    EXPECT_TRUE(pool.GetBuffer());
    EXPECT_EQ(pool.buffer_total(), 256);
}

TEST(chunked_buffer_pool, no_buffer_has_two_owners_and_all_outlive_the_pool)
{
    auto pool = std::make_unique<chunked_buffer_pool>(
        chunked_buffer_pool::options{.buffer_size = 8, .chunk_size = 16});
    std::vector<std::vector<buffer_handle>> kept(4);
    {
        std::vector<std::jthread> takers;
        for (std::uint8_t id = 0; id < kept.size(); ++id)
            takers.emplace_back([&, id] {
                for (int round = 0; round < 500; ++round) {
                    kept[id] = take(*pool, 20);
                    for (auto& buffer : kept[id]) buffer.data()[0] = id;
                    for (auto& buffer : kept[id]) ASSERT_EQ(buffer.data()[0], id);
                }
            });
    }
    pool.reset();
    for (std::size_t id = 0; id < kept.size(); ++id) EXPECT_EQ(kept[id].at(19).data()[0], id);
}

// The buffers that come back while the pool goes, alone or shared, free its memory exactly once: a record
// that both sides gave up, or that neither did, shows under the sanitizers as a double free or a leak.
TEST(chunked_buffer_pool, the_last_buffer_back_frees_the_memory_of_a_pool_that_has_gone)
{
    constexpr int threads = 4;
    for (int round = 0; round < 20; ++round) {
        auto pool = std::make_unique<chunked_buffer_pool>(
            chunked_buffer_pool::options{.buffer_size = 8, .chunk_size = 16});
        std::vector<std::vector<buffer_handle>> kept(threads);
        for (int id = 0; id < threads; ++id) kept[id] = take(*pool, 40);
        const std::vector<buffer_handle> shared = kept[0];
        std::latch ready(threads + 1);
        {
            std::vector<std::jthread> givers;
            for (int id = 0; id < threads; ++id)
                givers.emplace_back([&, id] {
                    ready.arrive_and_wait();
                    while (!kept[id].empty()) kept[id].pop_back();
                });
            ready.arrive_and_wait();
            pool.reset();
        }
        EXPECT_EQ(shared.at(39).capacity(), 8u);
    }
}

TEST(dynamic_buffer_pool, limits_the_buffers_that_are_out)
{
    auto pool = std::make_shared<dynamic_buffer_pool>(64, "files");
    EXPECT_FALSE(pool->get_buffer());
    pool->set_max_buffers(2);
    buffer_handle first = pool->get_buffer();
    const buffer_handle second = pool->get_buffer();
    EXPECT_FALSE(pool->get_buffer());
    first.reset();
    EXPECT_TRUE(pool->get_buffer());
    pool.reset();
    EXPECT_EQ(second.capacity(), 64u);
}

TEST(fragment_list, reads_across_fragment_borders)
{
    fragment_list payload;
    payload.append(fragment(buffer_handle::copy_of(from_hex("aa 1011 bb"), 5), 1, 2));
    payload.append(fragment());
    payload.append(buffer_handle::copy_of(from_hex("202122")));
    const fragment_list packet(buffer_handle::copy_of(from_hex("0001")), payload);

    EXPECT_EQ(packet.count(), 3u);
    EXPECT_EQ(to_hex(packet.locate(1)), "01");
    EXPECT_EQ(to_hex(packet.locate(2)), "1011");
    EXPECT_TRUE(packet.locate(7).empty());

    test::bytes out(4);
    EXPECT_TRUE(packet.copy_out(out.data(), 1, 4));
    EXPECT_FALSE(packet.copy_out(out.data(), 4, 4));
    EXPECT_EQ(to_hex(out), "01101120");

    const buffer_handle flat = packet.flatten(12, 1500);
    EXPECT_EQ(to_hex(flat.bytes()), "00011011202122");
    EXPECT_EQ(flat.offset(), 12);
    EXPECT_EQ(flat.capacity(), 1500u);
}

TEST(fragment, a_slice_counts_from_the_handles_offset_and_keeps_its_buffer_alive)
{
    buffer_handle exact;
    {
        const fragment whole(buffer_handle::copy_of(from_hex("0001020304"), 13));
        EXPECT_EQ(whole.headroom(), 13u);
        exact = fragment(whole, 1, 2).to_handle();
    }
    EXPECT_EQ(to_hex(exact.bytes()), "0102");
}

}  // namespace
}  // namespace vemo
