/*
 * Runs the verifier over damaged and sound data files with many job counts and checks that each
 * run gives the same reports, file count, fatal error or fault as a run with one job. The store
 * tests build a whole store and call verify_store through run_store. ParallelScheduleTest calls
 * verify_files directly with its own tracker, collector and memory budget, so a test can share the
 * budget and read it afterwards. Hooks objects passed in options.hooks watch or disturb the run:
 * they record the items a stage reaches, inject errors or faults, refuse thread spawns, count
 * read-ahead advice and count memory reservations.
 */
#include "verify/schedule.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/errors/error.hpp"
#include "data_file_fixture.hpp"
#include "parallel_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "verify/corruption_analysis.hpp"
#include "verify/v3_check.hpp"
#include "verify/verify_store.hpp"
#include "verify_fixture.hpp"

namespace kro::verify {
namespace {

using format::FileId;
using format::FormatVersion;
using format::Header;
using namespace kro::verify_testing;
using namespace kro::parallel_testing;

// Job counts from one up to 256, which is more than the 31 files the damaged store checks, so some
// workers find no whole file of their own.
const std::vector<uint64_t> BUDGETS = {1, 2, 3, 8, 256};

// A store with damage of every kind spread over many small files and inside large ones.
void build_damaged_store(StoreBuilder& store) {
    std::vector<uint64_t> small_v3;
    std::vector<uint64_t> small_v2;
    // The v3 lengths run from 60 up to 60 + 13 * 977 = 12761 bytes, and each file gets a different
    // length.
    for (uint64_t i = 0; i < 14; ++i) small_v3.push_back(60 + i * 977);
    for (uint64_t i = 0; i < 10; ++i) small_v2.push_back(61 + i * 1409);
    // The two chains get different seeds, 1 and 40.
    const auto v3_ids = store.add_chain(FormatVersion::V3, small_v3, 1);
    const auto v2_ids = store.add_chain(FormatVersion::V2, small_v2, 40);
    // Damages files 2, 5, 8 and 11 at offset 60 + i, which lies inside each of them: file 2 is 60
    // + 2 * 977 = 2014 bytes long and its byte 62 is flipped.
    for (size_t i = 2; i < v3_ids.size(); i += 3) flip_bytes(store.path_of(v3_ids[i]), {60 + i});
    // Zeroes i bytes from offset 60 in files 1, 5 and 9, so each of the three has a run of a
    // different length.
    for (size_t i = 1; i < v2_ids.size(); i += 4)
        overwrite(store.path_of(v2_ids[i]), 60, std::vector<uint8_t>(i, 0));
    flip_bytes(store.path_of(v3_ids[4]), {10});                     // header checksum broken
    append(store.path_of(v2_ids[6]), std::vector<uint8_t>(33, 9));  // size mismatch, extra bytes
    // v3_ids[7] is 60 + 7 * 977 = 6899 bytes long, so this leaves 6799 bytes, 100 short.
    truncate_file(store.path_of(v3_ids[7]), 60 + 7 * 977 - 100);    // size mismatch, truncated

    // Large files: several workers and units each.
    const auto big = store.add_chain(FormatVersion::V3, {9 * MiB, 5 * MiB + 77, 3 * MiB + 1}, 70);
    // The 10000 zero bytes run from 5000 below the 8 MiB mark to 5000 above it, inside the 9 MiB
    // file.
    overwrite(store.path_of(big[0]), 8 * MiB - 5000, std::vector<uint8_t>(10000, 0));
    // Both offsets lie inside the 9 MiB file, which then carries damage at three separate places.
    flip_bytes(store.path_of(big[0]), {3 * MiB + 5, 4 * MiB});
    flip_bytes(store.path_of(big[1]), {1 * MiB + 1});
    // The file was 3 MiB + 1 bytes long, so it ends up 11 bytes short.
    truncate_file(store.path_of(big[2]), 3 * MiB - 10);
    const auto big_v2 = store.add_chain(FormatVersion::V2, {6 * MiB, 4 * MiB + 3}, 80);
    // The 6 MiB v2 file gets 70000 bytes of 0x5C at 4 MiB, and the next line makes it 1000 bytes
    // too long as well.
    overwrite(store.path_of(big_v2[0]), 4 * MiB, std::vector<uint8_t>(70000, 0x5C));
    append(store.path_of(big_v2[0]), std::vector<uint8_t>(1000, 0));

    // A stray file, and a sound file copied under another valid content path.
    write_file(store.root() / "junk.txt", std::vector<uint8_t>(5, 1));
    // A copy of a sound file stored under a content path that no chain wrote.
    const auto copy = read_file(store.path_of(v3_ids[0]));
    write_file(store.root() / "ab" / "cd" / "ef" / std::string(34, '0'), copy);
    store.mark_tip(FileId{{1, 2, 3}});
    store.write_aggregate();
}

// The issues as text plus the number of files checked. A failed run gives a value-initialised
// result, so both fields are empty or zero.
struct RunResult {
    std::vector<std::string> issues;
    uint64_t files_checked;
};

// Progress observer is moved into the options; the default empty observer leaves progress
// reporting as options_for set it.
RunResult run_store(const std::filesystem::path& root, uint64_t jobs, store::ProgressObserver observer = {}) {
    auto options = options_for(root, 4096, jobs);
    options.progress = std::move(observer);
    auto report = verify_store(options);
    EXPECT_TRUE(report.has_value()) << "jobs " << jobs << ": " << (report ? "" : report.error().message());
    // The EXPECT above has already recorded the failure; the empty result then also fails every
    // comparison made with it.
    if (!report) return {};
    return {issues_text(report->issues), report->files_checked};
}

// The one-job run is the reference: every budget must give the same issue list in the same order,
// not just the same set.
TEST(VerifyParallelStoreTest, SameReportForEveryBudget) {
    kro::testing::ScratchDir dir;
    StoreBuilder store(dir.path());
    build_damaged_store(store);
    const RunResult one = run_store(dir.path(), 1);
    // 14 + 10 small chain files and 3 + 2 large ones make 29; the last 2 come from the rest of the
    // store.
    EXPECT_EQ(one.files_checked, 14u + 10 + 3 + 2 + 2);
    ASSERT_GT(one.issues.size(), 20u);
    for (uint64_t jobs : BUDGETS) {
        const RunResult run = run_store(dir.path(), jobs);
        EXPECT_EQ(run.files_checked, one.files_checked) << "jobs " << jobs;
        EXPECT_EQ(run.issues, one.issues) << "jobs " << jobs;
    }
}

TEST(VerifyParallelStoreTest, SameReportForEveryBudgetWithLargeFilesOnly) {
    // Fewer files than most budgets: the idle workers join the large files.
    kro::testing::ScratchDir dir;
    StoreBuilder store(dir.path());
    const auto ids = store.add_chain(FormatVersion::V3, {9 * MiB, 4 * MiB + 9}, 3);
    const auto v2 = store.add_chain(FormatVersion::V2, {5 * MiB + 1, 6 * MiB + 2}, 5);
    // The megabyte of zeros ends at 9 MiB - 3, 3 bytes before the end of the file.
    overwrite(store.path_of(ids[0]), 8 * MiB - 3, std::vector<uint8_t>(MiB, 0));
    // 4 MiB + 8 is the last byte of the 4 MiB + 9 byte file.
    flip_bytes(store.path_of(ids[1]), {4 * MiB + 8});
    overwrite(store.path_of(v2[1]), 100, std::vector<uint8_t>(MiB, 0xEE));
    store.write_aggregate();
    const RunResult one = run_store(dir.path(), 1);
    // Exactly three of the four files are damaged, so a count of three shows one issue per damaged
    // file.
    ASSERT_EQ(one.issues.size(), 3u) << ::testing::PrintToString(one.issues);
    for (uint64_t jobs : BUDGETS) {
        const RunResult run = run_store(dir.path(), jobs);
        EXPECT_EQ(run.files_checked, 4u);
        EXPECT_EQ(run.issues, one.issues) << "jobs " << jobs;
    }
}

// The observer may be called from several workers, so the mutex serialises the checks and the
// update of last. Counters must never go back, and the final snapshot must match the totals.
TEST(VerifyParallelStoreTest, ProgressCountsEveryFileAndByteOnce) {
    kro::testing::ScratchDir dir;
    StoreBuilder store(dir.path());
    build_damaged_store(store);
    for (uint64_t jobs : {3, 256}) {
        std::mutex mutex;
        store::ProgressSnapshot last;
        const RunResult run =
            run_store(dir.path(), jobs, store::make_progress_observer([&](const store::ProgressSnapshot& s) {
                          const std::lock_guard lock(mutex);
                          EXPECT_GE(s.bytes_done, last.bytes_done);
                          EXPECT_GE(s.files_done, last.files_done);
                          last = s;
                      }));
        // A store run knows its byte total up front; without it the final comparison would mean
        // nothing.
        ASSERT_TRUE(last.bytes_total.has_value());
        EXPECT_EQ(last.bytes_done, *last.bytes_total) << "jobs " << jobs;
        EXPECT_EQ(last.files_done, run.files_checked) << "jobs " << jobs;
    }
}

// A list of sound small files, with room for files that cannot be opened.
class ParallelScheduleTest : public ::testing::Test {
  protected:
    // Each file is 311 bytes longer than the one before it, starting at 100 bytes.
    std::vector<std::filesystem::path> small_files(size_t count) {
        std::vector<uint64_t> lengths;
        for (size_t i = 0; i < count; ++i) lengths.push_back(100 + i * 311);
        std::vector<std::filesystem::path> paths;
        for (const FileId& id :
             store_.add_chain(FormatVersion::V3, lengths, static_cast<uint8_t>(next_seed_++ * 50))) {
            paths.push_back(store_.path_of(id));
        }
        return paths;
    }

