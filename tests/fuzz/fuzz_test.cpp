// Replays each target's seeds and the inputs in corpus/<target>/, among them all that once broke the library.

#include "fuzz/target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vemo::fuzz {
namespace {

class replay : public testing::Test {
public:
    explicit replay(std::string name) : m_name(std::move(name)) {}

    // A fault ends the program, so the last line of the output names the input.
    void TestBody() override
    {
        const target& subject = *target::all().at(m_name);
        std::cout << "seeds" << std::endl;
        for (const bytes& seed : subject.seeds()) subject.run(seed);

        for (const auto& entry : std::filesystem::directory_iterator(VEMO_CORPUS_DIR "/" + m_name)) {
            std::cout << entry.path().filename() << std::endl;
            std::ifstream file(entry.path(), std::ios::binary);
            subject.run(bytes(std::istreambuf_iterator<char>(file), {}));
        }
    }

private:
    std::string m_name;
};

}  // namespace
}  // namespace vemo::fuzz

int main(int argc, char** argv)
{
    using namespace vemo::fuzz;

    testing::InitGoogleTest(&argc, argv);
    for (const auto& entry : target::all()) {
        testing::RegisterTest("fuzz_corpus", entry.first.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [name = entry.first] { return new replay(name); });
    }
    return RUN_ALL_TESTS();
}
