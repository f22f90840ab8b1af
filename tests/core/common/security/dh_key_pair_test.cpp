/*
 * Plays the peer of an openssl_dh_key_pair with big integers and compares what both sides derive.
 * Public keys and secrets cross between the two as big-endian bytes, read by number_of and written
 * by big_endian. The tests fix the layout of short values, the refusal of bad peer keys and the
 * result for an unknown group.
 */
#include "core/common/protocol/wire_constants.h"
#include "core/common/security/openssl_dh_key_pair.h"
#include "support/bytes.h"

#include <boost/multiprecision/cpp_int.hpp>
#include <gtest/gtest.h>

namespace vemo::test {
namespace {

// The peer's arithmetic is Boost's, so it shares nothing with the code under test.
using number =
    boost::multiprecision::number<boost::multiprecision::cpp_int_backend<>, boost::multiprecision::et_off>;

number prime_of(int group)
{
    return number(std::string("0x") + dh_group_primes.at(static_cast<std::size_t>(group)));
}

number number_of(const bytes& big_endian)
{
    return number("0x" + to_hex(big_endian));
}

bytes big_endian(const number& value)
{
    // The most significant byte comes first and leading zero bytes are left out, so a value may be
    // shorter than its prime: 0x0102 gives two bytes however large the group is.
    bytes result;
    export_bits(value, std::back_inserter(result), 8);
    return result;
}

TEST(dh_key_pair, agrees_with_an_independent_peer_in_every_group)
{
    const number peer_private = number_of(random_bytes(8));
    constexpr std::size_t group_sizes[] = {256, 128, 64, 32};
    for (int group = 0; group < 4; ++group) {
        const number prime = prime_of(group);
        openssl_dh_key_pair pair(group);
        ASSERT_TRUE(pair.calculate_shared_key(big_endian(powm(number(2), peer_private, prime))));

        bytes expected = big_endian(powm(number_of(pair.public_key()), peer_private, prime));
        // Fills a short secret up with zeros at its end, not at its front. In group 3 a secret of
        // 31 bytes becomes those bytes and one 00.
        expected.resize(group_sizes[group]);
        EXPECT_EQ(pair.shared_key(), expected) << "group " << group;
        EXPECT_NE(pair.public_key(), openssl_dh_key_pair(group).public_key());
    }
}

TEST(dh_key_pair, drops_leading_zeros_from_the_public_key_and_moves_them_behind_the_secret)
{
    // About one key in 250 is short. With the generator as the peer's key, the secret equals it.
    for (int attempt = 0; attempt < 20'000; ++attempt) {
        openssl_dh_key_pair pair(3);
        if (pair.public_key().size() != 31) continue;
        ASSERT_TRUE(pair.calculate_shared_key(bytes{2}));
        EXPECT_EQ(to_hex(pair.shared_key()), to_hex(pair.public_key()) + "00");
        return;
    }
    FAIL() << "no public key was shorter than the prime";
}

TEST(dh_key_pair, refuses_peer_keys_outside_the_group_and_forgets_the_earlier_secret)
{
    for (int group = 0; group < 4; ++group) {
        const number prime = prime_of(group);
        openssl_dh_key_pair pair(group);
        ASSERT_TRUE(pair.calculate_shared_key(bytes{4}));

        // p - 4 is in range but not in the subgroup; p + 4 would be in it after a reduction.
        for (const bytes& key : {bytes{}, bytes{0}, bytes{1}, big_endian(prime - 1), big_endian(prime - 4),
                                 big_endian(prime), big_endian(prime + 4)}) {
            EXPECT_FALSE(pair.calculate_shared_key(key)) << "group " << group << " key " << to_hex(key);
            // Only the first refusal finds a real secret, made from the peer key 4, to wipe. After
            // each one the secret must read as zeros of the prime's length, not as an empty value.
            EXPECT_EQ(pair.shared_key(), bytes(big_endian(prime).size()));
        }
    }
}

TEST(dh_key_pair, has_no_keys_for_an_unknown_group)
{
    for (const int group : {-1, 4}) {
        openssl_dh_key_pair pair(group);
        EXPECT_TRUE(pair.public_key().empty());
        EXPECT_FALSE(pair.calculate_shared_key(bytes{4}));
    }
}

}  // namespace
}  // namespace vemo::test
