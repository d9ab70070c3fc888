#include "verify/schedule.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "base/parallel/parallel_stage.hpp"
#include "base/parallel/windowed_dispenser.hpp"
#include "verify/read_ahead.hpp"
#include "verify/stage_names.hpp"
#include "verify/verify_file.hpp"
#include "verify/work_board.hpp"
#include "verify/worker_scratch.hpp"

namespace kro::verify {

namespace {

// The run's workers, the files they claim in order and the board where they share the work of
// large files.
class FileSchedule {
  public:
    FileSchedule(const VerifyRun& run, const FileList& files, ReportCollector& collector, uint64_t jobs)
        : run_(run),
          files_(files),
          collector_(collector),
          jobs_(jobs),
          next_(files.size(), base::UNBOUNDED_WINDOW),
          board_(files.empty() ? 1 : jobs, run.parallel.stop_token()),
          ahead_(run, files),
          stage_(run.parallel, FILE_WORKER) {}

    std::expected<void, VerifyError> run() {
        collector_.make_room(files_);
        // Nothing to verify starts nobody.
        const auto extra = files_.empty() ? size_t{0} : static_cast<size_t>(jobs_ - 1);
        ahead_.run_beside([&] {
            stage_.run(
                extra,
                [this](size_t) {
                    // A worker opens its files in a table of descriptors of its own, where it
                    // waits for nobody's opens and closes; one that finds no room anywhere
                    // leaves its share to the others.
                    if (const auto seat = run_.parallel.descriptors().enter(WORKER_DESCRIPTORS)) {
                        work();
                    } else {
                        board_.retire();
                    }
                },
                [this, extra](size_t started) {
                    board_.retire(extra - started);
                    work();
                });
        });
        if (auto error = stage_.take_error()) return std::unexpected(std::move(*error));
        return {};
    }

  private:
    // One worker's whole run: its own files in claim order, then help with the files of others.
    void work() {
        WorkerScratch scratch(run_.hooks);
        const Worker worker{scratch, board_};
        {
            // However the claiming ends, a fault included, the board learns that this worker will
            // post no more, so that no helper waits for it.
            struct Retire {
                WorkBoard& board;
                ~Retire() { board.retire(); }
            } retire{board_};
            std::string path;  // the whole path of the file in hand, in room kept from file to file
            while (const auto index = next_.claim(stage_.stop_token())) verify(*index, worker, path);
        }
        board_.help_until_done(scratch);
    }

    void verify(uint64_t index, Worker worker, std::string& path) {
        std::optional<FileReadAhead::Done> ahead = ahead_.take(index);
        std::expected<FileReport, VerifyError> report;
        if (auto injected = stage_.before_item(index)) {
            report = std::unexpected(
                VerifyError::io(READING_A_DATA_FILE, files_.path(index), std::move(*injected)));
        } else {
            files_.c_str(index, path);
            report = verify_file(
                run_, FileToVerify(path.c_str(), files_.relative_from(), files_.canonical_id_of(index)), worker,
                ahead);
        }
        if (!report) {
            stage_.fail(index, std::move(report.error()));
            return;
        }
        collector_.place(index, std::move(*report));
    }

    const VerifyRun& run_;
    const FileList& files_;
    ReportCollector& collector_;
    const uint64_t jobs_;
    base::WindowedDispenser next_;
    WorkBoard board_;
    FileReadAhead ahead_;
    // Last: it joins the workers in its destructor, before the board and the files go.
    base::ParallelStage<VerifyError> stage_;
};

}  // namespace

std::expected<void, VerifyError> verify_files(const VerifyRun& run, const FileList& files,
                                              ReportCollector& collector) {
    return FileSchedule(run, files, collector, run.options.jobs).run();
}

}  // namespace kro::verify
