/*
 * The order in which the pictures of an H.264 stream are shown, read from their headers. A bare stream has
 * no time stamps, and its pictures come in the order in which they are decoded: a picture that others refer
 * to comes before them, though it may be shown after them, as B-frames are. Each picture's order count,
 * which its slice header gives, says where it is shown among the pictures since the last IDR picture, which
 * starts the count again. send_frames includes it from its own folder.
 */
#ifndef VEMO_EXAMPLES_H264_ORDER_H
#define VEMO_EXAMPLES_H264_ORDER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

enum {
    H264_SEQUENCE_SETS = 32,
    H264_PICTURE_SETS = 256,
    H264_LONGEST_CODE = 31, /* leading zero bits of an Exp-Golomb code that fits in 32 bits */
    H264_LONGEST_COUNT = 16 /* bits of frame_num and of pic_order_cnt_lsb */
};

/* The unit types that are read. */
enum { H264_SLICE = 1, H264_IDR_SLICE = 5, H264_SEQUENCE_SET = 7, H264_PICTURE_SET = 8 };

/* What a slice header needs of its sequence parameter set. */
typedef struct h264_sequence {
    bool known;
    bool separate_colour_planes;
    bool frames_only; /* frame_mbs_only_flag: no field pictures */
    int frame_num_bits;
    int order_type; /* pic_order_cnt_type: 0 counts in each slice header, 2 counts in decoding order */
    int order_lsb_bits;
} h264_sequence;

/* What a slice header needs of its picture parameter set. */
typedef struct h264_picture_set {
    bool known;
    bool bottom_order_present; /* bottom_field_pic_order_in_frame_present_flag */
    uint32_t sequence;
} h264_picture_set;

/* What has been read of a stream, picture by picture in decoding order. Starts zeroed. */
typedef struct h264_order_reader {
    h264_sequence sequences[H264_SEQUENCE_SETS];
    h264_picture_set picture_sets[H264_PICTURE_SETS];
    int64_t idr_pictures;
    int64_t since_idr; /* pictures decoded since the last IDR picture */
    /* The order count of the last reference picture, in its high part and its low bits as sent. A file cut
       from a longer stream may start on pictures whose reference picture was cut away. Until a reference
       picture comes, the first picture's count stands for that one's, as the pictures up to there lie near
       both in order. */
    bool has_reference;
    int64_t reference_high;
    int64_t reference_low;
} h264_order_reader;

/* Where a picture is shown: after the pictures of every earlier IDR picture, by its order count. */
typedef struct h264_picture_order {
    int64_t idr_pictures; /* up to it and with it */
    int64_t count;
} h264_picture_order;

/* Reads the bits of a unit's payload, leaving out the emulation prevention bytes. `ended` once it runs off
   the end, from when on it reads zeros. */
typedef struct h264_bits {
    const uint8_t* data;
    size_t size;
    size_t byte;
    int bit;
    int zeros; /* zero bytes just before `byte` */
    bool ended;
} h264_bits;

static inline uint32_t h264_bit(h264_bits* bits)
{
    if (bits->bit == 0) {
        if (bits->zeros >= 2 && bits->byte < bits->size && bits->data[bits->byte] == 3) {
            ++bits->byte;
            bits->zeros = 0;
        }
        if (bits->byte >= bits->size) {
            bits->ended = true;
            return 0;
        }
        bits->zeros = bits->data[bits->byte] == 0 ? bits->zeros + 1 : 0;
    }
    const uint32_t value = bits->data[bits->byte] >> (7 - bits->bit) & 1;
    if (++bits->bit == 8) {
        bits->bit = 0;
        ++bits->byte;
    }
    return value;
}

static inline uint32_t h264_bits_of(h264_bits* bits, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | h264_bit(bits);
    return value;
}

/* An unsigned Exp-Golomb code, ue(v). One too long for 32 bits ends the reading. */
static inline uint32_t h264_unsigned(h264_bits* bits)
{
    int zeros = 0;
    while (!bits->ended && h264_bit(bits) == 0)
        if (++zeros > H264_LONGEST_CODE) bits->ended = true;
    if (bits->ended) return 0;
    return (uint32_t)((1ull << zeros) - 1 + h264_bits_of(bits, zeros));
}

/* A signed Exp-Golomb code, se(v). */
static inline int64_t h264_signed(h264_bits* bits)
{
    const uint32_t code = h264_unsigned(bits);
    return code & 1 ? (int64_t)(code / 2) + 1 : -(int64_t)(code / 2);
}

