/*
 * Checks the erasure codes of type T and U in each kernel build the processor supports, against
 * known symbols, against plain interpolation in a slow field and by restoring lost sources. The
 * fixture makes the code, and its encode() sets the size and the sources before it asks for all n
 * symbols. The classes vdm_code and rs_transform_code are then called directly, with results that
 * match the known symbols, and the locator cache is tested for what it evicts.
 */
#include "reliability/erasure/erasure_code.h"

#include "reliability/erasure/rs_code_cache.h"
#include "reliability/erasure/rs_transform_code.h"
#include "reliability/erasure/vdm_code.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace vemo::test {
namespace {

/// A field done the slow way, bit by bit, which shares no table with the library.
struct slow_field {
    // The field has 2^bits elements. The polynomial includes its leading bit, so that one XOR in
    // multiply() also clears the bit that overflowed.
    unsigned bits;
    unsigned polynomial;

    unsigned multiply(unsigned a, unsigned b) const
    {
        unsigned product = 0;
        for (; b != 0; b >>= 1) {
            if (b & 1) product ^= a;
            a <<= 1;
            // Brings `a` back below 2^bits after each doubling: with 8 bits and 0x11D, 0x80
            // doubled is 0x100 and becomes 0x1D.
            if (a >> bits) a ^= polynomial;
        }
        return product;
    }

    unsigned power(unsigned base, unsigned exponent) const
    {
        unsigned result = 1;
        // Squares the base for each bit of the exponent, so even an exponent of 65534 takes 16
        // rounds. An exponent of 0 gives 1.
        for (; exponent != 0; exponent >>= 1, base = multiply(base, base)) {
            if (exponent & 1) result = multiply(result, base);
        }
        return result;
    }

    /// The value at `x` of the polynomial through the points, by Neville's scheme.
    unsigned interpolate(const std::vector<unsigned>& xs, std::vector<unsigned> ys, unsigned x) const
    {
        // After each round ys[i] is the value at `x` of the polynomial through points i to i +
        // span. Going upwards in place works because ys[i + 1] still holds the previous round's
        // value when ys[i] is replaced.
        for (size_t span = 1; span < xs.size(); ++span) {
            for (size_t i = 0; i + span < xs.size(); ++i) {
                const unsigned sum = multiply(x ^ xs[i + span], ys[i]) ^ multiply(x ^ xs[i], ys[i + 1]);
                // Division by the distance of two points: a nonzero element to the power 2^bits -
                // 2 is its inverse. The points must differ, since zero has none. XOR serves as
                // both addition and subtraction.
                ys[i] = multiply(sum, power(xs[i] ^ xs[i + span], (1u << bits) - 2));
            }
        }
        return ys[0];
    }
};

std::vector<symbol_view> in_one_piece(const std::vector<bytes>& packets)
{
    std::vector<symbol_view> symbols;
    // The symbols are views into `packets`, which has to outlive them.
    for (const bytes& packet : packets) symbols.push_back({packet});
    return symbols;
}

/// Cuts a packet into segments. Those that it is too short to fill come out short or empty.
symbol_view cut(std::span<const uint8_t> packet, const segment_sizes& sizes)
{
    symbol_view symbol;
    for (size_t i = 0; i < max_segments; ++i) {
        // With sizes 2, 12 and 1318, a packet of 15 bytes is cut into 2, 12 and 1, and one of 14
        // bytes leaves the third segment empty.
        symbol[i] = packet.first(std::min(sizes[i], packet.size()));
        packet = packet.subspan(symbol[i].size());
    }
    return symbol;
}

std::vector<bytes> random_packets(unsigned count, size_t size)
{
    std::vector<bytes> packets;
    // Seeds by position make the packets differ from each other but stay the same in each run.
    for (unsigned i = 0; i < count; ++i) packets.push_back(random_bytes(size, i + 1));
    return packets;
}

class erasure_code_test : public testing::TestWithParam<std::tuple<char, kernel_build>> {
protected:
    void SetUp() override
    {
        // A skip in SetUp() also keeps the test body from running, so `code` is not used while it
        // is still null.
        if (!cpu_supports(std::get<1>(GetParam()))) GTEST_SKIP() << "the processor lacks this build";
        code = erasure_code::make(type, std::get<1>(GetParam()));
    }

