// Verification reads the storage, not the page cache. Each case makes a small file system (ext4,
// xfs and btrfs in turn) on a loop device, generates a store into it, and damages a content file
// on the device beneath the mounted file system, so that the pages cached from the writing run
// still hold the sound bytes, or cuts a file short. No case drops any cache itself: kro must find
// the damage on its own, and report it alike on every file system. Skipped where loop devices or
// the file system are not available.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "content_fixture.hpp"
#include "kro_process.hpp"
#include "loop_file_system.hpp"
#include "support/scratch_dir.hpp"

namespace kro::test {
namespace {

namespace fs = std::filesystem;

// The bytes this process and the children it has waited for made the kernel read from storage.
uint64_t storage_bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string line;
    while (std::getline(io, line)) {
        if (line.starts_with("read_bytes: ")) return std::stoull(line.substr(12));
    }
    return 0;
}

class StorageRead : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        std::string why;
        // btrfs checks its own sums of the data and answers damage beneath it with an I/O error
        // before kro sees a byte; without them it hands over the damaged bytes as the others do.
        const std::string options = GetParam() == "btrfs" ? "nodatasum" : "";
        auto made = LoopFileSystem::make(dir_.path(), GetParam(), why, options);
        if (!made) GTEST_SKIP() << "skipped: " << why;
        loop_.emplace(std::move(*made));
    }

    fs::path store() const { return loop_->mount_point() / "store"; }

    void gen(const std::string& format) const {
        const KroResult gen = run_kro({"gen", "--directory", store().string(), "--max-files", "4",
                                       "--file-size", "4MB", "--format", format, "--jobs", "2"});
        ASSERT_EQ(gen.status, 0) << gen.err;
    }

    KroResult verify(int jobs) const {
        return run_kro({"verify", "--directory", store().string(), "--jobs", std::to_string(jobs)});
    }

    kro::testing::ScratchDir dir_;
    std::optional<LoopFileSystem> loop_;
};

// Damage on the device in the second block of one file, and elsewhere in block 0 of another.
TEST_P(StorageRead, DamageBeneathTheFileSystemIsFoundThoughTheSoundBytesAreCached) {
    struct Case {
        std::string format;
        int jobs;
    };
    for (const Case& c : {Case{"v3", 1}, Case{"v3", 8}, Case{"v2", 1}, Case{"v2", 8}}) {
        SCOPED_TRACE(c.format + " --jobs " + std::to_string(c.jobs));
        fs::remove_all(store());
        gen(c.format);
        ASSERT_EQ(verify(c.jobs).status, 0);  // and every page of the store is cached now
        const std::vector<fs::path> files = content_files(store());
        ASSERT_EQ(files.size(), 4u);
        loop_->damage_beneath(files[1], 1 << 20, 65536);
        const KroResult damaged = verify(c.jobs);
        EXPECT_EQ(damaged.status, 1) << damaged.err;
        EXPECT_NE(damaged.err.find(files[1].string()), std::string::npos) << damaged.err;
        EXPECT_NE(damaged.out.find("Status: CONTENT CORRUPTED"), std::string::npos) << damaged.out;
        // Exactly that file: its finding, and nothing about the others.
        EXPECT_EQ(std::count(damaged.err.begin(), damaged.err.end(), '\n'), 1) << damaged.err;
    }
}

TEST_P(StorageRead, AReadOnlyMountIsReadFromTheDeviceToo) {
    gen("v3");
    const std::vector<fs::path> files = content_files(store());
    ASSERT_EQ(files.size(), 4u);
    loop_->damage_beneath(files[2], 8192, 4096);
    loop_->remount_read_only();
    const KroResult damaged = verify(4);
    EXPECT_EQ(damaged.status, 1) << damaged.err;
    EXPECT_NE(damaged.err.find(files[2].string()), std::string::npos) << damaged.err;
}