/* Passes over a scaling list, whose entries are coded as differences from the one before. */
static inline void h264_skip_scaling_list(h264_bits* bits, int size)
{
    int64_t last = 8;
    int64_t next = 8;
    for (int i = 0; i < size && !bits->ended; ++i) {
        if (next != 0) next = ((last + h264_signed(bits)) % 256 + 256) % 256;
        if (next != 0) last = next;
    }
}

/* The profiles whose sequence parameter sets give the chroma format, the bit depths and scaling lists. */
static inline bool h264_has_chroma_format(uint32_t profile)
{
    static const uint32_t profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    for (size_t i = 0; i < sizeof profiles / sizeof *profiles; ++i)
        if (profiles[i] == profile) return true;
    return false;
}

/* Keeps a sequence parameter set; or returns why it cannot be read. */
static inline const char* h264_read_sequence(h264_order_reader* reader, h264_bits* bits)
{
    const uint32_t profile = h264_bits_of(bits, 8);
    h264_bits_of(bits, 16); /* the constraint flags and the level */
    const uint32_t id = h264_unsigned(bits);
    h264_sequence sequence = {.known = true};
    if (h264_has_chroma_format(profile)) {
        const uint32_t chroma_format = h264_unsigned(bits);
        if (chroma_format == 3) sequence.separate_colour_planes = h264_bit(bits);
        h264_unsigned(bits); /* the bit depths of luma and of chroma */
        h264_unsigned(bits);
        h264_bit(bits); /* qpprime_y_zero_transform_bypass_flag */
        if (h264_bit(bits))
            for (int list = 0; list < (chroma_format != 3 ? 8 : 12); ++list)
                if (h264_bit(bits)) h264_skip_scaling_list(bits, list < 6 ? 16 : 64);
    }
    const uint32_t frame_num_bits = h264_unsigned(bits) + 4;
    const uint32_t order_type = h264_unsigned(bits);
    uint32_t order_lsb_bits = 0;
    if (order_type == 0) {
        order_lsb_bits = h264_unsigned(bits) + 4;
    } else if (order_type == 1) {
        h264_bit(bits);    /* delta_pic_order_always_zero_flag */
        h264_signed(bits); /* offset_for_non_ref_pic */
        h264_signed(bits); /* offset_for_top_to_bottom_field */
        const uint32_t cycle = h264_unsigned(bits);
        for (uint32_t i = 0; i < cycle && !bits->ended; ++i) h264_signed(bits);
    }
    h264_unsigned(bits); /* max_num_ref_frames */
    h264_bit(bits);      /* gaps_in_frame_num_value_allowed_flag */
    h264_unsigned(bits); /* the width and the height */
    h264_unsigned(bits);
    sequence.frames_only = h264_bit(bits);
    if (bits->ended || id >= H264_SEQUENCE_SETS || frame_num_bits > H264_LONGEST_COUNT || order_type > 2 ||
        order_lsb_bits > H264_LONGEST_COUNT)
        return "its sequence parameter set cannot be read";
    sequence.frame_num_bits = (int)frame_num_bits;
    sequence.order_type = (int)order_type;
    sequence.order_lsb_bits = (int)order_lsb_bits;
    reader->sequences[id] = sequence;
    return NULL;
}

/* Keeps a picture parameter set; or returns why it cannot be read. */
static inline const char* h264_read_picture_set(h264_order_reader* reader, h264_bits* bits)
{
    const uint32_t id = h264_unsigned(bits);
    h264_picture_set set = {.known = true, .sequence = h264_unsigned(bits)};
    h264_bit(bits); /* entropy_coding_mode_flag */
    set.bottom_order_present = h264_bit(bits);
    if (bits->ended || id >= H264_PICTURE_SETS || set.sequence >= H264_SEQUENCE_SETS)
        return "its picture parameter set cannot be read";
    reader->picture_sets[id] = set;
    return NULL;
}

/* The order count that a picture's low bits give, after those of the last reference picture: the low bits
   wrap, and a step of more than half their range is taken for a wrap. */
static inline int64_t h264_order_count(h264_order_reader* reader, const h264_sequence* sequence, int64_t low,
                                       bool reference)
{
    const int64_t range = (int64_t)1 << sequence->order_lsb_bits;
    if (!reader->has_reference) {
        reader->has_reference = true;
        reader->reference_low = low;
    }
    int64_t high = reader->reference_high;
    if (low < reader->reference_low && reader->reference_low - low >= range / 2)
        high += range;
    else if (low > reader->reference_low && low - reader->reference_low > range / 2)
        high -= range;
    if (reference) {
        reader->reference_high = high;
        reader->reference_low = low;
    }
    return high + low;
}

