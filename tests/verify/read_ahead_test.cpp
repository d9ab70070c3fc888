#include "verify/read_ahead.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data_file_fixture.hpp"
#include "parallel_fixture.hpp"
#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"
#include "verify_fixture.hpp"

namespace kro::verify {
namespace {

using format::FormatVersion;
using namespace kro::verify_testing;
using namespace kro::parallel_testing;

// Files of a store read ahead for a run of `jobs` workers, taken by hand in the order a test
// chooses, with a window of 16 files.
class VerifyReadAheadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (is_memory_file_system(dir_.path()))
            GTEST_SKIP() << "skipped: nothing is read ahead on a memory file system";
        std::vector<uint64_t> lengths(80, 3000);
        std::vector<FileList::Part> parts;
        parts.emplace_back(dir_.path());
        for (const auto& id : store_.add_chain(FormatVersion::V3, lengths, 7))
            parts.back().push_back(id.shard_path().native());
        parts.back().sort();
        files_ = FileList::merge(dir_.path(), std::move(parts));
    }

    // What `take` gave for each index of `order`, in the child: "+" a file opened ahead, "-" none.
    std::string takes(const std::vector<uint64_t>& order) {
        std::string text;
        MemoryBudget budget;
        store::ProgressTracker tracker(std::nullopt, std::nullopt, nullptr);
        const auto options = options_for(dir_.path(), 4096, 4);
        const base::ParallelRun parallel(options.hooks);
        const base::UniqueFd root(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const VerifyRun run(options, budget, tracker, parallel, root.get());
        FileReadAhead ahead(run, files_, 16);
        ahead.run_beside([&] {
            for (const uint64_t index : order) {
                // Time for the read-ahead to come as far as it may.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                text += ahead.take(index) ? '+' : '-';
            }
        });
        return text;
    }

    kro::testing::ScratchDir dir_;
    StoreBuilder store_{dir_.path()};
    FileList files_;
};

TEST_F(VerifyReadAheadTest, FilesClaimedInOrderAreOpenedAhead) {
    std::vector<uint64_t> order;
    for (uint64_t i = 0; i < 40; ++i) order.push_back(i);
    EXPECT_EQ(takes(order), std::string(40, '+'));
}

// File 16 is claimed while the read-ahead holds it back for file 0, whose slot it shares and
// whose worker has not taken it yet: the worker of file 16 opens it itself, and the read-ahead,
// once file 0 is taken, leaves file 16 be and goes on, so that the slot serves file 32 later.
TEST_F(VerifyReadAheadTest, AFileAWorkerOpenedItselfIsLeftToIt) {
    std::vector<uint64_t> order = {1, 16, 0};
    for (uint64_t i = 2; i < 16; ++i) order.push_back(i);
    for (uint64_t i = 17; i < 40; ++i) order.push_back(i);
    const std::string taken = takes(order);
    ASSERT_EQ(taken.size(), order.size());
    EXPECT_EQ(taken.substr(0, 3), "+-+");
    EXPECT_EQ(taken.substr(3), std::string(order.size() - 3, '+'));
}

// A file below 2 MiB is asked for whole; one of 2 MiB or more is read directly or block by block,
// and asking for it too would read it from the device twice.
TEST(VerifyReadAheadSizes, OnlyFilesBelow2MiBAreAskedForWhole) {
    const kro::testing::ScratchDir dir;
    if (is_memory_file_system(dir.path()))
        GTEST_SKIP() << "skipped: nothing is read ahead on a memory file system";
    struct AskedWhole : base::Hooks {
        int fadvise(int fd, uint64_t offset, uint64_t length, int advice) const override {
            if (advice == POSIX_FADV_WILLNEED) {
                const std::lock_guard lock(mutex);
                asked.insert({offset, length});
            }
            return base::Hooks::fadvise(fd, offset, length, advice);
        }
        mutable std::mutex mutex;
        mutable std::set<std::pair<uint64_t, uint64_t>> asked;
    };
    StoreBuilder store(dir.path());
    std::vector<FileList::Part> parts;
    parts.emplace_back(dir.path());
    for (const auto& id : store.add_chain(FormatVersion::V3, {3000, 2 * MiB - 1, 2 * MiB, 3 * MiB}, 7))
        parts.back().push_back(id.shard_path().native());
    parts.back().sort();
    const FileList files = FileList::merge(dir.path(), std::move(parts));
    const AskedWhole hooks;
    MemoryBudget budget;
    store::ProgressTracker tracker(std::nullopt, std::nullopt, nullptr);
    auto options = options_for(dir.path(), 4096, 4);
    options.hooks = &hooks;
    const base::ParallelRun parallel(options.hooks);
    const base::UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const VerifyRun run(options, budget, tracker, parallel, root.get());
    FileReadAhead ahead(run, files);
    ahead.run_beside([&] {
        // The window holds every file: all are opened ahead before any is claimed. Once both small
        // ones were asked for, each file is taken, which waits for an open under way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard lock(hooks.mutex);
                if (hooks.asked.size() >= 2) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (uint64_t index = 0; index < files.size(); ++index) (void)ahead.take(index);
    });
    EXPECT_EQ(hooks.asked, (std::set<std::pair<uint64_t, uint64_t>>{{0, 3000}, {0, 2 * MiB - 1}}));
}

}  // namespace
}  // namespace kro::verify