TEST_P(StorageRead, ShowVerifyChecksumReadsTheDeviceToo) {
    gen("v3");
    const std::vector<fs::path> files = content_files(store());
    ASSERT_EQ(files.size(), 4u);
    const KroResult sound = run_kro({"dev", "show", "--verify-checksum", files[0].string()});
    ASSERT_EQ(sound.status, 0) << sound.err;
    loop_->damage_beneath(files[0], 3 << 20, 4096);
    const KroResult damaged = run_kro({"dev", "show", "--verify-checksum", files[0].string()});
    EXPECT_EQ(damaged.status, 1) << damaged.out;
}

TEST_P(StorageRead, VerifyRightAfterGenChecksWhatReachedTheDevice) {
    // No sync between the runs: what gen left dirty in the cache is written back and read again.
    gen("v3");
    uint64_t content = 0;
    for (const fs::path& file : content_files(store())) content += fs::file_size(file);
    const uint64_t before = storage_bytes_read();
    const KroResult sound = verify(8);
    const uint64_t read = storage_bytes_read() - before;
    EXPECT_EQ(sound.status, 0) << sound.err;
    EXPECT_GE(read, content);
    // A second run reads the device again: the first left nothing of the store cached.
    const uint64_t again = storage_bytes_read();
    EXPECT_EQ(verify(1).status, 0);
    EXPECT_GE(storage_bytes_read() - again, content);
}

// A file cut short on the file system: its size and the missing tail are reported.
TEST_P(StorageRead, AFileCutShortIsReportedWithWhatIsMissing) {
    for (const std::string format : {"v3", "v2"}) {
        SCOPED_TRACE(format);
        fs::remove_all(store());
        gen(format);
        const std::vector<fs::path> files = content_files(store());
        ASSERT_EQ(files.size(), 4u);
        fs::resize_file(files[3], 1500000);
        for (const int jobs : {1, 8}) {
            SCOPED_TRACE(jobs);
            const KroResult cut = verify(jobs);
            EXPECT_EQ(cut.status, 1) << cut.err;
            EXPECT_TRUE(cut.err.starts_with("CORRUPTION: File size mismatch in " + files[3].string() +
                                            ": expected 4194304, got 1500000\n"))
                << cut.err;
            EXPECT_EQ(std::count(cut.err.begin(), cut.err.end(), '\n'), 2) << cut.err;
            EXPECT_NE(cut.out.find("Status: CONTENT CORRUPTED"), std::string::npos) << cut.out;
            EXPECT_NE(cut.out.find("Details: Missing 2,694,304 bytes at end of file"), std::string::npos)
                << cut.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, StorageRead, ::testing::ValuesIn(LOOP_FILE_SYSTEMS),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Where the file system takes none of the advice (a preloaded library fails every call of it),
// the report is the same, word for word.
TEST(StorageReadAdvice, FailingAdviceChangesNothing) {
    const kro::testing::ScratchDir dir;
    const fs::path store = dir / "store";
    kro_gen_store(store, 3, "3MB", "advice");
    const std::vector<fs::path> files = content_files(store);
    ASSERT_EQ(files.size(), 3u);
    overwrite(files[1], 2 << 20, std::vector<uint8_t>(5000, 0));
    const auto with_failing_advice = [](std::vector<std::string> args) {
        KroRun run;
        run.args = std::move(args);
        run.env = shim_env({{"KRO_FAILING_CALLS", "cache-advice"}});
        return run_kro(run);
    };
    for (const std::string jobs : {"1", "8"}) {
        const std::vector<std::string> args = {"verify", "--directory", store.string(), "--jobs", jobs};
        const KroResult plain = run_kro(args);
        const KroResult failing = with_failing_advice(args);
        EXPECT_EQ(plain.status, 1) << jobs;
        EXPECT_EQ(failing.status, plain.status) << jobs;
        EXPECT_EQ(failing.out, plain.out) << jobs;
        EXPECT_EQ(failing.err, plain.err) << jobs;
    }
    const std::vector<std::string> show = {"dev", "show", "--verify-checksum", files[1].string()};
    const KroResult plain = run_kro(show);
    const KroResult failing = with_failing_advice(show);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(failing.status, plain.status);
    EXPECT_EQ(failing.out, plain.out);
    EXPECT_EQ(failing.err, plain.err);
}

}  // namespace
}  // namespace kro::test
