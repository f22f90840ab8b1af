#pragma once

// What a reorder filter needs to know about a packet format. These objects never change after
// construction, so any number of filters and threads may share one.

#include "core/common/runtime/bytes.h"

#include <cstdint>
#include <memory>

namespace vemo {

/// Reads a packet's sequence number and does arithmetic on numbers that wrap around.
class sequence_accessor {
public:
    virtual ~sequence_accessor() = default;

    /// The packet must be one that the accessor's policy takes.
    virtual std::uint32_t sequence_of(byte_view packet) const = 0;

    std::uint32_t next(std::uint32_t sequence) const { return advance(sequence, 1); }
    std::uint32_t prev(std::uint32_t sequence) const { return advance(sequence, -1); }
    std::uint32_t advance(std::uint32_t sequence, std::int32_t steps) const;

    /// `a - b` the short way round.
    std::int32_t distance(std::uint32_t a, std::uint32_t b) const;

protected:
    explicit sequence_accessor(int bits) : m_unused_bits(32 - bits) {}

private:
    int m_unused_bits;
};

/// Decides which packets a filter takes. It refuses a packet that is shorter than its header.
class reorder_policy {
public:
    virtual ~reorder_policy() = default;

    virtual bool is_data_packet(byte_view packet) const = 0;
    /// A packet that is not live data but is numbered like it.
    virtual bool is_extra_packet(byte_view packet) const = 0;

    const sequence_accessor& accessor() const { return *m_accessor; }

protected:
    explicit reorder_policy(std::unique_ptr<sequence_accessor> accessor) : m_accessor(std::move(accessor)) {}

private:
    std::unique_ptr<sequence_accessor> m_accessor;
};

/// DTLS records, by the low 32 bits of their record sequence number.
class dtls_reorder_policy final : public reorder_policy {
public:
    dtls_reorder_policy();
    bool is_data_packet(byte_view packet) const override;
    bool is_extra_packet(byte_view) const override { return false; }
};

/// The protocol's own media and upload packets, by their 16-bit or extended 32-bit sequence number.
class default_reorder_policy final : public reorder_policy {
public:
    explicit default_reorder_policy(bool extended_sequence);
    bool is_data_packet(byte_view packet) const override;
    bool is_extra_packet(byte_view packet) const override;
};

}  // namespace vemo