    // A valid content path where no file is: opening it is a fatal error.
    std::filesystem::path missing(uint8_t n) const {
        // The id's bytes are all n, and the store has no file under that path.
        FileId id;
        id.bytes.fill(n);
        return store_.path_of(id);
    }

    // Calls verify_files with a tracker that has no byte total and one file per path. On success
    // it checks that each path got a report and returns the reports as text.
    std::expected<std::vector<std::string>, VerifyError> run(const std::vector<std::filesystem::path>& paths,
                                                             uint64_t jobs,
                                                             const base::Hooks* hooks = nullptr,
                                                             MemoryBudget* shared = nullptr) {
        // With a shared budget, the caller can check after the run that every reservation was
        // given back.
        MemoryBudget own;
        MemoryBudget& budget = shared != nullptr ? *shared : own;
        store::ProgressTracker tracker(std::nullopt, paths.size(), {});
        ReportCollector collector;
        FileList files;
        for (const auto& path : paths) files.push_back(path.native());
        auto options = options_for(dir_.path(), 4096, jobs);
        options.hooks = hooks;
        auto done = verify_files(VerifyRun(options, budget, tracker, base::ParallelRun(options.hooks)), files,
                                 collector);
        // A fatal error returns at once, so the test for one report per path applies only to
        // complete runs.
        if (!done) return std::unexpected(std::move(done.error()));
        EXPECT_EQ(collector.size(), paths.size());
        return reports_text(files, collector);
    }

