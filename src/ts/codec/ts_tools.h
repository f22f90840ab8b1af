/// The base of the video parsers: one frame's bytes, the search for start codes, and the walk over SEI
/// messages that H.264 and HEVC share.
///
/// A parser is built and used on one thread. It never owns the bytes, and trusts nothing in them.
#pragma once

#include "ts/codec/rbsp_reader.h"
#include "ts/codec/sei_message.h"

#include <memory>
#include <optional>

namespace vemo {

enum class picture_type {
    unknown = 0,
    i = 1,
    p = 2,
    b = 3,
    /// An H.264 IDR picture, an HEVC IRAP picture, or an MPEG-2 I picture behind a sequence header.
    key = 5,
};

/// What to do with the SEI messages that hold registered user data (ITU-T T.35), such as captions.
enum class user_data_mode { ignore, count, collect };

/// The values of the sequence parameter set without which a picture-timing message cannot be read.
struct sei_timing_params {
    bool cpb_dpb_delays_present = false;
    std::uint8_t cpb_removal_delay_length = 24;  ///< The three lengths are in bits.
    std::uint8_t dpb_output_delay_length = 24;
    bool pic_struct_present_flag = false;
    std::uint8_t time_offset_length = 24;
};

/// The first clock time stamp of a picture-timing message. Fields that the message omits keep their values.
struct sei_time_code {
    std::int32_t hours = 0;
    std::int32_t minutes = 0;
    std::int32_t seconds = 0;
    std::int32_t n_frames = 0;
    std::int32_t pic_struct = 0;
};

class ts_tools {
public:
    /// With both records, which stay the caller's, picture-timing messages are decoded into `time_code`.
    explicit ts_tools(byte_view data, const sei_timing_params* timing = nullptr,
                      sei_time_code* time_code = nullptr)
        : m_data(data), m_timing(timing), m_time_code(time_code)
    {}
    virtual ~ts_tools() = default;

    /// Unknown for a frame that has no picture, or is cut short or damaged before its type.
    virtual picture_type frame_type(user_data_mode user_data = user_data_mode::ignore) = 0;

    /// Turns to another frame. Whoever holds the SEI list keeps its messages.
    void set_data(byte_view data, const sei_timing_params* timing = nullptr,
                  sei_time_code* time_code = nullptr);

    /// Walks the messages of the SEI NAL unit whose payload starts at `offset`, and returns the bytes that it
    /// could account for. A message that ends within three bytes of the data's end is not taken.
    std::size_t parse_sei(std::size_t offset, user_data_mode user_data);

    /// Null until a parser first collects.
    const std::shared_ptr<sei_list>& sei_messages() const { return m_sei_messages; }
    int user_data_count() const { return m_user_data_count; }

protected:
    /// The offset of the byte behind the next 00 00 01 that begins at or after `from`. That byte exists.
    std::optional<std::size_t> find_unit(std::size_t from) const;
    /// The same for a start code of three or four bytes that begins exactly at `offset`.
    std::optional<std::size_t> unit_at(std::size_t offset) const;
    void forget_user_data();

    byte_view m_data;

private:
    void parse_picture_timing(rbsp_reader bits) const;
    void collect(rbsp_reader message, std::size_t header_size, std::size_t payload_size);
    bool ends_nal_unit(std::size_t position) const;

    const sei_timing_params* m_timing;
    sei_time_code* m_time_code;
    std::shared_ptr<sei_list> m_sei_messages;
    int m_user_data_count = 0;
};

}  // namespace vemo