    /// The symbols of all n positions.
    std::vector<bytes> encode(const std::vector<symbol_view>& sources, const segment_sizes& sizes, unsigned n)
    {
        EXPECT_TRUE(code->create(static_cast<unsigned>(sources.size()), n));
        code->set_sources(sources, sizes);
        // The filler makes bytes that encode() fails to write stand out.
        std::vector<bytes> symbols(n, bytes(symbol_size(sizes), 0xEE));
        for (unsigned position = 0; position < n; ++position)
            code->encode(position, symbols[position].data());
        return symbols;
    }

    const char type = std::get<0>(GetParam());
    std::unique_ptr<erasure_code> code;
};

TEST_P(erasure_code_test, gives_the_known_symbols)
{
    const std::vector sources{from_hex("01020304"), from_hex("0000ffff"), from_hex("10203040")};
    const auto symbols = encode(in_one_piece(sources), {4}, 5);

    // The first k symbols are the sources themselves; the repair symbols follow at positions 3 and
    // 4.
    EXPECT_EQ(std::vector(symbols.begin(), symbols.begin() + 3), sources);
    EXPECT_EQ(to_hex(symbols[3]), type == 'U' ? "6fde1a0a" : "a2bc4958");
    EXPECT_EQ(to_hex(symbols[4]), type == 'U' ? "f0fdd03a" : "1e346cdd");
}

// Long enough for the vector loops and their tails, with the two words that are special in logarithm form.
TEST_P(erasure_code_test, agrees_with_plain_interpolation)
{
    constexpr unsigned k = 7, n = 256, size = 166;
    auto sources = random_packets(k, size);
    std::fill_n(sources[1].begin() + 40, 70, 0x00);
    std::fill_n(sources[2].begin() + 90, 70, 0xFF);
    const auto symbols = encode(in_one_piece(sources), {size}, n);

    const bool wide = type == 'T';
    const slow_field field = wide ? slow_field{16, 0x1100B} : slow_field{8, 0x11D};
    // The point at which each position is evaluated. In the 16-bit field it is the position
    // itself. In the 8-bit field position 0 is 0 and the others are powers of 2, so position 3
    // stands at 4; zero and the 255 powers make 256 points, which is the limit for U.
    const auto point = [&](unsigned position) {
        return wide || position == 0 ? position : field.power(2, position - 1);
    };
    // Type T stores each element as a little-endian word holding its logarithm to base 2. Zero has
    // no logarithm and takes the word 0, so 1 has to be written as 0xFFFF, since 2^65535 is 1
    // again.
    const auto element = [&](const bytes& symbol, size_t at) -> unsigned {
        if (!wide) return symbol[at];
        const unsigned word = symbol[at] | symbol[at + 1] << 8;
        return word == 0 ? 0 : field.power(2, word);
    };

    for (const unsigned position : {k, 100u, n - 1}) {
        for (size_t at = 0; at < size; at += wide ? 2 : 1) {
            std::vector<unsigned> xs, ys;
            for (unsigned i = 0; i < k; ++i) {
                xs.push_back(point(i));
                ys.push_back(element(sources[i], at));
            }
            ASSERT_EQ(element(symbols[position], at), field.interpolate(xs, ys, point(position)))
                << "position " << position << ", byte " << at;
        }
    }
}

TEST_P(erasure_code_test, codes_short_segments_as_if_joined_and_padded_with_zeros)
{
    const segment_sizes sizes{2, 12, 1318};
    std::vector<bytes> packets, padded;
    std::vector<symbol_view> segmented;
    // After the first 14 bytes the third segment gets 0, 1, 31, 32, 63, 64 or 65 bytes among
    // others, which lie around the ends of 32- and 64-byte vectors. 1332 fills the symbol exactly
    // and 1331 misses it by one.
    for (const size_t length : {1332, 1331, 14, 15, 45, 46, 77, 78, 79, 700}) {
        packets.push_back(random_bytes(length, static_cast<unsigned>(length)));
        // The views stay valid while `packets` grows, because a moved byte vector keeps its
        // buffer.
        segmented.push_back(cut(packets.back(), sizes));
        padded.emplace_back(packets.back()).resize(symbol_size(sizes));
    }

    const auto expected = encode(in_one_piece(padded), {symbol_size(sizes)}, 13);
    EXPECT_EQ(encode(segmented, sizes, 13), expected);
}

TEST_P(erasure_code_test, any_k_of_n_give_back_the_sources)
{
    const segment_sizes sizes{2, 12, 70};
    std::mt19937 random(7);
    for (const auto& [k, n] :
         {std::pair{1u, 3u}, {3u, 3u}, {3u, 6u}, {28u, 34u}, {106u, 127u}, {128u, 255u}}) {
        const auto sources = random_packets(k, symbol_size(sizes));
        const auto symbols = encode(in_one_piece(sources), {symbol_size(sizes)}, n);

        for (int trial = 0; trial < (k < 10 ? 40 : 2); ++trial) {
            std::vector<unsigned> positions(n);
            std::iota(positions.begin(), positions.end(), 0u);
            std::ranges::shuffle(positions, random);
            // Any k positions in any order, so sources and repairs reach decode() mixed. With k =
            // n = 3 nothing is missing, and decode() must still report success with an empty list
            // of outputs.
            positions.resize(k);

            std::vector<symbol_view> received;
            std::vector<bytes> restored(k, bytes(symbol_size(sizes), 0xEE));
            std::vector<uint8_t*> missing;
            for (const unsigned position : positions) received.push_back(cut(symbols[position], sizes));
            for (unsigned source = 0; source < k; ++source) {
                // Sources that arrived are filled in here. The missing ones are listed in rising
                // order, which is the order in which decode() has to fill the buffers.
                if (std::ranges::count(positions, source) != 0)
                    restored[source] = symbols[source];
                else
                    missing.push_back(restored[source].data());
            }

            ASSERT_EQ(code->decode(received, positions, sizes, missing), decode_status::ok);
            ASSERT_EQ(restored, sources) << "k=" << k << " n=" << n;
        }
    }
}

TEST_P(erasure_code_test, refuses_what_it_cannot_code)
{
    const unsigned limit = type == 'U' ? 256 : 4096;
    EXPECT_FALSE(code->create(3, limit + 1));
    EXPECT_FALSE(code->create(5, 4));

    const auto sources = random_packets(3, 4);
    auto received = in_one_piece(sources);
    bytes output(4, 0xEE);
    const auto decode = [&](std::vector<unsigned> positions) {
        return code->decode(received, positions, {4}, std::array{output.data()});
    };
    // Both calls to create() above failed, and a failed call leaves nothing to decode with.
    EXPECT_EQ(decode({0, 1, 3}), decode_status::no_solution) << "there is no code yet";

    ASSERT_TRUE(code->create(3, limit));
    code->set_sources(received, {4});
    // Positions run from 0 to limit - 1, so this one is out of range and must leave the output
    // alone.
    code->encode(limit, output.data());
    EXPECT_EQ(decode({0, 3, 0}), decode_status::duplicate_position);
    EXPECT_EQ(decode({0, 1, limit}), decode_status::no_solution);
    // Here a repair symbol is given twice. Either refusal will do, as long as it is not taken for
    // a success.
    EXPECT_NE(decode({0, 4, 4}), decode_status::ok);
    EXPECT_EQ(to_hex(output), "eeeeeeee");
}

std::string case_name(const testing::TestParamInfo<erasure_code_test::ParamType>& info)
{
    // Indexed by the value of kernel_build, so the order has to follow the enum. The names come
    // out like "T_avx2".
    constexpr std::array builds{"_baseline", "_avx2", "_avx512"};
    return std::get<0>(info.param) + std::string(builds.at(static_cast<size_t>(std::get<1>(info.param))));
}

INSTANTIATE_TEST_SUITE_P(all, erasure_code_test,
                         testing::Combine(testing::Values('T', 'U'),
                                          testing::Values(kernel_build::baseline, kernel_build::avx2,
                                                          kernel_build::avx512)),
                         case_name);

TEST(vdm_code_test, codes_whole_packets)
{
    const bytes block = from_hex("01020304 0000ffff 10203040");
    const auto code = vdm_code::create(3, 5);
    bytes fec(4), restored(4);

    code->encode_packets(std::array{&block[0], &block[4], &block[8]}, 4, 4, fec.data());
    // The same symbol that type U gives for position 4 in the first test.
    EXPECT_EQ(to_hex(fec), "f0fdd03a");
    // The order of the received packets is free as long as the positions match it: the repair at 4
    // comes first, then sources 0 and 2, which leaves source 1 to restore.
    EXPECT_EQ(code->decode_packets(std::array<const uint8_t*, 3>{fec.data(), &block[0], &block[8]},
                                   std::array{4u, 0u, 2u}, 4, std::array{restored.data()}),
              decode_status::ok);
    EXPECT_EQ(to_hex(restored), "0000ffff");

    // A position beyond the code writes nothing and says so.
    testing::internal::CaptureStderr();
    code->encode_packets(std::array{&block[0], &block[4], &block[8]}, 4, 5, restored.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid index 5 (max 4)\n");
    EXPECT_EQ(to_hex(restored), "0000ffff");
}

TEST(rs_transform_code_test, codes_whole_blocks_as_words_or_as_elements)
{
    rs_transform_code code;
    // The total comes first and the number of sources second, the reverse of create() in the other
    // classes.
    ASSERT_TRUE(code.prepare(5, 3));
    const bytes sources = from_hex("01020304 0000ffff 10203040");
    const bytes received = from_hex("1e346cdd 10203040 a2bc4958");
    const std::array positions{4u, 2u, 3u};
    bytes fec(8), restored(12);

    code.encode_block_converted(sources.data(), 4, fec.data());
    EXPECT_EQ(to_hex(fec), "a2bc49581e346cdd");
    code.encode_block(sources.data(), 4, fec.data());
    // The converted form writes the word a2bc, that is 0xBCA2, as a logarithm; the plain form
    // writes the element 2^0xBCA2 itself.
    EXPECT_EQ(fec[0] | fec[1] << 8, (slow_field{16, 0x1100B}.power(2, 0xBCA2)));

    code.decode_block_converted(received.data(), positions, 4, restored.data());
    EXPECT_EQ(restored, sources);
    code.decode_block(received.data(), positions, 4, restored.data());
    // The plain form reads the received words as logarithms but writes restored ones as elements,
    // so ffff comes out as 0100. Source 2 was received and is passed through unchanged.
    EXPECT_EQ(to_hex(std::span(restored).subspan(4)), "0000010010203040") << "the word ffff stands for 1";
}

TEST(rs_code_cache_test, evicts_the_least_recently_used_locator)
{
    rs_code_cache cache;
    const auto first = cache.source_locator(2, 1);
    const auto second = cache.source_locator(3, 2);
    // Fills the two places short of capacity, so the cache is full without having evicted
    // anything.
    for (unsigned n = 10; n < 10 + rs_code_cache::capacity - 2; ++n) cache.source_locator(n, 3);
    // This lookup also renews the first locator, which leaves the second as the least recently
    // used.
    EXPECT_EQ(cache.source_locator(2, 1), first);

    cache.source_locator(1000, 3);
    EXPECT_EQ(cache.source_locator(2, 1), first);
    const auto again = cache.source_locator(3, 2);
    // The evicted locator lives on through `second`, so the one made again has another address but
    // equal contents.
    EXPECT_NE(again, second);
    EXPECT_EQ(*again, *second);
}

}  // namespace
}  // namespace vemo::test
