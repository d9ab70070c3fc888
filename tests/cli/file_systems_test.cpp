// What gen writes verifies clean on the file systems users point kro at. The round trips run on
// ext4, xfs and btrfs, each on a loop device as mkfs makes it and mount mounts it: btrfs shows a
// listing only the entries its directory had when it was opened, and the chain-tip aggregate must
// still cover the run's own marker and every other. Skipped where loop devices or the file system
// are not available.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "content_fixture.hpp"
#include "kro_process.hpp"
#include "loop_file_system.hpp"

namespace kro::test {
namespace {

namespace fs = std::filesystem;

size_t entries_in(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

void expect_clean(const fs::path& store) {
    for (const std::string jobs : {"1", "8"}) {
        const KroResult verified = run_kro({"verify", "--directory", store.string(), "--jobs", jobs});
        EXPECT_EQ(verified.status, 0) << "--jobs " << jobs << ": " << verified.err;
        EXPECT_EQ(verified.err, "") << "--jobs " << jobs;
        EXPECT_TRUE(verified.out.ends_with(VERIFY_PASSED)) << "--jobs " << jobs << ": " << verified.out;
    }
}

void expect_gen(const fs::path& store, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"gen", "--directory", store.string()};
    all.insert(all.end(), args.begin(), args.end());
    const KroResult gen = run_kro(all);
    EXPECT_EQ(gen.status, 0) << gen.err;
    EXPECT_EQ(gen.err, "");
}

class FileSystemRoundTrip : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        std::string why;
        auto made = LoopFileSystem::make(dir_.path(), GetParam(), why);
        if (!made) GTEST_SKIP() << "skipped: " << why;
        loop_.emplace(std::move(*made));
    }

    fs::path store() const { return loop_->mount_point() / "store"; }

    ScratchDir dir_;
    std::optional<LoopFileSystem> loop_;
};

// v3 files of one to three blocks (the seed gives sizes from 0.9 to 2.8 MiB), more v3 files by
// the parallel writer into the same store, then v2 files by the parallel writer too: three
// chains, each with its tip recorded.
TEST_P(FileSystemRoundTrip, EveryRunIntoOneStoreVerifiesClean) {
    expect_gen(store(),
               {"--max-files", "10", "--file-size", "4KB-3MB", "--jobs", "4", "--seed", "round trip"});
    expect_gen(store(), {"--max-files", "3", "--file-size", "4MB", "--jobs", "2"});
    expect_gen(store(), {"--max-files", "2", "--file-size", "4MB", "--jobs", "2", "--format", "v2"});
    EXPECT_EQ(content_files(store()).size(), 15u);
    EXPECT_EQ(entries_in(store() / ".metadata" / "roots"), 3u);
    EXPECT_EQ(temporary_files(store()), std::vector<std::string>{});
    expect_clean(store());
}

TEST_P(FileSystemRoundTrip, TwoRunsAtOnceLeaveBothTips) {
    const auto gen = [&] {
        return run_kro({"gen", "--directory", store().string(), "--max-files", "40", "--file-size", "32KB"});
    };
    auto first = std::async(std::launch::async, gen);
    auto second = std::async(std::launch::async, gen);
    for (const KroResult& result : {first.get(), second.get()}) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(content_files(store()).size(), 80u);
    EXPECT_EQ(entries_in(store() / ".metadata" / "roots"), 2u);
    expect_clean(store());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemRoundTrip, ::testing::ValuesIn(LOOP_FILE_SYSTEMS),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace kro::test
