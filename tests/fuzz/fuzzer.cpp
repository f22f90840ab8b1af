// The entry points for libFuzzer, which leaves options with two dashes to us:
//     fuzzer --target=<name> [--write-seeds=<directory>] [libFuzzer's options, directories or files]
// Without a target it lists them.

#include "fuzz/target.h"

#include <array>
#include <fstream>
#include <iostream>
#include <random>

namespace {

using vemo::fuzz::target;

const target* chosen = nullptr;

std::string option(std::span<char*> arguments, std::string_view prefix)
{
    for (const std::string_view argument : arguments) {
        if (argument.starts_with(prefix)) return std::string(argument.substr(prefix.size()));
    }
    return {};
}

void write_seeds(const std::string& directory)
{
    int number = 0;
    for (const auto& seed : chosen->seeds())
        std::ofstream(directory + "/seed-" + std::to_string(++number), std::ios::binary)
            << vemo::text_of(seed);
}

/// Overwrites a little-endian field of 1, 2, 4 or 8 bytes with a value at one of the ends of its range.
void set_extreme_field(vemo::byte_span data, std::minstd_rand& random)
{
    const std::size_t width = std::size_t{1} << random() % 4;
    if (width > data.size()) return;
    const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
    const std::array<std::uint64_t, 5> extremes{0, 1, sign - 1, sign, ~std::uint64_t{0}};

    std::uint64_t value = extremes[random() % extremes.size()];
    for (std::uint8_t& byte : data.subspan(random() % (data.size() - width + 1), width)) {
        byte = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const std::span arguments(*argv, static_cast<std::size_t>(*argc));
    const std::string wanted = option(arguments, "--target=");
    if (!target::all().contains(wanted)) {
        for (const auto& entry : target::all()) std::cout << entry.first << '\n';
        std::exit(wanted.empty() ? EXIT_SUCCESS : EXIT_FAILURE);
    }
    chosen = target::all().at(wanted);
    if (const std::string directory = option(arguments, "--write-seeds="); !directory.empty())
        write_seeds(directory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    chosen->run({data, size});
    return 0;
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Arithmetic breaks at extreme values, which bring no new coverage and which libFuzzer therefore seldom
// tries.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed)
{
    std::minstd_rand random(seed);
    if (random() % 3 != 0) return LLVMFuzzerMutate(data, size, max_size);
    for (auto fields = random() % 3 + 1; fields > 0; --fields) set_extreme_field({data, size}, random);
    return size;
}
