#pragma once
// Where the run's workers find work to help with. A file's check that can be split into pieces any
// worker may take (the blocks of a v3 file, the reads ahead of a v2 file's hash, the units of a
// corruption analysis) posts that work while it runs; a worker that has no file of its own left
// takes posted work, so that no worker idles while a large file still has pieces unclaimed.
//
// A worker counts as busy from the start of the run until it finds no file left of its own
// (`retire`): only a busy worker posts work. A retired worker helps until no busy worker is
// left and no posted work wants help. A posting ends when its owner withdraws it; the owner then
// waits for the helpers still on it, each of which ends once no piece is left to take, so that
// the work's state may go with the owner's scope. Work is offered to helpers oldest posting
// first, each posting to at most its own number of helpers.
//
// Thread-safe. Lives for one run of the scheduler, longer than every worker.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace kro::verify {

class WorkerScratch;

// Work in independent pieces that any number of workers may do at once.
class SharedWork {
  public:
    virtual ~SharedWork() = default;
    // Takes and does pieces with `scratch` until none is left to take. A fault cancels the work
    // (nobody takes another piece) before it leaves.
    virtual void work(WorkerScratch& scratch) = 0;

  protected:
    SharedWork() = default;
    SharedWork(const SharedWork&) = default;
    SharedWork& operator=(const SharedWork&) = default;
};

// How many workers may share one file of `length` bytes: one for every whole 2 MiB, at least one.
// Fewer blocks than that would leave a worker waiting for a read it cannot overlap.
uint64_t workers_for_file(uint64_t length);

// The helpers that work in `pieces` pieces on a file of `length` bytes may have besides its owner.
uint64_t helpers_for(uint64_t length, uint64_t pieces);

class WorkBoard {
    struct Entry {
        SharedWork& work;
        uint64_t room;         // helpers that may still join
        uint64_t helpers = 0;  // helpers on it now
        bool drained = false;  // a worker found no piece left: nobody joins any more
    };

  public:
    // A board for `workers` busy workers.
    explicit WorkBoard(uint64_t workers) : workers_(workers), busy_(workers) {}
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
    // and no posting wants help.
    void help_until_done(WorkerScratch& scratch);

    // Whether there are other workers to help at all: a run of one worker posts nothing.
    bool has_helpers() const { return workers_ > 1; }

  private:
    // With the lock held: the oldest posting that still wants a helper, or none.
    std::list<Entry>::iterator open_posting();

    const uint64_t workers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // work posted, a worker retired, a helper left
    std::list<Entry> postings_;
    uint64_t busy_;
};

// A worker as the checks of one file see it: its own scratch, and the board where the file's work
// may be shared.
struct Worker {
    WorkerScratch& scratch;
    WorkBoard& board;
};

}  // namespace kro::verify
