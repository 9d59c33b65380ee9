#include "quillmar/win/open_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace quillmar::win {
namespace {

// Started under a low soft limit (as a desktop session starts programs, 1024 or less) with a
// higher hard one, the process takes the hard limit, and what is free follows what it opens.
TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOneAndWhatIsFreeIsCounted) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 256)
        GTEST_SKIP() << "a hard limit of " << before.rlim_max << " leaves nothing to raise";
    const rlimit low{256, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const std::size_t free_low = open_files_free();
    EXPECT_GT(free_low, 0u);
    EXPECT_LT(free_low, 256u);

    std::vector<int> opened;
    for (int i = 0; i < 10; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(open_files_free(), free_low - 10);
    for (const int fd : opened) ::close(fd);

    const std::size_t limit = open_files_limit_raise();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_GT(limit, 256u);
    EXPECT_EQ(open_files_free(), free_low + (limit - 256));
}

}  // namespace
}  // namespace quillmar::win
