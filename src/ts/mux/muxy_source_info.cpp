#include "ts/mux/muxy_source_info.h"

#include "core/common/runtime/byte_reader.h"
#include "ts/toolkit/pes.h"
#include "ts/toolkit/psi_writers.h"

namespace vemo {
namespace {

bool is_mpeg_audio(std::uint8_t es_type)
{
    return es_type == stream_type_mpeg1_audio || es_type == stream_type_mpeg2_audio ||
           es_type == stream_type_aac_adts || es_type == stream_type_aac_latm;
}

bool is_video(std::uint8_t es_type)
{
    return es_type == stream_type_mpeg1_video || es_type == stream_type_mpeg2_video ||
           es_type == stream_type_h264 || es_type == stream_type_hevc;
}

bool describes_audio(byte_reader descriptors)
{
    constexpr std::uint8_t registration_tag = 0x05;
    constexpr std::uint8_t ac3_tag = 0x6A;
    constexpr std::uint8_t enhanced_ac3_tag = 0x7A;

    std::uint8_t tag = 0;
    std::uint8_t length = 0;
    byte_view payload;
    while (descriptors.read(tag) && descriptors.read(length) && descriptors.read_view(length, payload)) {
        if (tag == ac3_tag || tag == enhanced_ac3_tag) return true;
        const std::string_view format = text_of(payload);
        if (tag == registration_tag && (format == "Opus" || format == "AC-3" || format == "EAC3"))
            return true;
    }
    return false;
}

}  // namespace

es_kind muxy_source_info::kind() const
{
    if (is_video(es_type)) return es_kind::video;
    if (is_mpeg_audio(es_type) || es_type == stream_type_ac3 || es_type == stream_type_eac3)
        return es_kind::audio;
    if (es_type == stream_type_private_pes)
        return describes_audio(byte_view(descriptors)) ? es_kind::audio : es_kind::private_data;
    return es_type == stream_type_scte35 ? es_kind::scte35 : es_kind::unknown;
}

std::uint8_t muxy_source_info::stream_id() const
{
    if (is_video(es_type)) return pes_stream_id_video;
    return is_mpeg_audio(es_type) ? pes_stream_id_audio : pes_stream_id_private;
}

}  // namespace vemo
