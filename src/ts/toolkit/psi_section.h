/// Reassembles the sections of one PSI table from transport-stream packets, checks them and has a derived
/// class read them; also cuts a section that the derived class builds back into packets.
///
/// An object belongs to one source and is used on the thread that delivers that source's packets.
#pragma once

#include "ts/toolkit/psi_writers.h"
#include "ts/toolkit/ts_packet.h"

#include <boost/container/static_vector.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace vemo {

/// What became of a packet offered to a psi_section.
enum class psi_result {
    section_complete = 0,  ///< The section was read, but the table has others that are still missing.
    need_more = 1,
    ignored = 2,     ///< No section is under way and the packet starts none.
    bad_packet = 3,  ///< No sync byte, or a section start that cannot be right.
    error = 5,       ///< The owner resets the object and offers the packet once more.
    bad_crc = 6,
    wrong_table = 7,
    table_complete = 8,
};

class psi_section {
public:
    static constexpr std::size_t max_packets = 6;

    virtual ~psi_section() = default;

    /// Offers the next 188-byte packet of the table's PID.
    psi_result add_packet(const std::uint8_t* packet);

    /// The packets to send for the complete section; none while there is no such section.
    /// They stay valid until the next call that changes the object.
    virtual std::span<const ts_packet> get_packets() const { return received_packets(); }
    /// The packets in which the complete section arrived.
    std::span<const ts_packet> received_packets() const;

    /// Forgets the section in hand and the table. The table is read again when its sections repeat.
    virtual void reset();
    /// Forgets which sections and which version of the table have been seen.
    void clear_sections();
    bool all_sections_received() const;

protected:
    psi_section();

    /// The size of the table's fixed header, which parse() may take for granted.
    virtual std::size_t header_length() const = 0;
    /// The result for a section that belongs to another table.
    virtual std::optional<psi_result> refuse_table_id(std::uint8_t table_id) const = 0;
    /// Whether the header, apart from its version and section count, shows that the table was replaced.
    virtual bool is_other_table(byte_view /*section*/) const { return false; }
    /// Adds a section that has not been seen before to the table.
    virtual bool parse(byte_view section) = 0;
    virtual void clear_table() = 0;

    /// The bytes of the section in hand, as far as they have arrived.
    byte_view section() const;
    /// Whether the section in hand is complete, valid and part of the table.
    bool is_parsed() const { return m_parsed; }

    /// Completes m_built with its section_length and CRC. False when that makes it too long for a section.
    bool finalize();
    /// Cuts m_built into m_output, with continuity counters of 0. False when it does not fit.
    bool packetize(std::uint16_t pid);

    using packet_list = boost::container::static_vector<ts_packet, max_packets>;

    std::vector<std::uint8_t> m_built;
    packet_list m_output;

private:
    /// Enough of a section to recognise its repetitions.
    struct section_record {
        std::size_t size = 0;
        std::uint32_t crc = 0;
        bool operator==(const section_record&) const = default;
    };

    struct table_version {
        std::uint8_t version = 0;
        std::uint8_t last_section_number = 0;
        bool operator==(const table_version&) const = default;
    };

    bool is_complete() const { return !m_assembled.empty() && m_assembled.size() >= m_total; }
    void forget_section();
    void drop_table();
    psi_result start_section(const std::uint8_t* packet);
    psi_result continue_section(const std::uint8_t* packet);
    psi_result store(const std::uint8_t* packet, byte_view section_bytes);
    psi_result finish_section();
    bool check_stuffing() const;
    bool read_section();

    packet_list m_received;
    std::vector<std::uint8_t> m_assembled;  ///< May run on into the stuffing of the last packet.
    std::size_t m_total = 0;
    bool m_parsed = false;

    std::optional<table_version> m_version;
    std::map<std::uint8_t, section_record> m_sections;
};

/// The big-endian field that ends in the byte after `offset`. The caller has checked that it lies in the
/// bytes.
inline std::uint16_t psi_field(byte_view bytes, std::size_t offset, unsigned mask = 0xFFFF)
{
    return static_cast<std::uint16_t>((unsigned{bytes[offset]} << 8 | bytes[offset + 1]) & mask);
}

inline constexpr unsigned psi_pid_mask = 0x1FFF;
inline constexpr unsigned psi_length_mask = 0x0FFF;

/// The version_number in the header of a PAT or PMT section.
inline std::uint8_t psi_version(byte_view section)
{
    return section[5] >> 1 & 0x1F;
}

}  // namespace vemo
