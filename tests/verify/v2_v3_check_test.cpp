/*
 * Checks that the parallel v3 check and v2 hash reach the same file ID, and for v3 the same
 * content verdict, as a whole-file reference, whatever the worker count. They are also checked
 * under hooks that watch threads, refuse helper starts, inject errors or faults, or make reads end
 * early. ParallelHashTest writes sound files into a scratch directory and wraps CheckedFile, so
 * each test picks workers, hooks and a claimed length, then runs verify_v3_file or hash_v2_file.
 * Most tests write a file, optionally damage it, and take the expected ID from id_of over the
 * file's bytes as they then stand on disk. The hook objects key on the stage names V3_LANE,
 * V2_READER and FILE_WORKER.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "data_file_fixture.hpp"
#include "parallel_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "verify/v2_check.hpp"
#include "verify/v3_check.hpp"
#include "verify_fixture.hpp"

namespace kro::verify {
namespace {

using format::FileId;
using format::FormatVersion;
using format::Header;
using namespace kro::verify_testing;
using namespace kro::parallel_testing;

// Holds one scratch directory and a name counter per test; gtest builds a fresh fixture for every
// test, so names restart at file0.
class ParallelHashTest : public ::testing::Test {
  protected:
    // A sound file with `header`, written to a fresh path.
    std::filesystem::path write(const Header& header) {
        // The counter makes every write in a test land at a new path, so a test can hold several
        // files side by side, as the rename test needs.
        const auto path = dir_ / fmt::format("file{}", count_++);
        // Callers damage, append to or truncate the file only after this sound write.
        write_file(path, file_bytes(header));
        return path;
    }

    // The v3 check by `workers` workers: the owner and its helpers.
    static std::expected<V3FileCheck, base::IoError> v3(const std::filesystem::path& path,
                                                        const Header& header, uint64_t workers,
                                                        const base::Hooks* hooks = nullptr,
                                                        std::optional<uint64_t> length = std::nullopt) {
        // When set, `length` overrides the size the check takes as given; tests set it above or
        // below what the file holds to act out a file that changed under the reader.
        CheckedFile file(path, header, {.workers = workers, .hooks = hooks, .length = length});
        return file.check(verify_v3_file);
    }

    // The v2 check by `workers` workers.
    static std::expected<FileId, base::IoError> v2(const std::filesystem::path& path, uint64_t workers,
                                                   const base::Hooks* hooks = nullptr,
                                                   std::optional<uint64_t> length = std::nullopt) {
        // Every v2 call passes the same header declaring 60 bytes; the v2 tests judge only the
        // returned ID against id_of over the file's real bytes.
        CheckedFile file(path, make_header(FormatVersion::V2, 60),
                         {.workers = workers, .hooks = hooks, .length = length});
        return file.check(hash_v2_file);
    }

    kro::testing::ScratchDir dir_;
    int count_ = 0;
};

// Each case is checked with 1, 2, 3, 8 and 16 workers, which is more than the blocks of the small
// cases.
TEST_F(ParallelHashTest, V3SameIdAndVerdictForEveryLaneCount) {
    struct Case {
        const char* name;
        uint64_t declared;
        // Runs on the freshly written file before the reference ID is taken.
        std::function<void(const std::filesystem::path&)> damage;
        // The content verdict every worker count must give.
        bool content_ok;
    };
    const std::vector<Case> cases = {
        {"header only", 60, [](const auto&) {}, true},
        {"declared 100, holds 150", 100, [](const auto& p) { append(p, std::vector<uint8_t>(50, 7)); }, true},
        {"3 MiB + 1, sound", 3 * MiB + 1, [](const auto&) {}, true},
        {"5 MiB, block 2 and the last byte damaged", 5 * MiB,
         [](const auto& p) {
             // With 1 MiB blocks, 2 MiB + 17 lies in block 2 and 5 MiB - 1 is the file's last
             // byte, so damage sits in a middle block and at the tail.
             flip_bytes(p, {2 * MiB + 17, 5 * MiB - 1});
         },
         false},
        {"6 MiB, header block damaged", 6 * MiB, [](const auto& p) { flip_bytes(p, {100}); }, false},
        {"4 MiB, truncated into block 3", 4 * MiB, [](const auto& p) { truncate_file(p, 3 * MiB + 5); },
         true},
    };
    for (const auto& c : cases) {
        const Header header = make_header(FormatVersion::V3, c.declared);
        const auto path = write(header);
        c.damage(path);
        // Taken after the damage, so every worker count must agree with a single sequential pass
        // over the same bytes.
        const FileId truth = id_of(read_file(path), FormatVersion::V3);
        for (uint64_t workers : {1, 2, 3, 8, 16}) {
            const auto checked = v3(path, header, workers);
            // gtest evaluates the streamed message only on failure, so error() is called only when
            // there is no value.
            ASSERT_TRUE(checked.has_value())
                << c.name << " workers " << workers << ": " << checked.error().message();
            EXPECT_EQ(checked->id, truth) << c.name << " workers " << workers;
            EXPECT_EQ(checked->content_ok, c.content_ok) << c.name << " workers " << workers;
        }
    }
}

TEST_F(ParallelHashTest, V3WorkersAreCappedAtOneForEveryWhole2MiB) {
    // Seven blocks, but one worker for every whole 2 MiB: three of the eight.
    const Header header = make_header(FormatVersion::V3, 6 * MiB + 1);
    const auto path = write(header);
    // Records the IDs of the threads that enter V3_LANE items.
    const StageThreads seen(verify::V3_LANE, std::chrono::milliseconds(2));
    ASSERT_TRUE(v3(path, header, 8, &seen).has_value());
    // Only bounds are asserted: how many helpers actually get a block depends on timing.
    EXPECT_GE(seen.threads.size(), 1u);
    EXPECT_LE(seen.threads.size(), 3u);
    // Below 4 MiB the owner is alone.
    const Header small = make_header(FormatVersion::V3, 4 * MiB - 1);
    const auto small_path = write(small);
    const StageThreads alone(verify::V3_LANE, std::chrono::milliseconds(2));
    ASSERT_TRUE(v3(small_path, small, 8, &alone).has_value());
    // Exactly the test's own thread: the owner runs on the calling thread.
    EXPECT_EQ(alone.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// A helper reads the file through a descriptor of its own, opened from the path: once another
// file is renamed over that path, no helper joins, and the owner checks the file it opened alone.
TEST_F(ParallelHashTest, HelpersReadOnlyTheFileTheirOwnerOpened) {
    const Header header = make_header(FormatVersion::V3, 8 * MiB + 5);
    const auto path = write(header);
    const FileId truth = id_of(read_file(path), FormatVersion::V3);
    // Same length, made with a different last argument, so the check can tell which file it read.
    const auto other = write(make_header(FormatVersion::V3, 8 * MiB + 5, {}, 9));
    for (const bool renamed : {false, true}) {
        const StageThreads seen(verify::V3_LANE, std::chrono::milliseconds(2));
        // Built before the rename, so the owner's descriptor refers to the original file while the
        // path is replaced.
        CheckedFile file(path, header, {.workers = 4, .hooks = &seen});
        if (renamed) {
            const auto copy = dir_.path() / "copy";
            std::filesystem::copy_file(other, copy);
            // Renaming over `path` replaces its directory entry; a helper opening the path now
            // would reach the other file.
            std::filesystem::rename(copy, path);
        }
        const auto checked = file.check(verify_v3_file);
        ASSERT_TRUE(checked.has_value()) << checked.error().message();
        // In both rounds the ID is the original file's, so no bytes came from the file now at the
        // path.
        EXPECT_EQ(checked->id, truth) << renamed;
        EXPECT_TRUE(checked->content_ok) << renamed;
        if (renamed) {
            EXPECT_EQ(seen.threads, std::set<std::thread::id>{std::this_thread::get_id()});
        } else {
            // Without the rename at least one helper joins the owner.
            EXPECT_GE(seen.threads.size(), 2u);
        }
    }
}

TEST_F(ParallelHashTest, V3HelpersThatCannotStartLeaveTheirBlocksToTheOthers) {
    const Header header = make_header(FormatVersion::V3, 6 * MiB + 3);
    const auto path = write(header);
    // 4 MiB + 1 is in block 4 of seven, so the verdict must be false whichever lane checks it.
    flip_bytes(path, {4 * MiB + 1});
    const FileId truth = id_of(read_file(path), FormatVersion::V3);
    // fail_from is the index of the first helper start that fails: 0 leaves the owner alone, 1 and
    // 3 leave some helpers.
    for (size_t fail_from : {0, 1, 3}) {
        const SpawnCounter counter(verify::FILE_WORKER, fail_from);
        const auto checked = v3(path, header, 8, &counter);
        ASSERT_TRUE(checked.has_value()) << fail_from;
        EXPECT_EQ(checked->id, truth) << fail_from;
        EXPECT_FALSE(checked->content_ok) << fail_from;
        // fail_from starts succeed, then one fails; e.g. fail_from 3 gives four attempts.
        EXPECT_EQ(counter.attempts.load(), fail_from + 1) << "no start is tried after the first failure";
    }
}

// No more workers read for a v2 hash than its plan's readers, the owner among them: one for every
// whole 2 MiB, at most four.
TEST_F(ParallelHashTest, V2ReadersAreCappedByThePlan) {
    // Expected readers: 5 MiB gives 2, 7 MiB gives 3, 16 MiB would give 8 but is capped at 4.
    for (const auto& [length, readers] : {std::pair{5 * MiB, uint64_t{2}}, std::pair{7 * MiB, uint64_t{3}},
                                          std::pair{16 * MiB, uint64_t{4}}}) {
        // Pins the plan first, so the thread bound below is the plan's number.
        ASSERT_EQ(plan_v2_read(60, length).readers, readers) << length;
        const auto path = write(make_header(FormatVersion::V2, length));
        const StageThreads seen(verify::V2_READER, std::chrono::milliseconds(5));
        ASSERT_TRUE(v2(path, 8, &seen).has_value()) << length;
        EXPECT_GE(seen.threads.size(), 1u) << length;
        EXPECT_LE(seen.threads.size(), readers) << length;
    }
}

TEST_F(ParallelHashTest, V3FileThatShrankWhileReadIsAnError) {
    const Header header = make_header(FormatVersion::V3, 4 * MiB);
    const auto path = write(header);
    // The header and file hold 4 MiB, but the claimed length is 5 MiB.
    const auto checked = v3(path, header, 4, nullptr, 5 * MiB);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "v3 file changed while it was being read");
    // A claimed length of 59 is below the 60-byte header, which yields a different error from a
    // file that shrank.
    EXPECT_EQ(v3(path, header, 4, nullptr, 59).error().message(), "a v3 file is shorter than its header");
}

// Hooks set to fail items 3 and 5; over five rounds with varying timing, item 3's error must
// always be the one reported.
TEST_F(ParallelHashTest, LowestFailingBlockWins) {
    const Header v3_header = make_header(FormatVersion::V3, 8 * MiB);
    const auto v3_path = write(v3_header);
    const auto v2_path = write(make_header(FormatVersion::V2, 8 * MiB));
    for (int round = 0; round < 5; ++round) {
        const TwoErrors v3_errors(verify::V3_LANE, 3, 5);
        const auto checked = v3(v3_path, v3_header, 4, &v3_errors);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message(), "injected error at 3");

        const TwoErrors v2_errors(verify::V2_READER, 3, 5);
        const auto id = v2(v2_path, 4, &v2_errors);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error().message(), "injected error at 3");
    }
}

// Block 0 fails, by an error or a fault, once block 1 has been claimed by the other lane; block
// 1 goes on only after block 0 has failed. No lane claims a block after that: of the eight
// blocks, two were ever started.
TEST_F(ParallelHashTest, V3LanesClaimNoBlockOnceOneFailed) {
    struct FirstBlockFails : base::Hooks {
        explicit FirstBlockFails(bool fault) : fault(fault) {}
        // Called before each V3 block is processed; returning an error fails that block.
        std::optional<base::IoError> before_item(base::StageName stage, uint64_t index) const override {
            EXPECT_EQ(stage, verify::V3_LANE);
            // Counts every block any lane starts; the test expects two.
            ++started;
            if (index == 1) {
                // Tells block 0's lane that both lanes now hold a block.
                claimed_second = true;
                // Block 1 goes on only after block 0 has failed.
                EXPECT_TRUE(wait_for(failed));
                // The failing lane has only to return from this hook to raise its stop.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // Any block past 1 would just run; none should be reached.
            if (index != 0) return std::nullopt;
            // Block 0 fails only once block 1 is claimed, so both lanes are busy at the failure.
            EXPECT_TRUE(wait_for(claimed_second));
            // Set before the error or panic so that block 1's wait can end.
            failed = true;
            if (fault) base::panic("injected fault");
            return injected_error(0);
        }
        bool fault;
        // Mutable because before_item is const and the hook is shared across lanes.
        mutable std::atomic<bool> claimed_second{false};
        mutable std::atomic<bool> failed{false};
        mutable std::atomic<int> started{0};
    };
    const Header header = make_header(FormatVersion::V3, 8 * MiB);
    const auto path = write(header);
    for (const bool fault : {false, true}) {
        const FirstBlockFails hooks(fault);
        if (fault) {
            // The panic escapes the check; expect_injected_fault catches it and the result is
            // discarded.
            expect_injected_fault([&] { (void)v3(path, header, 2, &hooks); });
        } else {
            const auto checked = v3(path, header, 2, &hooks);
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().message(), "injected error at 0");
        }
        // Only blocks 0 and 1 were ever started.
        EXPECT_EQ(hooks.started.load(), 2) << (fault ? "fault" : "error");
    }
}

TEST_F(ParallelHashTest, FaultIsRaisedAfterEveryLaneEnded) {
    const Header v3_header = make_header(FormatVersion::V3, 6 * MiB);
    const auto v3_path = write(v3_header);
    const auto v2_path = write(make_header(FormatVersion::V2, 6 * MiB));
    {
        // slow_done is read once the fault has surfaced; it must already be true, so the fault
        // waits for the slow lane to end.
        const SlowAndFaulty fault(verify::V3_LANE, 0, 1);
        expect_injected_fault([&] { (void)v3(v3_path, v3_header, 3, &fault); });
        EXPECT_TRUE(fault.slow_done.load());
    }
    {
        const SlowAndFaulty fault(verify::V2_READER, 0, 1);
        expect_injected_fault([&] { (void)v2(v2_path, 3, &fault); });
        EXPECT_TRUE(fault.slow_done.load());
    }
}

TEST_F(ParallelHashTest, FaultWinsOverAnError) {
    const Header v3_header = make_header(FormatVersion::V3, 6 * MiB);
    const auto v3_path = write(v3_header);
    const auto v2_path = write(make_header(FormatVersion::V2, 6 * MiB));
    // One item returns an error and another faults; the check must raise the fault rather than
    // return the error.
    const FaultAfterError v3_fault(verify::V3_LANE, 1, 2);
    expect_injected_fault([&] { (void)v3(v3_path, v3_header, 3, &v3_fault); });
    const FaultAfterError v2_fault(verify::V2_READER, 1, 2);
    expect_injected_fault([&] { (void)v2(v2_path, 4, &v2_fault); });
}

TEST_F(ParallelHashTest, V2SameIdForEveryLaneCount) {
    struct Case {
        const char* name;
        uint64_t declared;
        std::function<void(const std::filesystem::path&)> damage;
    };
    const std::vector<Case> cases = {
        {"header only", 60, [](const auto&) {}},
        {"5 MiB, sound", 5 * MiB, [](const auto&) {}},
        {"5 MiB, damaged in two blocks", 5 * MiB,
         [](const auto& p) {
             // 61 is the first body byte after the 60-byte header; 4 MiB + 3 is 4 MiB - 57 into
             // the body, in body block 3.
             flip_bytes(p, {61, 4 * MiB + 3});
         }},
        {"one body byte", 61, [](const auto&) {}},
        {"3 MiB, extra bytes", 3 * MiB, [](const auto& p) { append(p, std::vector<uint8_t>(1000, 1)); }},
    };
    for (const auto& c : cases) {
        const auto path = write(make_header(FormatVersion::V2, c.declared));
        c.damage(path);
        const FileId truth = id_of(read_file(path), FormatVersion::V2);
        for (uint64_t workers : {2, 3, 16}) {
            const auto id = v2(path, workers);
            ASSERT_TRUE(id.has_value()) << c.name << " workers " << workers;
            EXPECT_EQ(*id, truth) << c.name << " workers " << workers;
        }
    }
}

TEST_F(ParallelHashTest, V2ShortBlocksAreAFileThatChanged) {
    struct Case {
        const char* name;
        uint64_t holds;    // the bytes the file holds now
        uint64_t claimed;  // the length the metadata gave
    };
    // What was read says nothing about what is stored, with readers and without.
    for (const Case& c : {Case{"two more blocks claimed than the file holds", 3 * MiB + 10, 5 * MiB},
                          Case{"cut short inside its last block", 5 * MiB - 100, 5 * MiB}}) {
        const auto path = write(make_header(FormatVersion::V2, c.holds));
        // SIZE_MAX lets every helper start; 0 starts none, so the owner reads alone. Both paths
        // must report a changed file.
        for (size_t fail_from : {SIZE_MAX, size_t{0}}) {
            const SpawnCounter counter(verify::FILE_WORKER, fail_from);
            const auto id = v2(path, 4, &counter, c.claimed);
            ASSERT_FALSE(id.has_value()) << c.name << " " << fail_from;
            EXPECT_EQ(id.error().message(), "v2 file changed while it was being read")
                << c.name << " " << fail_from;
        }
    }
}

// A small file is read whole with its header, in one read: one cut short of what its metadata
// claimed is a file that changed, also when the cut falls inside the header's first read.
TEST_F(ParallelHashTest, SmallFilesReadShortAreFilesThatChanged) {
    // Both claimed lengths exceed the 5000 bytes the files hold; the second also exceeds 1 MiB.
    for (const uint64_t claimed : {uint64_t{9000}, uint64_t{MiB + 100}}) {
        const Header v3_header = make_header(FormatVersion::V3, 5000);
        const auto checked = v3(write(v3_header), v3_header, 1, nullptr, claimed);
        ASSERT_FALSE(checked.has_value()) << claimed;
        EXPECT_EQ(checked.error().message(), "v3 file changed while it was being read") << claimed;
        const auto id = v2(write(make_header(FormatVersion::V2, 5000)), 1, nullptr, claimed);
        ASSERT_FALSE(id.has_value()) << claimed;
        EXPECT_EQ(id.error().message(), "v2 file changed while it was being read") << claimed;
    }
}

TEST_F(ParallelHashTest, V2ReadPlanBoundsTheBuffers) {
    // A 5 MiB file: a body of 5242820 bytes in 5 blocks, two readers (one for every whole 2 MiB),
    // 5 buffers.
    EXPECT_EQ(plan_v2_read(60, 5242880), (V2ReadPlan{60, 5242820, 5, 2, 5}));
    // At most four readers and eight buffers, however large the file.
    EXPECT_EQ(plan_v2_read(60, 64 * MiB + 60), (V2ReadPlan{60, 64 * MiB, 64, 4, 8}));
    // 3 MiB - 60 bytes of body is under two whole 2 MiB, so one reader, three blocks and three
    // buffers.
    EXPECT_EQ(plan_v2_read(60, 3 * MiB), (V2ReadPlan{60, 3 * MiB - 60, 3, 1, 3}));
    // A header-only file: no body, no blocks, no buffers, yet one reader, the owner.
    EXPECT_EQ(plan_v2_read(60, 60), (V2ReadPlan{60, 0, 0, 1, 0}));
}

TEST_F(ParallelHashTest, V2HelpersThatCannotStart) {
    const auto path = write(make_header(FormatVersion::V2, 6 * MiB + 9));
    // Byte 3 MiB is damaged; the ID must still match id_of however many helpers start.
    flip_bytes(path, {3 * MiB});
    const FileId truth = id_of(read_file(path), FormatVersion::V2);
    // 0: no helper at all, the owner reads and hashes the body in order; otherwise fewer helpers.
    for (size_t fail_from : {0, 1, 2}) {
        const SpawnCounter counter(verify::FILE_WORKER, fail_from);
        const auto id = v2(path, 8, &counter);
        ASSERT_TRUE(id.has_value()) << fail_from;
        EXPECT_EQ(*id, truth) << fail_from;
        // fail_from successful starts plus the one failed attempt; nothing is retried.
        EXPECT_EQ(counter.attempts.load(), fail_from + 1);
    }
}

TEST_F(ParallelHashTest, V2SequentialFallbackReportsReadErrors) {
    const Header header = make_header(FormatVersion::V2, 5 * MiB);
    const auto path = write(header);
    // No helper starts: the owner reads the body itself, and every read fails.
    const SpawnCounter counter(verify::FILE_WORKER, 0);
    // A write-only descriptor makes every read fail with EBADF, which must reach the caller
    // unchanged.
    CheckedFile file(path, header, {.workers = 2, .hooks = &counter, .open_flags = O_WRONLY});
    const auto id = file.check(hash_v2_file);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().code(), EBADF);
    // The one failed start; the owner then reads alone.
    EXPECT_EQ(counter.attempts.load(), 1u);
}

TEST_F(ParallelHashTest, ProgressCountsEveryBodyByteOnce) {
    const Header header = make_header(FormatVersion::V3, 7 * MiB + 5);
    const auto v3_path = write(header);
    const auto v2_path = write(make_header(FormatVersion::V2, 7 * MiB + 5));
    std::atomic<uint64_t> notified{0};
    // One tracker shared by both checks, so its byte total covers both files.
    store::ProgressTracker tracker(
        std::nullopt, std::nullopt,
        store::make_progress_observer([&](const store::ProgressSnapshot&) { ++notified; }));
    // The header counts when it is read, every body byte when its block is checked.
    {
        CheckedFile file(v3_path, header, {.workers = 8, .tracker = &tracker});
        ASSERT_TRUE(file.check(verify_v3_file).has_value());
        // The full 7 MiB + 5 bytes, header included, counted once despite eight workers.
        EXPECT_EQ(file.reader().progress().reported(), 7 * MiB + 5);
    }
    {
        CheckedFile file(v2_path, make_header(FormatVersion::V2, 7 * MiB + 5),
                         {.workers = 8, .tracker = &tracker});
        ASSERT_TRUE(file.check(hash_v2_file).has_value());
        EXPECT_EQ(file.reader().progress().reported(), 7 * MiB + 5);
    }
    // Both files' bytes, each counted once.
    EXPECT_EQ(tracker.bytes_done(), 2 * (7 * MiB + 5));
    // The observer was called at least once during the checks.
    EXPECT_GT(notified.load(), 0u);
}

}  // namespace
}  // namespace kro::verify
