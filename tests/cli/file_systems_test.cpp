// What gen writes verifies clean on the file systems users point kro at. The round trips run on
// ext4, xfs and btrfs, each on a loop device as mkfs makes it and mount mounts it: btrfs shows a
// listing only the entries its directory had when it was opened, and the chain-tip aggregate must
// still cover the run's own marker and every other. Skipped where loop devices or the file system
// are not available. A file system that will not extend a file by setting its length (vfat
// through FUSE) is stood in for by the preloaded shim.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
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

// The content files of `store`, relative to it.
std::vector<fs::path> relative_content_files(const fs::path& store) {
    std::vector<fs::path> files;
    for (const fs::path& file : content_files(store)) files.push_back(fs::relative(file, store));
    return files;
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

struct RefusedLength {
    std::string name;  // a valid test name
    int error;         // what setting a file's length answers
};

void PrintTo(const RefusedLength& c, std::ostream* os) {
    *os << c.name;
}

class GenWhereLengthsCannotBeSet : public ::testing::TestWithParam<RefusedLength> {
  protected:
    // gen with every ftruncate to a length above 0 refused with the case's error.
    KroResult gen(const fs::path& store, const std::vector<std::string>& args) const {
        KroRun run;
        run.args = {"gen", "--directory", store.string()};
        run.args.insert(run.args.end(), args.begin(), args.end());
        run.env = shim_env(
            {{"KRO_FAILING_CALLS", "ftruncate"}, {"KRO_FTRUNCATE_ERROR", std::to_string(GetParam().error)}});
        return run_kro(run);
    }

    ScratchDir dir_;
};

// Files large enough for the parallel writer at --jobs 2 are written in order instead, with the
// bytes, names and records of a run at --jobs 1.
TEST_P(GenWhereLengthsCannotBeSet, LargeFilesAreWrittenInOrderAlike) {
    const std::vector<std::string> v3 = {"--max-files", "3", "--file-size", "4MB", "--seed", "lengths"};
    std::vector<std::string> parallel = v3;
    parallel.insert(parallel.end(), {"--jobs", "2"});
    const KroResult refused = gen(dir_ / "refused", parallel);
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.err, "");
    std::vector<std::string> in_order = v3;
    in_order.insert(in_order.end(), {"--jobs", "1"});
    expect_gen(dir_ / "plain", in_order);
    const std::vector<fs::path> files = relative_content_files(dir_ / "plain");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(relative_content_files(dir_ / "refused"), files);
    for (const fs::path& file : files)
        EXPECT_TRUE(read_file(dir_ / "refused" / file) == read_file(dir_ / "plain" / file)) << file;
    EXPECT_EQ(read_file(dir_ / "refused" / ".metadata" / "all"),
              read_file(dir_ / "plain" / ".metadata" / "all"));
    expect_clean(dir_ / "refused");

    const KroResult v2 =
        gen(dir_ / "v2", {"--max-files", "2", "--file-size", "4MB", "--jobs", "2", "--format", "v2"});
    EXPECT_EQ(v2.status, 0) << v2.err;
    EXPECT_EQ(content_files(dir_ / "v2").size(), 2u);
    expect_clean(dir_ / "v2");
}

INSTANTIATE_TEST_SUITE_P(Refusals, GenWhereLengthsCannotBeSet,
                         ::testing::Values(RefusedLength{"NotPermitted", EPERM},
                                           RefusedLength{"NotSupported", EOPNOTSUPP},
                                           RefusedLength{"InvalidArgument", EINVAL}),
                         [](const ::testing::TestParamInfo<RefusedLength>& info) { return info.param.name; });

// Any other failure to set the length ends the run as before, with nothing left behind.
TEST(GenWhereLengthsCannotBeSetFailing, OtherErrorsStillEndTheRun) {
    const ScratchDir dir;
    const fs::path store = dir / "store";
    KroRun run;
    run.args = {"gen", "--directory", store.string(), "--max-files", "2", "--file-size", "4MB", "--jobs",
                "2"};
    run.env = shim_env({{"KRO_FAILING_CALLS", "ftruncate"}, {"KRO_FTRUNCATE_ERROR", std::to_string(EIO)}});
    const KroResult failed = run_kro(run);
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with("error: preallocating the content file at " + store.string() +
                                       "/0000000000000000"))
        << failed.err;
    EXPECT_TRUE(failed.err.ends_with(": Input/output error\n")) << failed.err;
    EXPECT_EQ(temporary_files(store), std::vector<std::string>{});
    EXPECT_EQ(content_files(store), std::vector<fs::path>{});
}

}  // namespace
}  // namespace kro::test
