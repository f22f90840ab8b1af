/*
 * The core's own detection of processor features is compared with the flags in /proc/cpuinfo. A
 * helper parses them into a set, and the test demands equality, so a feature claimed wrongly fails
 * just like one that is missed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>

#include "core/common/runtime/cpu_features.h"

namespace vemo {
namespace {

/// The processor's features as the system lists them, which it does only for those it also supports.
std::set<std::string> listed_features()
{
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (!line.starts_with("flags")) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> features;
        for (std::string word; words >> word;) features.insert(word);
        // The first processor's line stands for the whole machine; the lines of further processors
        // are not read.
        return features;
    }
    return {};
}

TEST(cpu_features, agree_with_what_the_system_lists)
{
    const std::set<std::string> listed = listed_features();
    if (listed.empty()) GTEST_SKIP() << "the system lists no processor features";
    // True only if every name is listed: with avx512f but without avx512bw, avx512 must be
    // reported as unsupported.
    const auto has = [&](std::initializer_list<const char*> names) {
        for (const char* name : names)
            if (!listed.contains(name)) return false;
        return true;
    };

    EXPECT_EQ(cpu_supports(kernel_build::avx2), has({"avx2"}));
    EXPECT_EQ(cpu_supports(kernel_build::avx512), has({"avx512f", "avx512bw"}));
    EXPECT_EQ(cpu_has_aes(), has({"aes"}));
    EXPECT_EQ(cpu_has_wide_aes(), has({"aes", "avx2", "vaes"}));
}

}  // namespace
}  // namespace vemo
