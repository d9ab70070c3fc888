#include "verify/store_walk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors/error.hpp"
#include "base/errors/panic.hpp"
#include "parallel_fixture.hpp"
#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"
#include "verify/stage_names.hpp"
#include "verify_fixture.hpp"

namespace kro::verify {
namespace {

namespace fs = std::filesystem;
using namespace kro::verify_testing;
using namespace kro::parallel_testing;

const std::vector<uint64_t> WORKERS = {1, 2, 3, 8, 64};

std::vector<std::string> paths_of(const FileList& files) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < files.size(); ++i) paths.emplace_back(files.native(i));
    return paths;
}

std::string error_of(const fs::path& root, uint64_t jobs) {
    auto walked = walk_store(root, {.jobs = jobs});
    return walked ? "no error" : base::error_chain(walked.error());
}

class VerifyStoreWalkTest : public ::testing::Test {
  protected:
    // A tree of many shard-like folders, some deep, with links, a .metadata at the root (left
    // out) and one below it (walked), and files of known sizes.
    void SetUp() override {
        for (int top = 0; top < 24; ++top) {
            for (int sub = 0; sub < 12; ++sub) {
                const fs::path dir = root() / fmt::format("{:02x}", top) / fmt::format("{:02x}", sub);
                file(dir / "f", static_cast<size_t>(top * 12 + sub));
                if (sub % 5 == 0) file(dir / "g-h", 1);
            }
        }
        fs::path deep = root() / "deep";
        for (int level = 0; level < 30; ++level) {
            deep /= fmt::format("l{}", level);
            file(deep / "x", 7);
        }
        file(root() / ".metadata" / "roots" / "skipped", 5);
        file(root() / "00" / ".metadata" / "walked", 11);
        fs::create_directory_symlink(root() / "deep", root() / "link-to-dir");
        fs::create_symlink(root() / "00" / "00" / "f", root() / "link-to-file");
        fs::create_symlink(root() / "nowhere", root() / "dangling");
        // link-to-file names a file of 0 bytes; the dangling link counts nothing.
    }

    void file(const fs::path& path, size_t size) {
        fs::create_directories(path.parent_path());
        write_file(path, std::vector<uint8_t>(size, 1));
        bytes_ += size;
    }

    const fs::path& root() const { return dir_.path(); }

    kro::testing::ScratchDir dir_;
    uint64_t bytes_ = 0;
};

TEST_F(VerifyStoreWalkTest, SameFilesAndSizesForEveryWorkerCount) {
    auto one = walk_store(root(), {.jobs = 1, .sizes = true});
    ASSERT_TRUE(one.has_value());
    const auto paths = paths_of(one->files);
    // 288 + 72 files in the shards, 30 deep, one below a lower .metadata and two links.
    EXPECT_EQ(paths.size(), 288u + 72 + 30 + 1 + 2);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_EQ(one->bytes, bytes_ - 5);
    for (const auto& path : paths) {
        EXPECT_EQ(path.find("link-to-dir"), std::string::npos) << path;
        EXPECT_EQ(path.find(".metadata/roots"), std::string::npos) << path;
    }
    for (uint64_t jobs : WORKERS) {
        std::atomic<uint64_t> listed{0};
        auto walked = walk_store(root(), {.jobs = jobs, .sizes = true, .on_directory = [&] { ++listed; }});
        ASSERT_TRUE(walked.has_value()) << jobs;
        EXPECT_EQ(paths_of(walked->files), paths) << jobs;
        EXPECT_EQ(walked->bytes, one->bytes) << jobs;
        // The root, 24 + 288 shard folders, "deep" and 30 below it, the lower .metadata.
        EXPECT_EQ(listed.load(), 1u + 24 + 288 + 1 + 30 + 1) << jobs;
    }
    EXPECT_FALSE(walk_store(root(), {.jobs = 8}).value().bytes.has_value());
}

TEST_F(VerifyStoreWalkTest, WalkersThatCannotStartLeaveTheirShareToTheOthers) {
    const auto paths = paths_of(walk_store(root()).value().files);
    for (size_t fail_from : {0, 1, 5}) {
        const SpawnCounter counter(verify::STORE_WALKER, fail_from);
        auto walked = walk_store(root(), {.jobs = 8, .hooks = &counter});
        ASSERT_TRUE(walked.has_value()) << fail_from;
        EXPECT_EQ(paths_of(walked->files), paths) << fail_from;
        EXPECT_EQ(counter.attempts.load(), fail_from + 1) << fail_from;
    }
}

// A walker that faults stops the others: the fault comes back from the walk once every walker
// has ended, and nobody waits for the directories the faulting one never listed.
TEST_F(VerifyStoreWalkTest, AFaultStopsTheWalk) {
    for (uint64_t jobs : WORKERS) {
        std::atomic<int> listed{0};
        expect_injected_fault([&] {
            (void)walk_store(root(), {.jobs = jobs, .on_directory = [&] {
                                          if (++listed == 20) base::panic("injected fault");
                                      }});
        });
    }
}

