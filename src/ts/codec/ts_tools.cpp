/*
 * Finds start codes and walks the messages of an SEI unit for the derived parsers. parse_sei reads
 * each message's type and size, decodes picture timing into the caller's time code, and counts or
 * collects registered user data. Copies of the rbsp_reader let a message be read a second time
 * without moving the walk itself. The list, the count and the time code carry over from one
 * parse_sei call to the next.
 */
#include "ts/codec/ts_tools.h"

namespace vemo {
namespace {

constexpr std::size_t start_code_size = 3;
constexpr std::size_t sei_picture_timing = 1;
constexpr std::size_t sei_registered_user_data = 4;
constexpr std::size_t max_sei_message_size = 0x3FFFF;
constexpr std::uint8_t rbsp_trailing_byte = 0x80;

/// A payload type or size: bytes are summed up to the first that is not 0xFF.
std::size_t read_ff_coded(rbsp_reader& bits)
{
    // FF 05 gives 260. A failed read gives 0, which also ends the loop.
    std::size_t sum = 0;
    std::uint32_t byte = 0;
    do {
        byte = bits.read_bits(8);
        sum += byte;
    } while (byte == 0xFF);
    return sum;
}

int clock_timestamps_in(std::int32_t pic_struct)
{
    if (pic_struct <= 2) return 1;
    return pic_struct == 3 || pic_struct == 4 || pic_struct == 7 ? 2 : 3;
}

void read_clock_timestamp(rbsp_reader& bits, sei_time_code& time)
{
    const auto read = [&bits](unsigned count) { return static_cast<std::int32_t>(bits.read_bits(count)); };

    bits.skip_bits(8);  // ct_type, nuit_field_based_flag, counting_type
    const bool full = bits.read_flag();
    bits.skip_bits(2);  // discontinuity_flag, cnt_dropped_flag
    time.n_frames = read(8);
    // Without the full flag, each field has a flag of its own in front, and the first that is 0
    // ends the time stamp.
    if (!full && !bits.read_flag()) return;
    time.seconds = read(6);
    if (!full && !bits.read_flag()) return;
    time.minutes = read(6);
    if (!full && !bits.read_flag()) return;
    time.hours = read(5);
}

}  // namespace

void ts_tools::set_data(byte_view data, const sei_timing_params* timing, sei_time_code* time_code)
{
    m_data = data;
    m_timing = timing;
    m_time_code = time_code;
    // Only this parser's reference is dropped, whereas forget_user_data empties the list itself,
    // also for others who hold it.
    m_sei_messages.reset();
    m_user_data_count = 0;
}

void ts_tools::forget_user_data()
{
    if (m_sei_messages) m_sei_messages->clear();
    m_user_data_count = 0;
}

std::optional<std::size_t> ts_tools::find_unit(std::size_t from) const
{
    // The bound leaves room for the byte behind the start code. In 00 00 00 01 67 the match is at
    // 1 and the result 4; passing a result back in as `from` moves on to the next unit.
    for (std::size_t at = from; at + start_code_size < m_data.size(); ++at)
        if (m_data[at + 2] == 1 && m_data[at + 1] == 0 && m_data[at] == 0) return at + start_code_size;
    return std::nullopt;
}

std::optional<std::size_t> ts_tools::unit_at(std::size_t offset) const
{
    const auto unit = find_unit(offset);
    // The distance allows for one extra byte in front of 00 00 01, and the last test makes sure
    // that it is a zero. A result from find_unit implies that `offset` lies within the data.
    if (unit && *unit <= offset + start_code_size + 1 && m_data[offset] == 0) return unit;
    return std::nullopt;
}

std::size_t ts_tools::parse_sei(std::size_t offset, user_data_mode user_data)
{
    if (user_data == user_data_mode::collect && !m_sei_messages)
        m_sei_messages = std::make_shared<sei_list>();

    rbsp_reader bits(m_data, offset, "parse_sei");
    while (bits.position() < m_data.size()) {
        // Kept at the message's first byte so that collect can read type, size and payload again.
        const rbsp_reader message = bits;
        const std::size_t type = read_ff_coded(bits);
        const std::size_t size = read_ff_coded(bits);
        // Type 4 takes one byte and size 300, coded FF 2D, takes two: 0 + 1 + 2 = 3.
        const std::size_t header_size = type / 0xFF + size / 0xFF + 2;
        // Bounds `size` before it is used to skip or to allocate. Dropping emulation-prevention
        // bytes only shortens a payload, so one larger than the remaining data must be damaged.
        if (!bits.ok() || bits.position() + size > m_data.size() || header_size + size > max_sei_message_size)
            return 0;

        const bool timing = type == sei_picture_timing && m_timing && m_time_code;
        // The reader is passed by value, so the skip below starts at the payload whatever the
        // decoding has consumed.
        if (timing) parse_picture_timing(bits);
        bits.skip_bits(size * 8);
        if (!bits.ok()) return 0;
        // Returns the bytes of the messages before this one, which is neither counted nor
        // collected. A decoded timing message is exempt and may end with the data.
        if (!timing && bits.position() + start_code_size >= m_data.size()) return message.position() - offset;

        if (type == sei_registered_user_data && user_data == user_data_mode::count) ++m_user_data_count;
        if (type == sei_registered_user_data && user_data == user_data_mode::collect)
            collect(message, header_size, size);
        // The added byte is the trailing one.
        if (ends_nal_unit(bits.position())) return bits.position() + 1 - offset;
    }
    return bits.position() - offset;
}

void ts_tools::parse_picture_timing(rbsp_reader bits) const
{
    if (m_timing->cpb_dpb_delays_present)
        bits.skip_bits(m_timing->cpb_removal_delay_length + m_timing->dpb_output_delay_length);
    if (!m_timing->pic_struct_present_flag) return;

    const auto pic_struct = static_cast<std::int32_t>(bits.read_bits(4));
    // Without this test, a failed read would store 0 as pic_struct.
    if (!bits.ok()) return;
    m_time_code->pic_struct = pic_struct;
    for (int index = 0; index < clock_timestamps_in(pic_struct); ++index) {
        if (!bits.read_flag()) continue;
        // Works on a copy, so a time stamp that is cut short changes nothing, and fields that it
        // omits keep their earlier values.
        sei_time_code time = *m_time_code;
        read_clock_timestamp(bits, time);
        bits.skip_bits(m_timing->time_offset_length);
        // Only the first time stamp counts; if its flag is 0, a later one does not take its place.
        if (index == 0 && bits.ok()) *m_time_code = time;
    }
}

// Needs the list that parse_sei creates in collect mode. parse_sei has already passed over these
// same bytes, so the reads stay within the data.
void ts_tools::collect(rbsp_reader message, std::size_t header_size, std::size_t payload_size)
{
    buffer_handle copy = buffer_handle::allocate(static_cast<std::uint32_t>(header_size + payload_size));
    copy.set_size(header_size + payload_size);
    for (std::uint8_t& byte : copy.bytes()) byte = static_cast<std::uint8_t>(message.read_bits(8));
    copy.set_offset(static_cast<std::int32_t>(header_size));
    m_sei_messages->emplace_back(std::move(copy), sei_registered_user_data);
}

// False when fewer than three bytes follow `position`, so a trailing byte at the very end of the
// data is not recognized.
bool ts_tools::ends_nal_unit(std::size_t position) const
{
    // Neither 00 00 00 nor 00 00 01 can occur inside a unit, and any number of zeros may pad it.
    return position + start_code_size < m_data.size() && m_data[position] == rbsp_trailing_byte &&
           m_data[position + 1] == 0 && m_data[position + 2] == 0 && m_data[position + 3] <= 1;
}

}  // namespace vemo
