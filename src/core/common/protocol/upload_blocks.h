#pragma once

// The trailers that turn a connect request and its reply into the opening of a file upload.

#include "core/common/protocol/record.h"

namespace vemo {

struct upload_file_block {
    std::int64_t file_size = 0;      ///< -1 for a file that is still growing.
    std::uint32_t payload_size = 0;  ///< Bytes of the file in each packet.
    bool flag_1 = false;             ///< Carried for the server.
    bool flag_2 = false;             ///< Carried for the server.
    std::uint32_t packet_rate = 0;   ///< Packets per second.
    std::uint64_t part_start = 0;
    std::uint64_t part_length = 0;
    std::uint64_t bitrate = 0;  ///< Bits per second.

    /// The long form has 48 bytes. The short one has 20: no part, and both rates only in narrow fields.
    bool encode(byte_writer& out, bool long_form = true) const;
};

struct upload_file_reply_block {
    std::uint32_t packet_rate = 0;   ///< Granted, in packets per second.
    std::uint64_t max_bitrate = 0;   ///< The server's limit, in bits per second.
    std::uint32_t payload_size = 0;  ///< Bytes of the file in each packet.
    std::uint64_t start_offset = 0;  ///< The bytes that the server already holds.
    std::uint32_t result = 0;        ///< 0 when the upload is accepted.
    bool flag = false;

    static upload_file_reply_block decode(byte_view block);
};

}  // namespace vemo
