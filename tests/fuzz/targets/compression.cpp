// Takes the input as a compressed payload, and then as one to compress, which must come back as it was.

#include "fuzz/target.h"
#include "support/ts_builders.h"
#include "ts/toolkit/run_length.h"
#include "ts/toolkit/ts_compressor.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo::fuzz {
namespace {

using namespace test;

/// Null packets are the one thing that compression may change.
bytes with_canonical_nulls(bytes payload)
{
    // Only whole packets are visited. A tail shorter than a packet stays as it is, and so does a
    // payload that holds no whole packet.
    for (std::size_t at = 0; at + ts_packet_size <= payload.size(); at += ts_packet_size) {
        if (ts_get_pid(&payload[at]) == ts_null_pid) ts_write_null_packet(&payload[at]);
    }
    return payload;
}

void check_run_length_code(const bytes& data, std::size_t max_run)
{
    // The four extra bytes leave some room even when the data is empty, where doubling would give
    // none.
    bytes code(2 * data.size() + 4);
    const auto size = rle_encode(data, code, max_run);
    require(size.has_value(), "the run-length code at most doubles the data");
    // The decoder runs until its input is used up, so the unused end of the buffer must go first,
    // or it would be read as code.
    code.resize(*size);

    bytes restored(data.size());
    const rle_decoded result = rle_decode(code, restored, rle_until::input_used);
    require(result.error == rle_error::none && restored == data, "the run-length code reads back");
}

void check_round_trip(const bytes& payload, std::uint32_t headroom, bool short_runs)
{
    const buffer_handle packed =
        ts_compressor(short_runs).compress(buffer_handle::copy_of(payload, headroom));
    // No result means that the payload was not compressed. That is a valid outcome, and there is
    // nothing to restore.
    if (!packed) return;
    require(packed.size() < payload.size(), "a compressed payload is smaller");

    const buffer_handle unpacked = ts_compressor::decompress(packed);
    require(bool(unpacked), "a compressed payload decompresses");
    const bytes restored(unpacked.bytes().begin(), unpacked.bytes().end());
    // Either nothing changed or every null packet took its canonical form. Any other difference
    // fails, even inside a null packet.
    require(restored == payload || restored == with_canonical_nulls(payload), "a payload reads back");
}

void run(input script)
{
    const std::uint8_t headroom = script.u8();
    const bool short_runs = script.u8() & 1;
    const bytes payload = script.rest();

    // The raw input stands in for a packed payload here. Most bytes are not one, so a refusal is
    // accepted and only a result is read.
    if (const auto unpacked = ts_compressor::decompress_to_new(buffer_handle::copy_of(payload), headroom))
        touch(unpacked.bytes());
    // The same bit selects the run limit here and the compressor's mode below, so one input
    // exercises both with matching settings.
    check_run_length_code(payload, short_runs ? 8 : rle_max_run);
    check_round_trip(payload, headroom, short_runs);
}

std::vector<bytes> seeds()
{
    // A headroom of 13 and a clear low bit, which selects rle_max_run rather than runs of 8.
    const bytes settings{13, 0};
    return {join({settings, pcr_packet(33, 90'000), null_packet(), media_packet(33), null_packet()}),
            join({settings, bytes(300, 7), from_hex("ffffff 01 ffff")}),
            join({settings, from_hex("ffff 0021 10 ffffb8 55 ffff")}),
            join({settings, from_hex("efff 0102 ffff00 03 ffff01 fffffa09")})};
}

const target compression("compression", run, seeds);

}  // namespace
}  // namespace vemo::fuzz
