// This program does not link the library: it watches what loading it does to a host.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

#include "vemo.h"

namespace {

auto threads_and_descriptors()
{
    using std::filesystem::directory_iterator;
    return std::pair(std::distance(directory_iterator("/proc/self/task"), {}),
                     std::distance(directory_iterator("/proc/self/fd"), {}));
}

TEST(loading, starts_no_thread_opens_nothing_and_prints_nothing)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto before = threads_and_descriptors();

    void* library = dlopen(VEMO_LIBRARY, RTLD_NOW);
    const auto send_frame =
        library ? reinterpret_cast<decltype(&vemo_send_frame)>(dlsym(library, "vemo_send_frame")) : nullptr;
    // A refused call has an error line to write, but no log has been configured.
    const vemo_result result = send_frame ? send_frame(nullptr, nullptr, 0, 0) : VEMO_ERROR;

    const auto after = threads_and_descriptors();
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_EQ(result, VEMO_INVALID_ARGUMENT);
    EXPECT_EQ(after, before);
}

}  // namespace
