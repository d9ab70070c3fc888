#pragma once
// The work of one file that its owner shares with the run's idle workers, written once for every
// check that shares its work (the blocks of a v3 file, the reads of a v2 file's hash, the units of
// a corruption analysis): each check says only what its pieces are and how one lane takes them.
//
// The owner posts the work on the run's board and takes pieces on its own lane; a helper that
// joins opens a lane of its own (a descriptor in its own table, on the same file) and takes
// pieces too; pieces come from one dispenser, in increasing order, at most a window ahead of what
// the check released. The first failing piece cancels the work: nobody claims another, and the
// error of the lowest failing piece wins, whatever the number of workers, since every piece below
// it was claimed before it and is still done. A fault of anyone on it cancels it too and goes on
// up that worker's thread; the run's stop cancels it as well. The owner returns from `run` once
// every helper has left (the board's posting is their join), and only then reads the outcome.
//
// Whether a file shares its work at all is decided here alone (`helpers_for`).

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/errors/io_error.hpp"
#include "base/hooks.hpp"
#include "base/parallel/parallel_stage.hpp"
#include "base/parallel/windowed_dispenser.hpp"
#include "verify/data_file_reader.hpp"
#include "verify/work_board.hpp"

namespace kro::verify {

// How many workers may share one file of `length` bytes: one for every whole 2 MiB, at least one.
// Fewer blocks than that would leave a worker waiting for a read it cannot overlap.
uint64_t workers_for_file(uint64_t length);

// The helpers a file of `length` bytes whose work is cut into `pieces` pieces may have besides its
// owner, with at most `most` workers in all: one worker for every whole 2 MiB of the file and for
// every piece.
uint64_t helpers_for(uint64_t length, uint64_t pieces, uint64_t most = UINT64_MAX);

// The helpers `owner` asks for on such a file: those above, none when it has nobody to help it.
// None means the check runs on the owner alone, without any of the sharing below.
uint64_t helpers_wanted(const Worker& owner, uint64_t length, uint64_t pieces, uint64_t most = UINT64_MAX);

class SharedFileWork : public SharedWork {
  public:
    SharedFileWork(const SharedFileWork&) = delete;
    SharedFileWork& operator=(const SharedFileWork&) = delete;

    // Offers the work to `helpers` helpers on `owner`'s board, takes pieces on the owner's lane
    // until none is left, and returns once every helper has left it.
    void run(FileLane& owner, Worker worker, uint64_t helpers);

    // Once `run` has returned: the lowest failing piece's error, else, should any piece be left
    // undone (the run stopped), an unexpected-end-of-file error of text `unfinished`.
    std::expected<void, base::IoError> outcome(std::string_view unfinished);

  protected:
    // The work of `pieces` pieces of `file`, handed out at most `window` past the pieces released,
    // known to the hooks as the items of stage `stage`.
    SharedFileWork(const DataFileReader& file, uint64_t pieces, uint64_t window, base::StageName stage);
    ~SharedFileWork() override = default;

    // Takes and does pieces on `lane` until `claim` gives none or a piece failed.
    virtual void take_pieces(FileLane& lane) = 0;

    // The next piece, waiting while it is a window ahead; none once every piece is handed out or
    // the work is cancelled.
    std::optional<uint64_t> claim() { return next_.claim(stage_.stop_token()); }
    // Lets every piece below `piece` out of the window.
    void release_through(uint64_t piece) { next_.release_through(piece); }
    // What the hooks make of `piece` before it is done: nothing, or the error it fails with.
    std::optional<base::IoError> injected(uint64_t piece) const { return stage_.before_item(piece); }
    // Records the error of `piece` and cancels the work.
    void fail(uint64_t piece, base::IoError error) { stage_.fail(piece, std::move(error)); }
    // `piece` is done.
    void done() { done_.fetch_add(1, std::memory_order_relaxed); }
    bool fails_at_or_below(uint64_t piece) const { return stage_.fails_at_or_below(piece); }
    // Fires once the work is cancelled or the run stops.
    const std::stop_token& stop_token() const { return stage_.stop_token(); }
    const base::Hooks* hooks() const { return stage_.hooks(); }
    const DataFileReader& file() const { return file_; }

  private:
    // A helper joins with `scratch`: on a lane of its own, if it can open one.
    void work(WorkerScratch& scratch) final;
    // Takes pieces on `lane`; a fault cancels the work before it goes on.
    void take_guarded(FileLane& lane);

    const DataFileReader& file_;
    const uint64_t pieces_;
    base::WindowedDispenser next_;
    std::atomic<uint64_t> done_{0};
    // The pieces' failures and cancellation, a part of the run: nobody claims another once a piece
    // failed, someone faulted or the run stopped.
    base::ParallelStage<base::IoError> stage_;
};

}  // namespace kro::verify
