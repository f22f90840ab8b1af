/// The layout of PAT and PMT sections, and writers that set their fields in place.
/// The writers are views without state of their own to share; see field_writer for what they expect.
#pragma once

#include "ts/toolkit/field_writer.h"

#include <cstddef>
#include <cstdint>

namespace vemo {

inline constexpr std::uint8_t pat_table_id = 0;
inline constexpr std::uint8_t pmt_table_id = 2;
inline constexpr std::uint8_t stream_type_scte35 = 0x86;

/// table_id and section_length: the bytes of a section that section_length does not count.
inline constexpr std::size_t psi_prefix_size = 3;
inline constexpr std::size_t psi_max_section_length = 1021;
inline constexpr std::size_t psi_crc_size = 4;
inline constexpr std::size_t pat_header_size = 8;
inline constexpr std::size_t pat_program_size = 4;
inline constexpr std::size_t pmt_header_size = 12;
inline constexpr std::size_t pmt_es_header_size = 5;
inline constexpr std::size_t descriptor_header_size = 2;

/// Finds the section that a transport-stream packet with payload_unit_start_indicator begins.
class psi_pointer {
public:
    /// `start` is a whole packet, or with `at_payload` the 184 bytes behind a packet's header.
    explicit psi_pointer(std::uint8_t* start, bool at_payload = false);

    /// The section's table_id byte; null when the adaptation field or pointer_field points past the packet.
    std::uint8_t* section_start() const;
    void set_pointer_field(std::uint8_t value);

private:
    byte_span m_payload;
};

/// The bytes of a packet's payload behind pointer_field and what it skips; empty when it skips them all.
byte_view psi_skip_pointer_field(byte_view payload);

/// The header fields that PAT and PMT sections have in common.
class section_writer : protected field_writer {
public:
    void set_section_length(std::size_t length) { put16(1, static_cast<unsigned>(length), 0x0FFF); }
    void set_version(unsigned version) { put8(5, version << 1, 0x3E); }
    void set_current() { put8(5, 1, 1); }
    void set_section_number(std::uint8_t number) { put8(6, number); }
    void set_last_section_number(std::uint8_t number) { put8(7, number); }

protected:
    using field_writer::field_writer;
    void put_fixed_header(std::uint8_t table_id);
};

/// Writes a PAT section of one program at most.
class pat_writer : public section_writer {
public:
    explicit pat_writer(std::uint8_t* section) : section_writer(section) {}

    /// Writes table_id, the syntax and reserved bits, current_next_indicator and section 0 of 0.
    void set_fixed_fields() { put_fixed_header(pat_table_id); }
    void set_transport_stream_id(std::uint16_t id) { put16(3, id); }
    void set_program_number(std::uint16_t number);
    void set_program_map_pid(std::uint16_t pid);
    /// Stores the CRC behind the program, or behind the header when no program was written.
    void set_crc(std::uint32_t crc) { put32(pat_header_size + (m_has_program ? pat_program_size : 0), crc); }

private:
    bool m_has_program = false;
};

/// Writes the header and the CRC of a PMT section.
class pmt_writer : public section_writer {
public:
    explicit pmt_writer(std::uint8_t* section) : section_writer(section) {}

    /// Writes table_id, the syntax and reserved bits, current_next_indicator and section 0 of 0.
    void set_fixed_fields();
    void set_program_number(std::uint16_t number) { put16(3, number); }
    void set_pcr_pid(std::uint16_t pid) { put16(8, pid, 0x1FFF); }
    void set_program_info_length(std::size_t length) { put16(10, 0xF000 | (length & 0x03FF)); }
    void set_crc(std::size_t offset, std::uint32_t crc) { put32(offset, crc); }
};

/// Writes one entry of a PMT's elementary-stream loop. The reserved bits go with the fields they precede.
class pmt_es_writer : field_writer {
public:
    explicit pmt_es_writer(std::uint8_t* entry) : field_writer(entry) {}

    void set_stream_type(std::uint8_t type) { put8(0, type); }
    void set_elementary_pid(std::uint16_t pid) { put16(1, 0xE000u | pid); }
    void set_es_info_length(std::size_t length) { put16(3, 0xF000 | (length & 0x0FFF)); }
    void set_descriptors(byte_view bytes) { put_bytes(pmt_es_header_size, bytes); }
};

/// Writes and measures one descriptor.
class descriptor_writer : field_writer {
public:
    explicit descriptor_writer(std::uint8_t* descriptor) : field_writer(descriptor) {}

    void set_tag(std::uint8_t tag) { put8(0, tag); }
    void set_length(std::uint8_t length) { put8(1, length); }
    /// Copies the payload, of which a descriptor holds 255 bytes at most.
    void set_payload(byte_view bytes);

    std::uint8_t tag() const { return get8(0); }
    std::uint8_t length() const { return get8(1); }
    std::size_t total_size() const { return descriptor_header_size + length(); }
};

}  // namespace vemo
