#include "verify/work_board.hpp"

#include <algorithm>

namespace kro::verify {

namespace {

// One worker for every whole 2 MiB of a file.
constexpr unsigned FILE_SPAN_SHIFT = 21;

}  // namespace

uint64_t workers_for_file(uint64_t length) {
    return std::max<uint64_t>(length >> FILE_SPAN_SHIFT, 1);
}

uint64_t helpers_for(uint64_t length, uint64_t pieces) {
    return std::min(workers_for_file(length), std::max<uint64_t>(pieces, 1)) - 1;
}

WorkBoard::Posting::~Posting() {
    if (board_ == nullptr) return;
    std::unique_lock lock(board_->mutex_);
    entry_->room = 0;
    board_->changed_.wait(lock, [&] { return entry_->helpers == 0; });
    board_->postings_.erase(entry_);
}

WorkBoard::Posting WorkBoard::post(SharedWork& work, uint64_t helpers) {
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
        const auto entry = open_posting();
        if (entry == postings_.end()) {
            if (busy_ == 0) return;
            changed_.wait(lock);
            continue;
        }
        ++entry->helpers;
        lock.unlock();
        // Whatever way the work ends, this helper leaves it, so that its owner's wait ends.
        struct Leave {
            WorkBoard& board;
            std::unique_lock<std::mutex>& lock;
            std::list<Entry>::iterator entry;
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