// Of several directories that cannot be walked, the one whose path sorts first is reported, for
// every number of workers, whatever order the listing finds them in.
TEST_F(VerifyStoreWalkTest, TheFailureWhosePathSortsFirstIsReported) {
    const auto nest = [&](const fs::path& from) {
        fs::path deep = from;
        for (int level = 1; level <= 65; ++level) deep /= "d";
        fs::create_directories(deep);
        return deep;
    };
    // Nested too deep in three branches; "0a" sorts before "0b" and "zz".
    nest(root() / "zz");
    nest(root() / "0b");
    // The 65th level below the root is where the walk stops.
    const fs::path first = nest(root() / "0a").parent_path();
    const std::string nested =
        fmt::format("store directories nest more than 64 levels deep at {}", first.native());
    for (uint64_t jobs : WORKERS) EXPECT_EQ(error_of(root(), jobs), nested) << jobs;

    if (::geteuid() != 0) GTEST_SKIP() << "skipped: taking the right to list away needs another user";
    // Folders that others may not list, one of them sorting before every nested one.
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::all);
    }
    fs::permissions(root(), fs::perms::all);
    for (const char* name : {"17", "03", "0a/d/d"}) fs::permissions(root() / name, fs::perms::owner_all);
    const std::string refused =
        fmt::format("listing a store directory at {}: Permission denied", (root() / "03").native());
    for (uint64_t jobs : WORKERS) {
        EXPECT_EQ(kro::testing::in_child([&] {
                      if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                          return std::string("cannot drop privileges");
                      return error_of(root(), jobs);
                  }),
                  refused)
            << jobs;
    }
}

// Every walker stays until the last directory is listed, also while another still lists one it
// has only begun to hand out. The walker that lists "fast" is held as soon as the first directory
// it found there can be taken, until another walker has listed that one (found "c" in it): a
// walker busy in "slow" meanwhile (held there until then) comes by and lists it, which leaves
// nothing to list but "fast" itself. Held again at the second directory it finds in "fast", the
// walker sees another list that one too.
TEST(VerifyStoreWalkOrderTest, WalkersStayWhileAWalkerStillLists) {
    struct HeldFinders : base::Hooks {
        explicit HeldFinders(fs::path root) : root(std::move(root)) {}
        void on_found(base::StageName stage, std::string_view what) const override {
            if (stage != verify::STORE_WALKER) return;
            const fs::path path(what);
            if (path.parent_path() == root / "fast") {
                const int order = found_in_fast.fetch_add(1);
                held = true;
                listed_by_another[order] = wait_until([&] {
                    const auto lister = listers.find(path);
                    return lister != listers.end() && lister->second != std::this_thread::get_id();
                });
            } else if (path == root / "slow" / "s") {
                EXPECT_TRUE(wait_for(held));
            } else if (path.filename() == "c") {
                const std::lock_guard lock(mutex);
                listers.emplace(path.parent_path(), std::this_thread::get_id());
            }
        }
        // Waits, with the lock held between looks, until `done` holds, for at most a few seconds.
        bool wait_until(const std::function<bool()>& done) const {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                {
                    const std::lock_guard lock(mutex);
                    if (done()) return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return false;
        }
        const fs::path root;
        mutable std::mutex mutex;
        mutable std::map<fs::path, std::thread::id> listers;  // a directory, by who found "c" in it
        mutable std::atomic<int> found_in_fast{0};
        mutable std::atomic<bool> held{false};
        mutable std::array<std::atomic<bool>, 2> listed_by_another{};
    };
    const kro::testing::ScratchDir dir;
    for (const char* leaf : {"fast/a/c/f", "fast/b/c/f", "slow/s/f"}) {
        fs::create_directories((dir / leaf).parent_path());
        write_file(dir / leaf, std::vector<uint8_t>(1, 1));
    }
    const HeldFinders hooks(dir.path());
    auto walked = walk_store(dir.path(), {.jobs = 2, .hooks = &hooks});
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(paths_of(walked->files), paths_of(walk_store(dir.path()).value().files));
    ASSERT_EQ(hooks.found_in_fast.load(), 2);
    EXPECT_TRUE(hooks.listed_by_another[0].load());
    EXPECT_TRUE(hooks.listed_by_another[1].load()) << "the other walkers left before the walk was done";
}

// However few descriptors the process may open, the walk holds no more than it may, even with
// many workers in a tree both wide and deep: combs, whose every level holds a leaf folder beside
// the way down, so that a worker on its way down keeps each level open until it comes back up.
TEST_F(VerifyStoreWalkTest, FewDescriptorsAllowedStillWalkTheWholeTree) {
    for (int branch = 0; branch < 16; ++branch) {
        fs::path level = root() / "combs" / fmt::format("b{}", branch);
        for (int depth = 0; depth < 40; ++depth) {
            file(level / "leaf" / "f", 1);
            level /= "down";
        }
    }
    const auto paths = paths_of(walk_store(root()).value().files);
    for (uint64_t jobs : {1, 8}) {
        const std::string outcome = kro::testing::in_child([&] {
            const struct rlimit few = {128, 128};
            if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("cannot lower the limit");
            auto walked = walk_store(root(), {.jobs = jobs});
            if (!walked) return base::error_chain(walked.error());
            return paths_of(walked->files) == paths ? std::string("same files") : std::string("other files");
        });
        EXPECT_EQ(outcome, "same files") << jobs;
    }
}

}  // namespace
}  // namespace kro::verify