/* Reads where the picture of a slice is shown; or returns why it cannot be read. */
static inline const char* h264_read_slice(h264_order_reader* reader, h264_bits* bits, bool idr,
                                          bool reference, h264_picture_order* order)
{
    h264_unsigned(bits); /* first_mb_in_slice */
    h264_unsigned(bits); /* slice_type */
    const uint32_t set_id = h264_unsigned(bits);
    if (bits->ended) return "its slice header is cut short";
    if (set_id >= H264_PICTURE_SETS || !reader->picture_sets[set_id].known)
        return "its slice names a picture parameter set that no unit before it holds, as where a file"
               " cut from a longer stream has lost the parameter sets that came before the cut: put them"
               " back at its start";
    const h264_picture_set* set = &reader->picture_sets[set_id];
    const h264_sequence* sequence = &reader->sequences[set->sequence];
    if (!sequence->known) return "its slice names a sequence parameter set that no unit before it holds";
    if (sequence->order_type == 1)
        return "its pictures count their order by pic_order_cnt_type 1, which is not read here: make the file"
               " with -c:v libx264 -x264-params aud=1";

    if (sequence->separate_colour_planes) h264_bits_of(bits, 2);
    h264_bits_of(bits, sequence->frame_num_bits);
    const bool field = !sequence->frames_only && h264_bit(bits);
    if (field) h264_bit(bits); /* bottom_field_flag */
    if (idr) {
        h264_unsigned(bits); /* idr_pic_id */
        ++reader->idr_pictures;
        reader->since_idr = 0;
        reader->has_reference = true;
        reader->reference_high = 0;
        reader->reference_low = 0;
    }
    order->idr_pictures = reader->idr_pictures;
    if (sequence->order_type == 2) {
        /* Shown in the order in which they are decoded. */
        order->count = reader->since_idr++;
        return bits->ended ? "its slice header is cut short" : NULL;
    }
    const int64_t low = h264_bits_of(bits, sequence->order_lsb_bits);
    const int64_t bottom_delta = set->bottom_order_present && !field ? h264_signed(bits) : 0;
    if (bits->ended) return "its slice header is cut short";
    const int64_t top = h264_order_count(reader, sequence, low, reference);
    /* A frame is shown when the first of its two fields is. */
    order->count = bottom_delta < 0 ? top + bottom_delta : top;
    ++reader->since_idr;
    return NULL;
}

/* The unit that starts at or after `*at`: its header byte is at `*begin`, and it ends at the next start
   code or at `size`, which `*at` is then moved to. False when no start code is left. */
static inline bool h264_next_unit(const uint8_t* data, size_t size, size_t* at, size_t* begin, size_t* end)
{
    size_t start = *at;
    while (start + 3 <= size && !(data[start] == 0 && data[start + 1] == 0 && data[start + 2] == 1)) ++start;
    if (start + 3 > size) return false;
    *begin = start + 3;
    size_t next = *begin;
    while (next + 3 <= size && !(data[next] == 0 && data[next + 1] == 0 && data[next + 2] <= 1)) ++next;
    *end = next + 3 <= size ? next : size;
    *at = *end;
    return true;
}

/*
 * Reads the units of one picture, in decoding order after those before it: keeps its parameter sets, and
 * gives where it is shown from its first slice. Returns NULL, or why the picture cannot be placed; and
 * `*cut_short` says whether that is because its bytes end too soon, as where a file ends inside it.
 */
static inline const char* h264_read_picture(h264_order_reader* reader, const uint8_t* data, size_t size,
                                            h264_picture_order* order, bool* cut_short)
{
    *cut_short = false;
    bool placed = false;
    size_t at = 0;
    size_t begin = 0;
    size_t end = 0;
    while (h264_next_unit(data, size, &at, &begin, &end)) {
        if (begin >= end) continue;
        const int type = data[begin] & 31;
        const bool reference = (data[begin] >> 5 & 3) != 0;
        h264_bits bits = {.data = data + begin + 1, .size = end - begin - 1};
        const char* why = NULL;
        if (type == H264_SEQUENCE_SET)
            why = h264_read_sequence(reader, &bits);
        else if (type == H264_PICTURE_SET)
            why = h264_read_picture_set(reader, &bits);
        else if ((type == H264_SLICE || type == H264_IDR_SLICE) && !placed) {
            why = h264_read_slice(reader, &bits, type == H264_IDR_SLICE, reference, order);
            placed = true;
        }
        if (why) {
            *cut_short = bits.byte >= bits.size;
            return why;
        }
    }
    *cut_short = !placed;
    return placed ? NULL : "it holds no slice";
}

#endif
