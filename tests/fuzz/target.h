// What a fuzz target is. Each file in targets/ defines one, and two programs run them: `fuzzer` searches for
// inputs that break the library, and `fuzz_test` replays the seeds and the inputs kept in corpus/.
#pragma once

#include "core/common/runtime/byte_reader.h"
#include "support/bytes.h"

#include <map>
#include <string>

namespace vemo::fuzz {

using test::bytes;

/// The fuzzer's bytes, read as a script. Every input is a valid script: what lies past its end reads as zero.
class input {
public:
    explicit input(byte_view data) : m_reader(data) {}

    bool empty() const { return m_reader.empty(); }

    std::uint8_t u8() { return number<std::uint8_t>(); }
    std::uint16_t u16() { return number<std::uint16_t>(); }
    std::uint32_t u32() { return number<std::uint32_t>(); }
    std::uint64_t u64() { return number<std::uint64_t>(); }

    /// One of the enumerators in front of `Enum::count`.
    template <class Enum>
    Enum choice()
    {
        return static_cast<Enum>(u8() % static_cast<int>(Enum::count));
    }

    /// A u16 length and that many bytes, in an allocation of their own so that a read past them is caught.
    bytes list(std::size_t longest = 1500) { return take(u16() % (longest + 1)); }
    bytes rest() { return take(m_reader.remaining()); }

private:
    template <class T>
    T number()
    {
        T value = 0;
        m_reader.read(value);
        return value;
    }

    bytes take(std::size_t size)
    {
        bytes data(std::min(size, m_reader.remaining()));
        m_reader.read_bytes(data);
        return data;
    }

    byte_reader m_reader;
};

/// An object at namespace scope enters itself in `all()`.
class target {
public:
    using body = void (*)(input script);
    using seed_maker = std::vector<bytes> (*)();

    target(const std::string& name, body run, seed_maker make_seeds);
    static std::map<std::string, const target*>& all();

    /// Returns only if the library withstood the input.
    void run(byte_view data) const;
    /// Well-formed inputs from which the search starts.
    std::vector<bytes> seeds() const { return m_make_seeds(); }

private:
    body m_body;
    seed_maker m_make_seeds;
};

/// Ends the program unless a promise of the library holds.
void require(bool holds, const char* promise);

/// Reads every byte, so that the sanitizer sees a view that reaches outside its buffer.
void touch(byte_view data);

}  // namespace vemo::fuzz
