#pragma once
// Where the run's workers find work to help with. A file's check that can be split into pieces any
// worker may take (the blocks of a v3 file, the reads of a v2 file's hash, the units of a
// corruption analysis) posts that work while it runs; a worker that has no file of its own left
// takes posted work, so that no worker idles while a large file still has pieces unclaimed.
//
// The protocol, all of it under the board's one mutex:
// - `busy_` counts the workers that may still post: every worker of the run from its start until
//   it finds no file left of its own (`retire`). Only a busy worker posts.
// - A posting (`Entry`) is open to helpers while it has room (`room`, set by its owner, zeroed when
//   the owner withdraws it) and nobody found it drained (`drained`: a helper left it, having
//   found no piece left or being unable to take any). `helpers` counts the helpers on it now.
// - A retired worker helps (`help_until_done`): it takes the oldest open posting, counts itself
//   in, works on it without the lock, and counts itself out; it waits while no posting is open and
//   some worker is busy, and leaves once none is busy and none is open, or once the run stops.
// - The owner withdraws its posting when the posting goes: it zeroes the room and waits until the
//   helpers on it have left, each of which leaves once no piece is left to take (or the run
//   stopped), so that the work's state may go with the owner's scope. That wait is the join of
//   the helpers; it needs no stop of its own.
// - How the helpers' writes reach the owner: each helper counts itself out under the mutex after
//   its last write, and the owner's withdrawal takes the mutex and sees the count at 0 before it
//   returns, so every write a helper made to the work happens before the owner reads the result.
// `changed_` is notified when work is posted, the last busy worker retires, or a helper leaves;
// a helper's wait also ends when the run stops.
//
// Work is offered to helpers oldest posting first, each posting to at most its own number of
// helpers: the file that has waited longest finishes first. Thread-safe. Lives for one run of the
// scheduler, longer than every worker.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <stop_token>

namespace kro::verify {

class WorkerScratch;

// Work in independent pieces that any number of workers may do at once.
class SharedWork {
  public:
    virtual ~SharedWork() = default;
    // A helper with `scratch` takes and does pieces until none is left to take, or it cannot take
    // part at all. A fault cancels the work (nobody takes another piece) before it leaves.
    virtual void work(WorkerScratch& scratch) = 0;

  protected:
    SharedWork() = default;
    SharedWork(const SharedWork&) = default;
    SharedWork& operator=(const SharedWork&) = default;
};

class WorkBoard {
    struct Entry {
        SharedWork& work;
        uint64_t room;         // helpers that may still join
        uint64_t helpers = 0;  // helpers on it now
        bool drained = false;  // a helper left it: nobody joins any more
    };

  public:
    // A board for `workers` busy workers, whose helpers leave once `stop` fires.
    explicit WorkBoard(uint64_t workers, const std::stop_token& stop = {});
    WorkBoard(const WorkBoard&) = delete;
    WorkBoard& operator=(const WorkBoard&) = delete;

    // Posted work, open to helpers until it goes; its end waits for the helpers still on it.
    class Posting {
      public:
        Posting(const Posting&) = delete;
        Posting& operator=(const Posting&) = delete;
        ~Posting();

      private:
        friend class WorkBoard;
        Posting(WorkBoard* board, std::list<Entry>::iterator entry) : board_(board), entry_(entry) {}

        WorkBoard* board_;  // null: nothing was posted
        std::list<Entry>::iterator entry_;
    };

    // Offers `work` to at most `helpers` idle workers besides its owner, until the posting goes.
    [[nodiscard]] Posting post(SharedWork& work, uint64_t helpers);

    // `count` busy workers will post no more work: they found no file left, or never started.
    void retire(uint64_t count = 1);

    // For a retired worker: helps with posted work, with `scratch`, until no busy worker is left
    // and no posting wants help, or the run stops.
    void help_until_done(WorkerScratch& scratch);

    // Whether there are other workers to help at all: a run of one worker posts nothing.
    bool has_helpers() const { return workers_ > 1; }

  private:
    // With the lock held: the oldest posting that still wants a helper, or none.
    std::list<Entry>::iterator open_posting();

    const uint64_t workers_;
    const std::stop_token stop_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> postings_;  // oldest first
    uint64_t busy_;
};

// A worker as the checks of one file see it: its own scratch, and the board where the file's work
// may be shared.
struct Worker {
    WorkerScratch& scratch;
    WorkBoard& board;
};

}  // namespace kro::verify
