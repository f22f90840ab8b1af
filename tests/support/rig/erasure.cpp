/*
 * Computes one symbol of a block from k others, word by word. `interpolate` picks the code,
 * `interpolate_with` adds up the known symbols, each times its `lagrange_weight`, and the code
 * types say how a position becomes a point and how bytes become field elements. Addition and
 * subtraction in these fields are both XOR.
 */
#include "support/rig/erasure.h"

namespace vemo::rig {

namespace {

/// GF(2^bits), by tables of the powers of x.
class galois_field {
public:
    galois_field(int bits, unsigned polynomial) : m_order((1u << bits) - 1), m_log(m_order + 1)
    {
        unsigned element = 1;
        // The powers are stored for two rounds, so that the sum of two logarithms needs no modulo:
        // in GF(2^8) it is at most 254 + 254 = 508, and the table has 510 entries.
        for (unsigned exponent = 0; exponent < 2 * m_order; ++exponent) {
            m_power.push_back(static_cast<std::uint16_t>(element));
            if (exponent < m_order) m_log[element] = static_cast<std::uint16_t>(exponent);
            element <<= 1;
            // Brings the element back into the field: 0x80 doubled is 0x100, and XOR with 0x11d
            // leaves 0x1d.
            if (element > m_order) element ^= polynomial;
        }
    }

    unsigned power(unsigned exponent) const { return m_power[exponent]; }
    unsigned log(unsigned element) const { return m_log[element]; }
    // Zero has no logarithm, so it is handled before the tables.
    unsigned multiply(unsigned a, unsigned b) const { return a && b ? power(log(a) + log(b)) : 0; }
    // The element must not be zero.
    unsigned inverse(unsigned element) const { return power(m_order - log(element)); }

private:
    unsigned m_order;
    std::vector<std::uint16_t> m_log;
    std::vector<std::uint16_t> m_power;
};

/// Bytes are elements of GF(2^8); the points are 0, 1, x, x^2 and so on.
struct code_u {
    static constexpr std::size_t width = 1;
    galois_field field{8, 0x11d};

    // Positions 0, 1, 2, 3 give points 0, 1, 2, 4. Position 256 would repeat the point 1, so 255
    // is the last usable one.
    unsigned point(int position) const { return position == 0 ? 0 : field.power(position - 1); }
    unsigned load(const std::uint8_t* word) const { return *word; }
    void store(std::uint8_t* word, unsigned element) const { *word = static_cast<std::uint8_t>(element); }
};

/// Words are logarithms in GF(2^16), with 0 for the element 0 and 65535 for 1; a position is its own point.
struct code_t {
    static constexpr std::size_t width = 2;
    galois_field field{16, 0x1100b};

    unsigned point(int position) const { return position; }
    unsigned load(const std::uint8_t* word) const
    {
        const unsigned logarithm = word[0] | word[1] << 8;
        // 65535 needs no case of its own, as the second round of the table gives 1 there.
        return logarithm == 0 ? 0 : field.power(logarithm);
    }
    void store(std::uint8_t* word, unsigned element) const
    {
        // The logarithm of 1 is 0, which already stands for the element 0, so the equal power
        // 65535 is written. For the element 0 the table still holds its initial 0.
        const unsigned logarithm = element == 1 ? 0xffff : field.log(element);
        word[0] = static_cast<std::uint8_t>(logarithm);
        word[1] = static_cast<std::uint8_t>(logarithm >> 8);
    }
};

template <class Code>
unsigned lagrange_weight(const Code& code, std::span<const code_symbol> known, int source, int target)
{
    unsigned above = 1;
    unsigned below = 1;
    for (const code_symbol& other : known) {
        // Positions must be distinct, or `below` becomes zero and has no inverse.
        if (other.position == source) continue;
        above = code.field.multiply(above, code.point(target) ^ code.point(other.position));
        below = code.field.multiply(below, code.point(source) ^ code.point(other.position));
    }
    // With code_u, sources 0 and 1 and target 2, the weights are (2^1)/(0^1) = 3 and (2^0)/(1^0) =
    // 2, where ^ is XOR.
    return code.field.multiply(above, code.field.inverse(below));
}

template <class Code>
bytes interpolate_with(std::span<const code_symbol> known, int position)
{
    // The tables are built once for each code, at its first use.
    static const Code code;
    // At least one symbol must be known, and its size is taken for them all.
    bytes result(known.front().data.size());
    std::vector<unsigned> sums(result.size() / Code::width);
    for (const code_symbol& symbol : known) {
        const unsigned weight = lagrange_weight(code, known, symbol.position, position);
        for (std::size_t i = 0; i < sums.size(); ++i)
            sums[i] ^= code.field.multiply(weight, code.load(&symbol.data[i * Code::width]));
    }
    for (std::size_t i = 0; i < sums.size(); ++i) code.store(&result[i * Code::width], sums[i]);
    return result;
}

}  // namespace

bytes interpolate(char letter, std::span<const code_symbol> known, int position)
{
    return letter == 'U' ? interpolate_with<code_u>(known, position)
                         : interpolate_with<code_t>(known, position);
}

}  // namespace vemo::rig