    // The reports, or the fatal error's message.
    static std::vector<std::string> texts(
        const std::expected<std::vector<std::string>, VerifyError>& result) {
        // A failure becomes a one-line list, so comparing it with a list of reports fails and
        // shows the message.
        if (!result) return {"fatal: " + result.error().message()};
        return *result;
    }

    static std::filesystem::path failed_path(
        const std::expected<std::vector<std::string>, VerifyError>& result) {
        // Empty for a successful run or an error of another kind, so a comparison with a real path
        // fails.
        if (result) return {};
        const auto* io = result.error().get_if<VerifyErrorKind::Io>();
        return io != nullptr ? io->path : std::filesystem::path{};
    }

    kro::testing::ScratchDir dir_;
    StoreBuilder store_{dir_.path()};
    int next_seed_ = 1;
};

// The large files come last in the list, after all the small ones have been handed out.
TEST_F(ParallelScheduleTest, LargeFilesInTheTailGiveTheSameReports) {
    auto paths = small_files(9);
    const auto big = store_.add_chain(FormatVersion::V3, {6 * MiB + 1, 4 * MiB}, 90);
    const auto big_v2 = store_.add_chain(FormatVersion::V2, {5 * MiB + 2}, 95);
    // 300000 zero bytes from 5 MiB stay inside the 6 MiB + 1 byte file.
    overwrite(store_.path_of(big[0]), 5 * MiB, std::vector<uint8_t>(300000, 0));
    flip_bytes(store_.path_of(big_v2[0]), {2 * MiB + 4});
    for (const auto& id : {big[0], big[1], big_v2[0]}) paths.push_back(store_.path_of(id));
    const auto one = run(paths, 1);
    ASSERT_TRUE(one.has_value());
    for (uint64_t jobs : {2, 3, 4, 8, 16}) EXPECT_EQ(texts(run(paths, jobs)), *one) << "jobs " << jobs;
}

// Two files cannot be opened. Whichever a worker reaches first, the run must report the one with
// the lower index.
TEST_F(ParallelScheduleTest, LowestIndexedFatalErrorWinsForEveryBudget) {
    const auto base = small_files(12);
    // Failures early and late in the list, far apart and close together.
    const std::vector<std::pair<size_t, size_t>> placements = {{1, 5}, {3, 10}, {10, 11}, {0, 11}};
    for (const auto& [low, high] : placements) {
        auto paths = base;
        paths[low] = missing(1);
        paths[high] = missing(2);
        for (uint64_t jobs : {1, 2, 3, 8, 16, 256}) {
            // With one job the lower file is reached first anyway; larger budgets let the higher
            // one fail first.
            EXPECT_EQ(failed_path(run(paths, jobs)), paths[low]) << low << "," << high << " jobs " << jobs;
        }
    }
}

// Records which items of a stage were reached.
struct ItemRecorder : base::Hooks {
    // Records the item indexes of one stage under a mutex and never returns an error, so the run
    // itself is left unchanged. The members are mutable because before_item is const.
    explicit ItemRecorder(base::StageName stage) : stage(stage) {}
    std::optional<base::IoError> before_item(base::StageName s, uint64_t index) const override {
        if (s != stage) return std::nullopt;
        const std::lock_guard lock(mutex);
        items.push_back(index);
        return std::nullopt;
    }

