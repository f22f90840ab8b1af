#pragma once

#include "core/common/runtime/asio.h"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace vemo {

/// An endpoint that is read for every datagram sent and replaced rarely. Readers take no lock: they copy it a
/// word at a time and copy again when a replacement came in between. Replacements must not overlap.
class published_endpoint {
public:
    explicit published_endpoint(const udp_endpoint& endpoint) { store(endpoint); }

    void store(const udp_endpoint& endpoint)
    {
        std::array<std::uint64_t, word_count> words{};
        std::memcpy(words.data(), endpoint.data(), endpoint.size());
        words.back() = endpoint.size();
        const std::uint32_t version = m_version.load(std::memory_order_relaxed);
        m_version.store(version + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < word_count; ++i) m_words[i].store(words[i], std::memory_order_relaxed);
        m_version.store(version + 2, std::memory_order_release);
    }

    udp_endpoint load() const
    {
        std::array<std::uint64_t, word_count> words{};
        for (;;) {
            const std::uint32_t before = m_version.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < word_count; ++i)
                words[i] = m_words[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before % 2 == 0 && m_version.load(std::memory_order_relaxed) == before) break;
        }
        udp_endpoint endpoint;
        std::memcpy(endpoint.data(), words.data(), address_size);
        endpoint.resize(static_cast<std::size_t>(words.back()));
        return endpoint;
    }

private:
    /// The largest socket address, which IPv6 has; then its length.
    static constexpr std::size_t address_size = sizeof(sockaddr_in6);
    static constexpr std::size_t word_count = (address_size + 7) / 8 + 1;

    /// Odd while a replacement is under way.
    std::atomic<std::uint32_t> m_version{0};
    std::array<std::atomic<std::uint64_t>, word_count> m_words{};
};

}  // namespace vemo
