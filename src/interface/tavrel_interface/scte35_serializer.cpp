/*
 * Writes a splice_insert as a complete SCTE-35 section, preceded by a pointer_field. The command
 * is encoded on its own first, because two length fields ahead of it need its size. The output
 * must stand at a byte boundary on entry, as positions are counted in finished bytes.
 */
#include "interface/tavrel_interface/scte35_serializer.h"

#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

constexpr std::uint8_t splice_info_table_id = 0xFC;
constexpr std::uint8_t splice_insert_command = 5;
constexpr unsigned time_bits = 33;
// Only a reservation; a longer command makes the buffer grow.
constexpr std::size_t usual_command_size = 50;
/// What section_length counts besides the command: 11 bytes of header, descriptor_loop_length and the CRC.
constexpr std::size_t section_overhead = 11 + 2 + 4;
constexpr std::size_t max_section_length = 4093;

// No splice that the host can describe is too long for a section.
constexpr std::size_t max_command_size = 16 + sizeof(vemo_splice_insert::component_tag) * 6;
// The 16 bytes are the command without components but with a duration: 4 + 1 + 1 + 1 + 5 + 4. Each
// component adds its tag and up to 5 bytes of time.
static_assert(section_overhead + max_command_size <= max_section_length);

void write_splice_time(exp_golomb_encoder& out, const vemo_splice_time& time)
{
    // Only the low byte of the flag counts, so 0x100 is read as not specified.
    const bool specified = (time.time_specified_flag & 0xFF) != 0;
    out.write_flag(specified);
    // The reserved bits keep the field in whole bytes: 1 + 6 + 33 bits make 5 bytes, and 1 + 7
    // make one.
    out.write_ones(specified ? 6 : 7);
    if (specified) out.write_bits(time.pts_time, time_bits);
}

void write_splice_insert(exp_golomb_encoder& out, const vemo_splice_insert& splice)
{
    out.write_bits(splice.splice_event_id, 32);
    out.write_flag(splice.splice_event_cancel_indicator);
    out.write_ones(7);
    // A cancelled event ends here, with 5 bytes written.
    if (splice.splice_event_cancel_indicator) return;

    out.write_flag(splice.out_of_network_indicator);
    out.write_flag(splice.program_splice_flag);
    out.write_flag(splice.duration_flag);
    out.write_flag(splice.splice_immediate_flag);
    out.write_ones(4);
    if (!splice.program_splice_flag) {
        out.write_bits(splice.component_count, 8);
        for (std::size_t i = 0; i < splice.component_count; ++i) {
            out.write_bits(splice.component_tag[i], 8);
            // An immediate splice carries no times, so each component is then its tag alone.
            if (!splice.splice_immediate_flag) write_splice_time(out, splice.component_splice_time[i]);
        }
    } else if (!splice.splice_immediate_flag) {
        write_splice_time(out, splice.splice_time);
    }
    if (splice.duration_flag) {
        out.write_flag(splice.auto_return);
        out.write_ones(6);
        out.write_bits(splice.duration, time_bits);
    }
    out.write_bits(splice.unique_program_id, 16);
    out.write_bits(splice.avail_num, 8);
    out.write_bits(splice.avails_expected, 8);
}

}  // namespace

bool serialize_scte35(exp_golomb_encoder& out, const vemo_splice_insert& splice)
{
    exp_golomb_encoder command(usual_command_size);
    write_splice_insert(command, splice);

    out.write_bits(0, 8);  // pointer_field
    // Taken after the pointer_field, which the CRC must not cover.
    const std::size_t section_start = out.data().size();
    out.write_bits(splice_info_table_id, 8);
    out.write_bits(0, 2);  // section_syntax_indicator, private_indicator
    out.write_ones(2);
    // A cancellation of 5 bytes gives 17 + 5 = 22, which counts the CRC that is yet to be written.
    out.write_bits(section_overhead + command.data().size(), 12);
    out.write_bits(0, 8);          // protocol_version
    out.write_bits(0, 7);          // encrypted_packet, encryption_algorithm
    out.write_bits(0, time_bits);  // pts_adjustment
    out.write_bits(0, 8);          // cw_index
    out.write_ones(12);            // tier
    out.write_bits(command.data().size(), 12);
    out.write_bits(splice_insert_command, 8);
    out.write_bytes(command.data());
    out.write_bits(0, 16);  // descriptor_loop_length

    // The fields so far add up to whole bytes, so the alignment inside write_crc32() adds nothing
    // that section_length would miss.
    if (out.write_crc32(section_start, out.data().size() - section_start)) return true;
    VEMO_LOG(error, general) << "serialize_scte35 - splice_insert - failed to calculate crc32";
    return false;
}

}  // namespace vemo
