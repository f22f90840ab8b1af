/*
 * Expands a compressed payload in one of two forms. After the prefix ef ff the rest is a single
 * run-coded payload; otherwise it is a series of transport packets, each restored to full size
 * before the next begins. `expand_runs` serves both and moves the input forward as it goes.
 */
#include "support/rig/decompress.h"

namespace vemo::rig {

namespace {

constexpr std::uint8_t escape = 0xff;
constexpr std::size_t longest_run = 250;
constexpr std::size_t most_packets = 7;
constexpr std::size_t largest_payload = 1500;

bool starts_with(byte_view input, std::uint8_t first, std::uint8_t second)
{
    return input.size() >= 2 && input[0] == first && input[1] == second;
}

/// Decodes until the input ends or the output holds `limit` bytes, and removes what it used from the input.
bool expand_runs(byte_view& input, bytes& output, std::size_t limit)
{
    while (!input.empty() && output.size() < limit) {
        // A lone escape stands for itself, and so does the first of three in a row.
        if (input.size() < 3 || !starts_with(input, escape, escape) || input[2] == escape) {
            output.push_back(input[0]);
            input = input.subspan(1);
        } else if (input[2] < 2) {
            output.insert(output.end(), input[2] + 2, escape);
            input = input.subspan(3);
        } else if (input[2] <= longest_run && input.size() >= 4) {
            output.insert(output.end(), input[2], input[3]);
            input = input.subspan(4);
        } else {
            return false;
        }
    }
    // The last run may overshoot the limit, which the loop tests only between steps.
    return output.size() <= limit;
}

}  // namespace

bool decompress(byte_view input, bytes& output)
{
    output.clear();
    if (starts_with(input, 0xef, 0xff)) {
        input = input.subspan(2);
        return expand_runs(input, output, largest_payload) && input.empty();
    }
    for (std::size_t packets = 1; packets <= most_packets && !input.empty(); ++packets) {
        const std::size_t end = packets * ts_packet_size;
        // The sync byte is implied, so it is put back before the rest is decoded.
        output.push_back(0x47);
        if (starts_with(input, escape, escape)) {
            output.insert(output.end(), {0x1f, 0xff, 0x10});
            output.resize(end, 0xff);
            input = input.subspan(2);
        } else if (!expand_runs(input, output, end) || output.size() != end) {
            return false;
        }
    }
    return input.empty();
}

}  // namespace vemo::rig