    base::StageName stage;
    mutable std::mutex mutex;
    mutable std::vector<uint64_t> items;
};

// An error that the hooks give a file fails that file like a failed read; of two, the lower
// file's wins.
TEST_F(ParallelScheduleTest, AnErrorGivenToAFileFailsItAndTheLowestWins) {
    const auto paths = small_files(12);
    struct Case {
        base::StageName stage;
        uint64_t jobs;
        uint64_t low;
        uint64_t high;
        size_t file;  // the file of `low`
    };
    // The two cases use different budgets and error positions.
    for (const Case& c : {Case{verify::FILE_WORKER, 4, 2, 6, 2}, Case{verify::FILE_WORKER, 16, 3, 9, 3}}) {
        const TwoErrors errors(c.stage, c.low, c.high);
        const auto result = run(paths, c.jobs, &errors);
        ASSERT_FALSE(result.has_value()) << c.jobs;
        // The error chain names the file of the lower error and the injected error's own text.
        EXPECT_EQ(base::error_chain(result.error()), "reading a data file at " + paths[c.file].native() +
                                                         ": injected error at " + std::to_string(c.low))
            << c.jobs;
    }
}

// File 2 fails while the workers are busy with the files after it: those finish, and nobody is
// handed a file after them.
TEST_F(ParallelScheduleTest, AFatalErrorStopsTheHandingOutOfFiles) {
    // Only the worker on file 2 records an error; the workers on later files wait for it and then
    // linger.
    const auto paths = small_files(12);
    struct HoldTheLaterFiles : ItemRecorder {
        using ItemRecorder::ItemRecorder;
        std::optional<base::IoError> before_item(base::StageName s, uint64_t index) const override {
            (void)ItemRecorder::before_item(s, index);
            // The index check is not filtered by stage, unlike the recording done through
            // ItemRecorder.
            if (index == 2) {
                reached = true;
                return injected_error(2);
            }
            // Workers on later files wait until file 2 has failed, so none of them can finish
            // before the failure is known.
            if (index > 2) {
                EXPECT_TRUE(wait_for(reached));
                // The failing worker has only to return from this hook to record its error.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return std::nullopt;
        }
        mutable std::atomic<bool> reached{false};
    };
    for (const uint64_t jobs : {1, 4}) {
        const HoldTheLaterFiles hooks(verify::FILE_WORKER);
        EXPECT_EQ(failed_path(run(paths, jobs, &hooks)), paths[2]) << jobs;
        ASSERT_FALSE(hooks.items.empty());
        // Each of the other workers held at most one file past the failure when it happened.
        EXPECT_LE(*std::max_element(hooks.items.begin(), hooks.items.end()), 2 + (jobs - 1)) << jobs;
    }
}

// A file below the failing one, slower than it, still finishes, and its own error wins.
TEST_F(ParallelScheduleTest, AFileBelowAFailureStillFinishesAndItsErrorWins) {
    // File 1 cannot be opened, so it fails early. File 0 is held until a later item has started,
    // then gets its own error.
    auto paths = small_files(6);
    paths[1] = missing(4);
    struct SlowFirstFile : base::Hooks {
        std::optional<base::IoError> before_item(base::StageName s, uint64_t index) const override {
            if (s != verify::FILE_WORKER) return std::nullopt;
            if (index == 0) {
                EXPECT_TRUE(wait_for(later_started));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return injected_error(0);
            }
            // Any item other than 0 that reaches the hook releases file 0.
            later_started = true;
            return std::nullopt;
        }
        mutable std::atomic<bool> later_started{false};
    };
    for (const uint64_t jobs : {2, 8}) {
        const SlowFirstFile hooks;
        const auto result = run(paths, jobs, &hooks);
        ASSERT_FALSE(result.has_value()) << jobs;
        EXPECT_EQ(base::error_chain(result.error()),
                  "reading a data file at " + paths[0].native() + ": injected error at 0")
            << jobs;
    }
}

// The slow worker must have finished by the time the injected fault comes back from the run.
TEST_F(ParallelScheduleTest, FaultsAreRaisedAfterEveryWorkerEnded) {
    const auto paths = small_files(12);
    for (uint64_t jobs : {2, 8, 16}) {
        const SlowAndFaulty worker(verify::FILE_WORKER, 0, 1);
        expect_injected_fault([&] { (void)run(paths, jobs, &worker); });
        EXPECT_TRUE(worker.slow_done.load()) << jobs;
    }
}

// File 1 cannot be opened, but its hook holds it until file 4 has panicked, so the fatal error
// comes later than the fault. The fault must still be what the run raises.
TEST_F(ParallelScheduleTest, FaultWinsOverAFatalError) {
    auto paths = small_files(12);
    paths[1] = missing(6);
    // File 1 fails only after file 4 has faulted.
    struct FaultBeforeError : base::Hooks {
        std::optional<base::IoError> before_item(base::StageName stage, uint64_t index) const override {
            if (stage != verify::FILE_WORKER) return std::nullopt;
            if (index == 1) {
                EXPECT_TRUE(wait_for(faulted));
            }
            if (index == 4) {
                faulted = true;
                base::panic("injected fault");
            }
            return std::nullopt;
        }
        mutable std::atomic<bool> faulted{false};
    };
    for (uint64_t jobs : {3, 16}) {
        const FaultBeforeError hooks;
        expect_injected_fault([&] { (void)run(paths, jobs, &hooks); });
    }
}

// The spawn counter refuses spawn attempts from fail_from on. Whatever threads start, the reports
// must match the one-job run.
TEST_F(ParallelScheduleTest, ThreadsThatCannotStartDegrade) {
    auto paths = small_files(10);
    // A 9 MiB file with a flipped byte brings the large-file path into the degraded runs.
    const auto big = store_.add_chain(FormatVersion::V3, {9 * MiB}, 99);
    flip_bytes(store_.path_of(big[0]), {3 * MiB});
    paths.push_back(store_.path_of(big[0]));
    const auto one = run(paths, 1);
    ASSERT_TRUE(one.has_value());
    struct Case {
        const char* name;
        uint64_t jobs;
        base::StageName stage;
        size_t fail_from;
    };
    const std::vector<Case> cases = {
        {"no worker thread: the calling thread verifies every file", 4, verify::FILE_WORKER, 0},
        {"one worker thread", 4, verify::FILE_WORKER, 1},
        {"no worker thread of many", 16, verify::FILE_WORKER, 0},
        {"some worker threads", 16, verify::FILE_WORKER, 5},
    };
    for (const auto& c : cases) {
        const SpawnCounter counter(c.stage, c.fail_from);
        EXPECT_EQ(texts(run(paths, c.jobs, &counter)), *one) << c.name;
        // fail_from + 1 attempts means the run stops asking for threads after the first refusal.
        EXPECT_EQ(counter.attempts.load(), c.fail_from + 1) << c.name;
    }
}

// Small and multi-megabyte files mixed, so the order cannot follow from size.
TEST_F(ParallelScheduleTest, FilesAreHandedOutInFileOrder) {
    std::vector<std::filesystem::path> paths;
    for (const uint64_t length : {uint64_t{1000}, 3 * MiB, 2 * MiB, 3 * MiB, uint64_t{60}}) {
        paths.push_back(store_.path_of(
            store_.add(make_header(FormatVersion::V3, length, {}, static_cast<uint8_t>(length % 251)))));
    }
    // With no worker thread, the calling thread verifies the files in the order they are handed out.
    struct WithoutWorkerThreads : ItemRecorder {
        using ItemRecorder::ItemRecorder;
        // Refusing every file-worker spawn leaves the calling thread, so the recorded items show
        // the order in which files are handed out.
        bool refuse_spawn(base::StageName s, size_t) const override { return s == verify::FILE_WORKER; }
    };
    const WithoutWorkerThreads order(verify::FILE_WORKER);
    ASSERT_TRUE(run(paths, 8, &order).has_value());
    EXPECT_EQ(order.items, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

// AnySpawn counts spawn attempts of any stage; neither one job nor an empty list may ask for a
// thread.
TEST_F(ParallelScheduleTest, NoThreadForOneJobOrNoFile) {
    const AnySpawn hooks;
    EXPECT_TRUE(run(small_files(5), 1, &hooks).has_value());
    EXPECT_TRUE(run({}, 8, &hooks).has_value());
    EXPECT_EQ(hooks.attempts.load(), 0u);
}

// A large file early in the list: the workers run through the small files after it, then join
// it, in its check and in its analysis, and the reports are those of one worker.
TEST_F(ParallelScheduleTest, IdleWorkersJoinALargeFileWhereverItSits) {
    auto paths = small_files(12);
    // Damage at 1, 12 and 20 MiB is spread across the 24 MiB + 5 byte file, which is inserted at
    // index 1.
    const auto big = store_.add_chain(FormatVersion::V3, {24 * MiB + 5}, 77);
    flip_bytes(store_.path_of(big[0]), {MiB, 12 * MiB, 20 * MiB});
    paths.insert(paths.begin() + 1, store_.path_of(big[0]));
    const auto one = run(paths, 1);
    ASSERT_TRUE(one.has_value());
    for (const base::StageName stage : {verify::V3_LANE, verify::ANALYSIS_UNIT}) {
        // For each stage, two to four distinct threads must have worked in it, and four is the job
        // budget.
        const StageThreads seen(stage);
        EXPECT_EQ(texts(run(paths, 4, &seen)), *one) << stage.text;
        EXPECT_GE(seen.threads.size(), 2u) << stage.text;
        EXPECT_LE(seen.threads.size(), 4u) << stage.text;
    }
}

// Counts the advice to read a file's pages ahead.
struct ReadAheadAdvice : base::Hooks {
    // WILLNEED requests are counted and every call is passed on to posix_fadvise, so the run
    // behaves as without the hook.
    int fadvise(int fd, uint64_t offset, uint64_t length, int advice) const override {
        if (advice == POSIX_FADV_WILLNEED) ++asked;
        return ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), advice);
    }
    mutable std::atomic<int> asked{0};
};

// Files opened and read ahead of the workers give the reports of files the workers open
// themselves, also when no thread of the read-ahead starts, and a file that cannot be opened
// ahead fails the run as it would fail its worker.
TEST_F(ParallelScheduleTest, FilesReadAheadGiveTheSameReports) {
    // Thirty small files and a 5 MiB one at index 20, with damage both before and after it.
    auto paths = small_files(30);
    const auto big = store_.add_chain(FormatVersion::V3, {5 * MiB}, 88);
    flip_bytes(store_.path_of(big[0]), {3 * MiB});
    flip_bytes(paths[7], {200});
    // paths[9] is 100 + 9 * 311 = 2899 bytes, so it is cut to 150.
    truncate_file(paths[9], 150);
    paths.insert(paths.begin() + 20, store_.path_of(big[0]));
    const auto one = run(paths, 1);
    ASSERT_TRUE(one.has_value());
    const ReadAheadAdvice advice;
    EXPECT_EQ(texts(run(paths, 4, &advice)), *one);
    // A fail_from of 0 refuses every read-ahead thread.
    const SpawnCounter none(verify::READ_AHEAD, 0);
    EXPECT_EQ(texts(run(paths, 4, &none)), *one);
    auto failing = paths;
    // File 12 cannot be opened, so it fails whether it is opened ahead or by its worker.
    failing[12] = missing(9);
    EXPECT_EQ(failed_path(run(failing, 8)), failing[12]);
    // The report comparisons above have already run; only the checks that something was read ahead
    // are skipped.
    if (is_memory_file_system(dir_.path()))
        GTEST_SKIP() << "skipped: nothing is read ahead on a memory file system";
    EXPECT_GT(advice.asked.load(), 0);
    EXPECT_GT(none.attempts.load(), 0u);
}

// Three files of about 10 MiB, each damaged near the start and at 9 MiB.
TEST_F(ParallelScheduleTest, AnalysisMemoryIsBoundedAcrossTheRun) {
    std::vector<std::filesystem::path> paths;
    const auto ids = store_.add_chain(FormatVersion::V3, {10 * MiB, 10 * MiB + 5}, 100);
    const auto v2 = store_.add_chain(FormatVersion::V2, {10 * MiB + 9}, 110);
    for (const auto& id : {ids[0], ids[1], v2[0]}) {
        overwrite(store_.path_of(id), 9 * MiB, std::vector<uint8_t>(1000, 0));
        flip_bytes(store_.path_of(id), {100});
        paths.push_back(store_.path_of(id));
    }
    const auto one = run(paths, 1);
    ASSERT_TRUE(one.has_value());
    // Three files of two units each analysed at once; the budget holds one full unit at a time.
    MemoryBudget budget(20 * MiB);
    const ReservationCounter counter;
    EXPECT_EQ(texts(run(paths, 16, &counter, &budget)), *one);
    // Three files of two units each give six grants; now and used() at zero show that every grant
    // was released.
    EXPECT_EQ(counter.grants.load(), 6u);
    EXPECT_LE(counter.peak.load(), 20 * static_cast<int64_t>(MiB));
    EXPECT_EQ(counter.now.load(), 0);
    EXPECT_EQ(budget.used(), 0u);
}

TEST_F(ParallelScheduleTest, OneLaneAnalysesCountAgainstTheRunBudget) {
    // Files below 4 MiB are never shared: each analysis runs on its worker with two 1 MiB
    // buffers, and the budget holds two such analyses at a time.
    std::vector<std::filesystem::path> paths;
    const auto ids = store_.add_chain(FormatVersion::V3, {3 * MiB, 3 * MiB + 7, 3 * MiB + 11}, 120);
    const auto v2 = store_.add_chain(FormatVersion::V2, {3 * MiB + 5}, 130);
    for (const auto& id : {ids[0], ids[1], ids[2], v2[0]}) {
        flip_bytes(store_.path_of(id), {2 * MiB + 100});
        paths.push_back(store_.path_of(id));
    }
    const auto one = run(paths, 1);
    ASSERT_TRUE(one.has_value());
    // 5 MiB holds two analyses of two 1 MiB buffers each, but not three.
    MemoryBudget budget(5 * MiB);
    const ReservationCounter counter;
    EXPECT_EQ(texts(run(paths, 8, &counter, &budget)), *one);
    // One grant per file, since none of the four is shared among workers.
    EXPECT_EQ(counter.grants.load(), 4u);
    EXPECT_LE(counter.peak.load(), 5 * static_cast<int64_t>(MiB));
    EXPECT_EQ(counter.now.load(), 0);
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace kro::verify
