#pragma once
// A data file opened for the checks as verify_file opens it: the descriptor and metadata, a run
// around it and the file's reader, with its header read and accepted, and a crew of workers to
// check it: the test's thread, which owns the file, and `workers - 1` helpers on threads of their
// own that help with whatever the owner posts on the crew's board. A test sets what it needs of
// the run (workers, hooks, chunk size, memory budget, progress, the owner's scratch) and may make
// the metadata claim another length, as it does when the file changes after it was opened.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/fs/regular_file.hpp"
#include "base/hooks.hpp"
#include "base/huge_page_area.hpp"
#include "base/parallel/thread_scope.hpp"
#include "format/header.hpp"
#include "store/progress.hpp"
#include "verify/analysis/memory_budget.hpp"
#include "verify/data_file_reader.hpp"
#include "verify/stage_names.hpp"
#include "verify/verify_options.hpp"
#include "verify/verify_run.hpp"
#include "verify/work_board.hpp"
#include "verify/worker_scratch.hpp"

namespace kro::verify_testing {

// True where memory is the storage of `dir`'s file system (tmpfs, ramfs).
inline bool is_memory_file_system(const std::filesystem::path& dir) {
    struct statfs st {};
    return ::statfs(dir.c_str(), &st) == 0 && (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC);
}

// Why large files in `dir` are not read directly from the device, if they are not.
inline std::optional<std::string> no_direct_reads_in(const std::filesystem::path& dir) {
    if (is_memory_file_system(dir)) return "files on a memory file system are not read directly";
    if (!base::lends_huge_pages()) return "this kernel lends no huge pages, so no file is read directly";
    return std::nullopt;
}

struct CheckSettings {
    uint64_t workers = 1;  // the owner and its helpers
    const base::Hooks* hooks = nullptr;
    uint64_t chunk_size = 4096;
    std::optional<uint64_t> length{};           // the length the metadata claims; none: the file's
    verify::MemoryBudget* budget = nullptr;     // none: a budget of the file's own
    store::ProgressTracker* tracker = nullptr;  // none: one without an observer
    int open_flags = O_RDONLY;                  // O_WRONLY makes every read fail
    verify::WorkerScratch* scratch = nullptr;   // the worker's scratch; none: one of the file's own
};

// The workers of one check: the test's thread as the owner, and helpers that wait on the board
// until the owner is done. The helpers start as the scheduler's file workers do, so the hooks may
// refuse them; none is tried after the first refusal.
class TestCrew {
  public:
    // `owner_scratch`: the owner's scratch; none: one of the crew's own.
    TestCrew(uint64_t workers, const base::Hooks* hooks, verify::WorkerScratch* owner_scratch = nullptr)
        : board_(workers),
          own_scratch_(hooks),
          owner_scratch_(owner_scratch != nullptr ? *owner_scratch : own_scratch_),
          helpers_(hooks, verify::FILE_WORKER) {
        uint64_t started = 1;
        while (started < workers && helpers_.spawn([this, hooks] {
            verify::WorkerScratch scratch(hooks);
            board_.retire();
            board_.help_until_done(scratch);
        })) {
            ++started;
        }
        board_.retire(workers - started);
    }
    TestCrew(const TestCrew&) = delete;
    TestCrew& operator=(const TestCrew&) = delete;
    ~TestCrew() { finish(); }

    // Runs `check(worker)` as the owner, then lets the helpers go and joins them: a fault of the
    // owner is raised again, else the first of a helper. Once per crew.
    template <typename Check>
    auto run(Check&& check) -> decltype(check(std::declval<verify::Worker>())) {
        std::optional<decltype(check(std::declval<verify::Worker>()))> result;
        std::exception_ptr fault;
        try {
            result.emplace(check(verify::Worker{owner_scratch_, board_}));
        } catch (...) {
            fault = std::current_exception();
        }
        finish();
        helpers_.join_and_rethrow_after(fault);
        return std::move(*result);
    }

    verify::WorkerScratch& scratch() const { return owner_scratch_; }

  private:
    void finish() {
        if (!finished_) board_.retire();
        finished_ = true;
        helpers_.join_all();
    }

    verify::WorkBoard board_;
    verify::WorkerScratch own_scratch_;
    verify::WorkerScratch& owner_scratch_;
    bool finished_ = false;
    // Last: it joins the helpers before the board goes.
    base::ThreadScope helpers_;
};

class CheckedFile {
  public:
    // `header` stands for the one the file's bytes parse to.
    CheckedFile(const std::filesystem::path& path, const format::Header& header, CheckSettings settings = {})
        : path_(path),
          options_{.root = path.parent_path(), .chunk_size = settings.chunk_size, .hooks = settings.hooks},
          parallel_(settings.hooks),
          run_(options_, settings.budget != nullptr ? *settings.budget : budget_,
               settings.tracker != nullptr ? *settings.tracker : tracker_, parallel_),
          crew_(settings.workers, settings.hooks, settings.scratch) {
        file_.fd = base::UniqueFd(::open(path.c_str(), settings.open_flags | O_CLOEXEC));
        if (::stat(path.c_str(), &file_.metadata) != 0) throw std::runtime_error("stat failed");
        if (settings.length) file_.metadata.st_size = static_cast<off_t>(*settings.length);
        reader_.emplace(run_, path_.c_str(), file_, crew_.scratch());
        lane_.emplace(*reader_, crew_.scratch());
        (void)reader_->read_header(*lane_);
        reader_->accept_header(header);
    }
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    const verify::DataFileReader& reader() const { return *reader_; }
    // The owner's lane.
    verify::FileLane& lane() { return *lane_; }
    verify::WorkerScratch& scratch() const { return crew_.scratch(); }

    // `check(owner's lane, worker)` by the file's crew; a fault of any of its workers is raised
    // here, once every one has ended. Once per file.
    template <typename Check>
    auto check(Check&& check) {
        return crew_.run([&](verify::Worker worker) { return check(*lane_, worker); });
    }

  private:
    std::filesystem::path path_;
    verify::VerifyOptions options_;
    verify::MemoryBudget budget_;
    store::ProgressTracker tracker_{std::nullopt, std::nullopt, nullptr};
    base::ParallelRun parallel_;
    verify::VerifyRun run_;
    base::FileForReading file_;
    TestCrew crew_;
    std::optional<verify::DataFileReader> reader_;
    std::optional<verify::FileLane> lane_;
};

}  // namespace kro::verify_testing
