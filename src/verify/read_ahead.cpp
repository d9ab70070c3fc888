#include "verify/read_ahead.hpp"

#include <fcntl.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "base/fs/page_cache.hpp"
#include "base/parallel/stoppable_wait.hpp"
#include "format/store_path.hpp"
#include "verify/data_file_reader.hpp"
#include "verify/stage_names.hpp"

namespace kro::verify {

namespace {

// Threads that read ahead. Their opens wait for the device, and the bytes of the files they ask
// for come in without them, so a few keep the device busy; many more queue so many reads that a
// device sorting its queue by place serves the file the workers wait for last (measured: 4
// threads left the workers waiting a third as long as 32).
constexpr uint64_t THREADS = 4;

// Whether anything is read ahead in `files` for `run`, and in how many slots.
uint64_t slots_for(const VerifyRun& run, const FileList& files, uint64_t window) {
    if (run.options.jobs < 2 || files.size() < 2) return 0;
    if (base::memory_is_storage_at(run.options.root.empty() ? "." : run.options.root.c_str())) return 0;
    window = std::min<uint64_t>(window, files.size());
    return window < 2 ? 0 : window;
}

}  // namespace

FileReadAhead::FileReadAhead(const VerifyRun& run, const FileList& files, uint64_t window)
    : run_(run),
      files_(files),
      slots_(static_cast<size_t>(slots_for(run, files, window))),
      next_(slots_.empty() ? 0 : files.size(), slots_.size()),
      threads_(std::min<uint64_t>(THREADS, slots_.size())),
      stage_(run.parallel, READ_AHEAD) {}

void FileReadAhead::stop() {
    stage_.cancel();
}

void FileReadAhead::read_ahead() {
    const auto seat = run_.parallel.descriptors().enter(READ_AHEAD_DESCRIPTORS);
    if (!seat) return;
    const base::RegularFileOpener opener(run_.hooks);
    const std::stop_token& stop = stage_.stop_token();
    // The next file, within the window past the files the workers claimed.
    while (const auto claimed = next_.claim(stop)) {
        const uint64_t index = *claimed;
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index % slots_.size()];
        // The slot's last file, a window back, was claimed; its worker may have still to take it.
        const bool free = base::wait_unless_stopped(changed_, lock, stop, [&] {
            return index < claimed_ || slot.state == State::Free || slot.state == State::Taken;
        });
        if (!free) return;
        // A worker that came to the file first does it all itself, and never looks for it here.
        if (index < claimed_) continue;
        slot.index = index;
        slot.state = State::Opening;
        slot.done.reset();
        lock.unlock();
        // However it ends, the slot is ready: with nothing in it, its worker does it all itself and
        // meets what went wrong here on its own.
        struct Ready {
            FileReadAhead& ahead;
            Slot& slot;
            std::unique_lock<std::mutex>& lock;
            ~Ready() {
                lock.lock();
                slot.state = State::Ready;
                ahead.changed_.notify_all();
            }
        } ready{*this, slot, lock};
        try {
            slot.done = prepare(opener, index);
        } catch (const std::bad_alloc&) {
        }
    }
}

std::optional<FileReadAhead::Done> FileReadAhead::prepare(const base::RegularFileOpener& opener,
                                                          uint64_t index) const {
    std::string whole;
    const char* path = files_.c_str(index, whole);
    // A file that is not a content file is never opened.
    if (!files_.canonical_id_of(index) && !format::parse_content_path(path)) return std::nullopt;
    auto opened = opener.open_at(run_.root_dir, path + files_.relative_from());
    if (!opened || !opened->is_regular()) return std::nullopt;
    const int fd = opened->fd.get();
    base::write_back_and_drop(fd, run_.hooks);
    const auto size = static_cast<uint64_t>(opened->metadata.st_size);
    if (size > 0 && !is_large_file(size)) (void)base::fadvise(run_.hooks, fd, 0, size, POSIX_FADV_WILLNEED);
    return Done{opened->metadata.st_dev, opened->metadata.st_ino};
}

std::optional<FileReadAhead::Done> FileReadAhead::take(uint64_t index) {
    if (slots_.empty()) return std::nullopt;
    std::optional<Done> done;
    {
        std::unique_lock lock(mutex_);
        claimed_ = std::max(claimed_, index + 1);
        next_.release_through(claimed_);
        // A thread holding a file back for its slot may leave it to this worker now.
        changed_.notify_all();
        Slot& slot = slots_[index % slots_.size()];
        const bool settled = base::wait_unless_stopped(changed_, lock, run_.parallel.stop_token(), [&] {
            return slot.index != index || slot.state != State::Opening;
        });
        if (!settled || slot.index != index || slot.state != State::Ready) return std::nullopt;
        slot.state = State::Taken;
        done = std::exchange(slot.done, std::nullopt);
    }
    // The slot is free for the file a window ahead.
    changed_.notify_all();
    return done;
}

}  // namespace kro::verify
