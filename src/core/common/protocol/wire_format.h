#pragma once

// The framing that the records' encoders and decoders share. Only their source files include this.

#include "core/common/protocol/message_header.h"
#include "core/common/runtime/byte_reader.h"
#include "core/common/runtime/byte_writer.h"
#include "core/common/runtime/version.h"

#include <initializer_list>
#include <limits>
#include <optional>

namespace vemo::wire {

// The bytes that must be left of a message for each of these blocks to count as present.
constexpr std::size_t least_version_block = 7;
constexpr std::size_t least_fec_block = 9;
constexpr std::size_t least_params_block = 9;

constexpr bool carries_build(message_id id)
{
    return id >= 200;
}

/// For a narrow field that older peers read in place of a wide one.
template <std::unsigned_integral Narrow>
constexpr Narrow saturate(std::uint64_t value)
{
    return static_cast<Narrow>(std::min<std::uint64_t>(value, std::numeric_limits<Narrow>::max()));
}

/// The first flag becomes bit 0.
constexpr std::uint8_t flag_byte(std::initializer_list<bool> flags)
{
    unsigned byte = 0;
    unsigned bit = 0;
    for (const bool flag : flags) byte |= unsigned{flag} << bit++;
    return static_cast<std::uint8_t>(byte);
}

/// Writes each value in the width of its type.
template <wire_integer... T>
void write_fields(byte_writer& out, T... values)
{
    (out.write(values), ...);
}

/// Writes a block: its whole length as a `Length`, then whatever `fields` writes.
template <std::unsigned_integral Length = std::uint8_t, class Fields>
bool write_block(byte_writer& out, Fields fields)
{
    const std::size_t start = out.size();
    out.write(Length{0});
    fields();
    const std::size_t length = out.size() - start;
    if (length > std::numeric_limits<Length>::max()) out.fail();
    out.patch(start, static_cast<Length>(length));
    return out.ok();
}

/// Writes magic, size and id, then whatever `rest` writes.
template <class Rest>
bool write_framed(byte_writer& out, message_id id, Rest rest)
{
    const std::size_t start = out.size();
    write_fields(out, control_magic, std::uint32_t{0}, id);
    rest();
    out.patch(start + sizeof(control_magic), static_cast<std::uint32_t>(out.size() - start));
    return out.ok();
}

template <class Body>
bool write_request(byte_writer& out, message_id id, Body body)
{
    return write_framed(out, id, [&] {
        if (carries_build(id)) out.write(static_cast<std::uint16_t>(version_build()));
        body();
    });
}

template <class Body>
bool write_reply(byte_writer& out, message_id id, protocol_result status, Body body)
{
    return write_framed(out, id, [&] {
        out.write(status);
        body();
    });
}

/// Reads each value in the width of its type, up to the first that is missing.
template <wire_integer... T>
bool read_fields(byte_reader& in, T&... values)
{
    return (in.read(values) && ...);
}

/// Reads one byte and gives its bit 0 to the first flag, and so on.
template <std::same_as<bool>... Flag>
bool read_flags(byte_reader& in, Flag&... flags)
{
    std::uint8_t byte = 0;
    if (!in.read(byte)) return false;
    unsigned bit = 0;
    ((flags = (byte >> bit++ & 1) != 0), ...);
    return true;
}

bool read_list(byte_reader& in, byte_list& list);

/// The fields of the block that `block` starts with.
byte_reader block_fields(byte_view block);

/// Steps over the next block and returns its bytes. With fewer than `least` bytes left, or a length of 0,
/// there is no block and the reader is spent.
std::optional<byte_view> next_block(byte_reader& in, std::size_t least);

/// The message that `datagram` starts with, as far as it is both declared and received.
byte_view declared_part(byte_view datagram);

/// Stands behind the header of a request or notice that has the given id.
byte_reader request_body(byte_view message, message_id id);

/// Stands behind the header of a reply.
byte_reader reply_body(byte_view message);

}  // namespace vemo::wire
