/*
 * Log lines go through the macros to the shared logger, where a capture object or a plain callback
 * collects them for comparison. The file test builds a logger of its own and calls commit
 * directly, so that buffering and rotation can be watched through the file's size.
 */
#include <gmock/gmock.h>

#include <unistd.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

TEST(logger, a_line_below_the_threshold_is_not_even_evaluated)
{
    int evaluated = 0;
    VEMO_LOG(fatal, general) << ++evaluated;
    EXPECT_EQ(evaluated, 0) << "silent until configured";

    test::log_capture log(log_level::warning);
    VEMO_LOG(info, fec) << ++evaluated;
    VEMO_LOG(warning, fec) << "warned";
    // A notice passes a threshold of warning, while the info line before it does not.
    VEMO_LOG(notice, pcr) << "noticed";
    EXPECT_EQ(evaluated, 0);
    EXPECT_THAT(log.lines(), testing::ElementsAre(HasSubstr("[W] warned\n"), HasSubstr("[N] noticed\n")));
}

TEST(logger, the_first_line_carries_the_banner_and_each_its_prefix)
{
    test::log_capture log;
    VEMO_LOG(info, general) << "one";
    // Level 7 has no letter of its own, so its prefix shows a question mark.
    VEMO_LOG_AT(log_level{7}, general) << "two " << 5;

    const std::string prefix = "\\[" + std::to_string(gettid()) +
                               R"(\] \[[0-9]{4}-[1-9][0-9]?-[1-9][0-9]? [0-9:]{8}(\.[0-9]{6})?\])";
    EXPECT_THAT(log.lines(), testing::ElementsAre(MatchesRegex("Vemo ver. 1.16.12.45162 Linux 64-bit\n" +
                                                               prefix + "\\[I\\] one\n"),
                                                  MatchesRegex(prefix + "\\[\\?\\] two 5\n")));
}

TEST(logger, a_callback_that_logs_does_not_hang)
{
    test::log_capture restores_silence;
    int calls = 0;
    // The lambda captures nothing, so that it converts to a plain function pointer; the counter
    // reaches it through the untyped argument.
    const log_callback reentrant = [](void* count, int, const char*) {
        ++*static_cast<int*>(count);
        VEMO_LOG(error, general) << "from the callback";
    };
    logger::instance().configure(1, reentrant, &calls);
    VEMO_LOG(info, general) << "outer";
    // The line logged inside the callback is not handed to the callback again, which would make
    // the count exceed 1.
    EXPECT_EQ(calls, 1);
}

TEST(logger, the_file_is_flushed_by_errors_and_rotated_when_too_large)
{
    test::temp_dir directory;
    logger log;
    int rotations = 0;
    EXPECT_FALSE(log.open_file({.directory = directory.file("missing")}));
    ASSERT_TRUE(log.open_file({directory.path(), "host", 1, [&] { ++rotations; }}));
    const auto file = std::filesystem::directory_iterator(directory.path())->path();
    EXPECT_THAT(file.filename().string(), MatchesRegex("host_[0-9]{8}_[0-9]{6}\\.log"));

    log.commit(log_level::info, log_category::general, "quiet\n");
    // The info line is still in the buffer. The error then flushes both: 6 bytes of "quiet\n" and
    // 5 of "loud\n" make 11.
    EXPECT_EQ(file_size(file), 0u);
    log.commit(log_level::error, log_category::general, "loud\n");
    EXPECT_EQ(file_size(file), 11u);

    EXPECT_EQ(rotations, 0);
    log.commit(log_level::info, log_category::general, std::string(1 << 20, 'x'));
    // The 11 bytes on disk and these 1048576 exceed the limit within a single commit, which must
    // call back exactly once.
    EXPECT_EQ(rotations, 1);
}

}  // namespace
}  // namespace vemo
