// The first bytes of a key frame in each video codec, as seeds: parameter sets, SEI messages, a slice header.
#pragma once

#include "support/bytes.h"

namespace vemo::fuzz {

inline test::bytes h264_key_frame()
{
    return test::from_hex("00000001 6764001f acd94050 05bb0110 00000300 10000003 0320f183 1960"
                          "00000001 68ebe3cb 22c0"
                          "000001 06 0109 00020000 0408a100 01 040a b5003147 41393403 c1ff 80"
                          "000001 65888400 33ffcafe 12345678");
}

inline test::bytes hevc_key_frame()
{
    return test::from_hex("00000001 42010101 60000003 00900000 03000003 005da002 80802d16 5959a493 2bc05a70"
                          "80000003 00800000 0c84"
                          "000001 4e01 040a b5003147 41393403 c1ff 80"
                          "000001 2601af08 40cafe12 345678");
}

inline test::bytes mpeg2_key_frame()
{
    return test::from_hex("000001b3 2d024023 ffffe018 000001b8 00080040 00000100 000ffff8 00000101 1234");
}

}  // namespace vemo::fuzz
