/*
 * Chooses the back-end for a kernel build and turns plain elements back into packet words.
 */
#include "reliability/erasure/gf_multiplier.h"

#include "reliability/erasure/gf16.h"
#include "reliability/erasure/gf_log_table_multiplier.h"
#include "reliability/erasure/gf_shuffle_multiplier.h"

#include <cstring>

namespace vemo {

std::unique_ptr<gf_multiplier> gf_multiplier::make(kernel_build build)
{
    if (build == kernel_build::baseline) return std::make_unique<gf_log_table_multiplier>();
    return std::make_unique<gf_shuffle_multiplier>(build);
}

void gf_multiplier::convert(std::span<const uint16_t> elements, uint8_t* output)
{
    // This undoes gf_read_elements: element 1 is written as 65535, element 2 as 1 and element 0 as
    // 0.
    const uint16_t* word_of = gf16_tables::get().gf_log.data();
    for (const uint16_t element : elements) {
        std::memcpy(output, &word_of[element], sizeof element);
        output += sizeof element;
    }
}

}  // namespace vemo
