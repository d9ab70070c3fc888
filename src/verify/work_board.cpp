/*
 * Carries out the board's protocol under one mutex. post appends an entry and wakes the helpers,
 * and help_until_done puts retired workers on the oldest open entry. A Posting's destructor closes
 * its entry and waits for its helpers before erasing it.
 */
#include "verify/work_board.hpp"

#include <algorithm>

#include "base/parallel/stoppable_wait.hpp"

namespace kro::verify {

WorkBoard::WorkBoard(uint64_t workers, const std::stop_token& stop)
    : workers_(workers), stop_(stop), busy_(workers) {}

WorkBoard::Posting::~Posting() {
    if (board_ == nullptr) return;
    std::unique_lock lock(board_->mutex_);
    // With room at zero no new helper joins, so the wait below covers only those already on the
    // entry.
    entry_->room = 0;
    // The join of its helpers: each leaves once no piece is left to take, or the run stopped.
    board_->changed_.wait(lock, [&] { return entry_->helpers == 0; });
    board_->postings_.erase(entry_);
}

WorkBoard::Posting WorkBoard::post(SharedWork& work, uint64_t helpers) {
    // The returned Posting holds a null board, so its destructor does nothing.
    if (helpers == 0 || workers_ < 2) return Posting(nullptr, {});
    std::list<Entry>::iterator entry;
    {
        const std::lock_guard lock(mutex_);
        entry = postings_.insert(postings_.end(), Entry{work, helpers});
    }
    changed_.notify_all();
    return Posting(this, entry);
}

void WorkBoard::retire(uint64_t count) {
    bool last = false;
    {
        const std::lock_guard lock(mutex_);
        // The clamp keeps busy_ from wrapping when more workers retire than are still counted
        // busy.
        busy_ -= std::min(count, busy_);
        last = busy_ == 0;
    }
    if (last) changed_.notify_all();
}

std::list<WorkBoard::Entry>::iterator WorkBoard::open_posting() {
    return std::find_if(postings_.begin(), postings_.end(),
                        [](const Entry& entry) { return !entry.drained && entry.helpers < entry.room; });
}

void WorkBoard::help_until_done(WorkerScratch& scratch) {
    std::unique_lock lock(mutex_);
    while (true) {
        const auto ready = [&] { return busy_ == 0 || open_posting() != postings_.end(); };
        if (!base::wait_unless_stopped(changed_, lock, stop_, ready)) return;
        const auto entry = open_posting();
        if (entry == postings_.end()) return;  // nobody busy, nothing open
        ++entry->helpers;
        lock.unlock();
        // Whatever way the work ends, this helper leaves it, so that its owner's wait ends.
        struct Leave {
            WorkBoard& board;
            std::unique_lock<std::mutex>& lock;
            std::list<Entry>::iterator entry;
            // Runs whether the work returns or throws. It takes back the lock that the loop
            // expects to hold, and marks the entry drained so that no helper joins it again.
            ~Leave() {
                lock.lock();
                entry->drained = true;
                --entry->helpers;
                board.changed_.notify_all();
            }
        } leave{*this, lock, entry};
        entry->work.work(scratch);
    }
}

}  // namespace kro::verify
