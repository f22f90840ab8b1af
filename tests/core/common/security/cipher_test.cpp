#include "core/common/security/aes_instructions.h"
#include "core/common/security/openssl_aes_encryption.h"
#include "core/common/security/openssl_sha_hash.h"
#include "support/bytes.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace vemo::test {
namespace {

TEST(sha_hash, gives_the_digests_of_fips_180_4)
{
    const std::pair<sha_hash_type, std::string_view> digests_of_abc[] = {
        {sha_hash_type::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {sha_hash_type::sha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {sha_hash_type::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {sha_hash_type::sha384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
                                "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {sha_hash_type::sha512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& [type, expected] : digests_of_abc) {
        openssl_sha_hash hash(type);
        bytes digest(hash.digest_size());
        EXPECT_TRUE(hash.update(bytes_of("a")).update(bytes_of("bc")).final(digest));
        EXPECT_EQ(to_hex(digest), expected);
    }
}

TEST(sha_hash, writes_nothing_for_a_short_output_or_an_unknown_type)
{
    bytes output(31);
    EXPECT_FALSE(openssl_sha_hash(sha_hash_type::sha256).update(bytes_of("abc")).final(output));
    EXPECT_FALSE(openssl_sha_hash(sha_hash_type{5}).update(bytes_of("abc")).final(output));
    EXPECT_EQ(output, bytes(31));
}

struct cipher_vector {
    aes_cipher_choice choice;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertext;
};

constexpr const char* nist_counter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr const char* nist_plaintext = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e";

// SP 800-38A F.5 and RFC 8439 2.4.2, each cut off inside a block.
constexpr cipher_vector published_vectors[] = {
    {aes_cipher_choice::aes128, "2b7e151628aed2a6abf7158809cf4f3c", nist_counter, nist_plaintext,
     "874d6191b620e3261bef6864990db6ce 9806f66b79"},
    {aes_cipher_choice::aes192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nist_counter,
     nist_plaintext, "1abc932417521ca24f2b0459fe7e6e0b 090339ec0a"},
    {aes_cipher_choice::aes256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     nist_counter, nist_plaintext, "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d"},
    {aes_cipher_choice::chacha20, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "01000000 000000000000004a00000000", "4c616469657320616e642047656e746c 656d656e20",
     "6e2e359a2568f98041ba0728dd0d6981 e97e7aec1d"},
};

TEST(aes_encryption, matches_published_vectors_and_starts_every_buffer_at_the_iv)
{
    for (const cipher_vector& vector : published_vectors) {
        SCOPED_TRACE(static_cast<int>(vector.choice));
        openssl_aes_encryption cipher(vector.choice);
        const bytes key = from_hex(vector.key);

        // Neither an earlier key nor the unused rest of a block may show in what follows.
        bytes earlier(7);
        ASSERT_TRUE(cipher.set_key(random_bytes(key.size())) && cipher.set_iv(random_bytes(16)));
        ASSERT_TRUE(cipher.encrypt(earlier));
        ASSERT_TRUE(cipher.set_iv(from_hex(vector.iv)) && cipher.set_key(key));

        bytes data = from_hex(vector.plaintext);
        ASSERT_TRUE(cipher.encrypt(data));
        EXPECT_EQ(data, from_hex(vector.ciphertext));
        ASSERT_TRUE(cipher.decrypt(data));
        EXPECT_EQ(data, from_hex(vector.plaintext));
    }
}

// A receiver builds the key stream from the IV by itself, so the IV's layout is part of the wire: words
// 12 and 13 of the state count 64-byte blocks as one 64-bit number. In RFC 8439 word 12 wraps round alone.
TEST(aes_encryption, counts_chacha20_blocks_across_the_first_two_words_of_the_iv)
{
    const bytes key = random_bytes(32, 6);
    const auto key_stream = [&](std::string_view iv, std::size_t size) {
        openssl_aes_encryption cipher(aes_cipher_choice::chacha20);
        bytes data(size);
        EXPECT_TRUE(cipher.set_key(key) && cipher.set_iv(from_hex(iv)) && cipher.encrypt(data));
        return data;
    };
    const bytes across = key_stream("ffffffff 05000000 0102030405000000", 128);
    EXPECT_EQ(bytes(across.begin() + 64, across.end()), key_stream("00000000 06000000 0102030405000000", 64));
    EXPECT_NE(bytes(across.begin() + 64, across.end()), key_stream("00000000 05000000 0102030405000000", 64));
}

/// The same bytes through OpenSSL's own counter mode.
bytes counter_mode_reference(const EVP_CIPHER* cipher, const bytes& key, const bytes& iv, bytes data)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool done =
        EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), iv.data()) == 1 &&
        EVP_EncryptUpdate(context, data.data(), &written, data.data(), static_cast<int>(data.size())) == 1;
    EVP_CIPHER_CTX_free(context);
    EXPECT_TRUE(done);
    return data;
}

TEST(aes_encryption, agrees_with_openssl_counter_mode_across_carries_and_long_buffers)
{
    const std::pair<aes_cipher_choice, const EVP_CIPHER*> ciphers[] = {
        {aes_cipher_choice::aes128, EVP_aes_128_ctr()},
        {aes_cipher_choice::aes192, EVP_aes_192_ctr()},
        {aes_cipher_choice::aes256, EVP_aes_256_ctr()},
    };
    // The counter carries within its low half, into its high half (from an odd and an even block), and
    // wraps round as a whole.
    const bytes ivs[] = {random_bytes(16, 4), from_hex("0001020304050607 08090a0bfffffffe"),
                         from_hex("0001020304050607 fffffffffffffffd"),
                         from_hex("0001020304050607 fffffffffffffffe"), bytes(16, 0xff)};
    const std::size_t sizes[] = {1, 15, 16, 17, 31, 33, 255, 256, 257, 1316, 1536, 1537, 5000};
    for (const aes_engine engine : {aes_engine::fastest, aes_engine::openssl}) {
        for (const auto& [choice, reference] : ciphers) {
            openssl_aes_encryption cipher(choice, engine);
            const bytes key = random_bytes(static_cast<std::size_t>(EVP_CIPHER_get_key_length(reference)), 2);
            ASSERT_TRUE(cipher.set_key(key));
            for (const bytes& iv : ivs) {
                for (const std::size_t size : sizes) {
                    SCOPED_TRACE(testing::Message()
                                 << "engine " << static_cast<int>(engine) << " cipher "
                                 << static_cast<int>(choice) << " iv " << to_hex(iv) << " size " << size);
                    const bytes plaintext = random_bytes(size, 3);
                    bytes data = plaintext;
                    ASSERT_TRUE(cipher.set_iv(iv) && cipher.encrypt(data));
                    EXPECT_EQ(data, counter_mode_reference(reference, key, iv, plaintext));
                    ASSERT_TRUE(cipher.decrypt(data));
                    EXPECT_EQ(data, plaintext);
                }
            }
        }
    }
}

// The stack that a call of the cipher can reach, below the frame of the test that makes it.
constexpr std::size_t stack_reach = 64 * 1024;

[[gnu::noinline]] void clear_stack()
{
    volatile std::uint8_t area[stack_reach];
    for (auto& byte : area) byte = 0;
}

/// How many of the 16-byte `blocks` are found, aligned to 16 bytes, in the stack that the last call left.
[[gnu::noinline]] std::size_t blocks_left_on_stack(const bytes& blocks)
{
    alignas(16) std::uint8_t area[stack_reach];
    asm volatile("" : : "r"(area) : "memory");  // what a callee left there, not what the compiler assumes
    std::size_t found = 0;
    for (std::size_t at = 0; at < stack_reach; at += 16)
        for (std::size_t block = 0; block + 16 <= blocks.size(); block += 16)
            found += std::memcmp(area + at, blocks.data() + block, 16) == 0;
    return found;
}

/// The 16-byte blocks of the sixteen 256-bit vector registers, as the last call left them.
struct vector_registers {
    alignas(32) std::uint8_t contents[16 * 32];

    [[gnu::always_inline]] void read()
    {
        asm volatile("vmovdqa %%ymm0, 0x000(%0)\n\tvmovdqa %%ymm1, 0x020(%0)\n\t"
                     "vmovdqa %%ymm2, 0x040(%0)\n\tvmovdqa %%ymm3, 0x060(%0)\n\t"
                     "vmovdqa %%ymm4, 0x080(%0)\n\tvmovdqa %%ymm5, 0x0a0(%0)\n\t"
                     "vmovdqa %%ymm6, 0x0c0(%0)\n\tvmovdqa %%ymm7, 0x0e0(%0)\n\t"
                     "vmovdqa %%ymm8, 0x100(%0)\n\tvmovdqa %%ymm9, 0x120(%0)\n\t"
                     "vmovdqa %%ymm10, 0x140(%0)\n\tvmovdqa %%ymm11, 0x160(%0)\n\t"
                     "vmovdqa %%ymm12, 0x180(%0)\n\tvmovdqa %%ymm13, 0x1a0(%0)\n\t"
                     "vmovdqa %%ymm14, 0x1c0(%0)\n\tvmovdqa %%ymm15, 0x1e0(%0)"
                     :
                     : "r"(contents)
                     : "memory");
    }

    std::size_t count(const bytes& blocks) const
    {
        std::size_t found = 0;
        for (std::size_t at = 0; at < sizeof contents; at += 16)
            for (std::size_t block = 0; block + 16 <= blocks.size(); block += 16)
                found += std::memcmp(contents + at, blocks.data() + block, 16) == 0;
        return found;
    }
};

// Each engine, with a counter whose low half carries within the call and with one whose low half does not:
// the wide path has a kernel for each. It runs where the processor has it; elsewhere the other engine runs
// twice.
TEST(aes_encryption, leaves_neither_key_nor_key_stream_on_the_stack_or_in_the_registers)
{
    constexpr std::size_t size = 7 * 188;
    const std::pair<const char*, bytes> ivs[] = {
        {"low half", from_hex("0001020304050607 08090a0b0c0d0e0f")},
        {"carrying", from_hex("0001020304050607 fffffffffffffff0")},
    };
    for (const aes_engine engine : {aes_engine::fastest, aes_engine::openssl}) {
        for (const auto& [counter, iv] : ivs) {
            SCOPED_TRACE(testing::Message() << "engine " << static_cast<int>(engine) << ", " << counter);
            // AES-128: its first round key is the key itself.
            const bytes key = random_bytes(16, 5);
            openssl_aes_encryption cipher(aes_cipher_choice::aes128, engine);
            ASSERT_TRUE(cipher.set_key(key) && cipher.set_iv(iv));
            bytes key_stream(size);
            // The first call binds the functions that it calls, and the loader saves the vector registers,
            // which hold key stream, on the stack while it does. That happens once, and is not the cipher's.
            ASSERT_TRUE(cipher.encrypt(key_stream));
            std::ranges::fill(key_stream, 0);

            clear_stack();
            const bool encrypted = cipher.encrypt(key_stream);
            vector_registers registers;
            // Only the wide path promises the registers: the other leaves them to OpenSSL.
            const bool wide = engine == aes_engine::fastest && have_wide_aes_instructions();
            if (wide) registers.read();
            const std::size_t keys_left = blocks_left_on_stack(key);
            const std::size_t stream_left = blocks_left_on_stack(key_stream);
            ASSERT_TRUE(encrypted);
            EXPECT_EQ(keys_left, 0u);
            EXPECT_EQ(stream_left, 0u);
            if (wide) {
                EXPECT_EQ(registers.count(key), 0u);
                EXPECT_EQ(registers.count(key_stream), 0u);
            }
        }
    }
}

TEST(aes_encryption, keeps_its_key_and_iv_when_it_refuses_a_wrong_length)
{
    const cipher_vector& vector = published_vectors[0];
    openssl_aes_encryption cipher(vector.choice);
    ASSERT_TRUE(cipher.set_key(from_hex(vector.key)) && cipher.set_iv(from_hex(vector.iv)));
    EXPECT_FALSE(cipher.set_key(bytes(32)));
    EXPECT_FALSE(cipher.set_iv(bytes(12)));
    EXPECT_FALSE(cipher.set_iv(bytes(32)));

    bytes data = from_hex(vector.plaintext);
    ASSERT_TRUE(cipher.encrypt(data));
    EXPECT_EQ(data, from_hex(vector.ciphertext));
}

TEST(aes_encryption, tells_the_caller_when_the_plaintext_is_left_in_place)
{
    log_capture log;
    bytes data(16);

    openssl_aes_encryption without_iv(aes_cipher_choice::aes256);
    ASSERT_TRUE(without_iv.set_key(bytes(32)));
    EXPECT_TRUE(without_iv.encrypt({}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(without_iv.encrypt(data));
    EXPECT_TRUE(log.contains("openssl_aes_encryption::encrypt_evp - key or IV were not set"));

    openssl_aes_encryption unknown(aes_cipher_choice{4});
    EXPECT_FALSE(unknown.set_key(bytes(32)));
    ASSERT_TRUE(unknown.set_iv(bytes(16)));
    EXPECT_FALSE(unknown.decrypt(data));
    EXPECT_TRUE(log.contains("openssl_aes_encryption::decrypt_evp - key or IV were not set"));
}

}  // namespace
}  // namespace vemo::test
