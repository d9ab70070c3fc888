#include "verify/read_ahead.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "base/fs/page_cache.hpp"
#include "format/store_path.hpp"
#include "verify/stage_names.hpp"

namespace kro::verify {

namespace {

// Threads that open files ahead. Their opens wait for the device, and the bytes of the files they
// open come in without them, so a few keep the device busy; many more queue so many reads that a
// device sorting its queue by place serves the file the workers wait for last (measured: 4
// threads left the workers waiting a third as long as 32).
constexpr uint64_t THREADS = 4;
// Files opened ahead of the workers, at most, each holding one descriptor.
constexpr uint64_t WINDOW = 256;
// Files below this are read ahead whole; larger ones are read directly or block by block.
constexpr uint64_t WHOLE_FILE_MAX = 2 * 1048576;

// The files a run may hold open ahead: a quarter of what the process may open, at most WINDOW.
uint64_t window_for_descriptors() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return WINDOW;
    return std::min<uint64_t>(WINDOW, static_cast<uint64_t>(limit.rlim_cur) / 4);
}

// Whether anything is read ahead for `files` of `run`, and in how many slots.
uint64_t slots_for(const VerifyRun& run, const FileList& files) {
    if (run.options.jobs < 2 || files.size() < 2) return 0;
    if (base::memory_is_storage_at(run.options.root.empty() ? "." : run.options.root.c_str())) return 0;
    const uint64_t window = std::min<uint64_t>(window_for_descriptors(), files.size());
    return window < 2 ? 0 : window;
}

}  // namespace

FileReadAhead::FileReadAhead(const VerifyRun& run, const FileList& files)
    : run_(run),
      files_(files),
      slots_(static_cast<size_t>(slots_for(run, files))),
      next_(slots_.empty() ? 0 : files.size(), slots_.size()),
      threads_(run.hooks, READ_AHEAD) {
    for (uint64_t k = 0; k < std::min<uint64_t>(THREADS, slots_.size()); ++k) {
        if (!threads_.spawn([this] { read_ahead(); })) break;
    }
}

FileReadAhead::~FileReadAhead() {
    stop();
    threads_.join_all();
}

void FileReadAhead::finish() {
    stop();
    threads_.join_and_rethrow();
}

void FileReadAhead::stop() {
    {
        const std::lock_guard lock(mutex_);
        stop_.request_stop();
    }
    changed_.notify_all();
}

void FileReadAhead::read_ahead() {
    // The next file, within the window past the files the workers claimed.
    while (const auto claimed = next_.claim(stop_.get_token())) {
        const uint64_t index = *claimed;
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index % slots_.size()];
        // The slot's last file, a window back, was claimed; its worker may have still to take it.
        changed_.wait(lock, [&] {
            return stop_.stop_requested() || index < claimed_ || slot.state == State::Free ||
                   slot.state == State::Taken;
        });
        if (stop_.stop_requested()) return;
        // A worker that came to the file first opens it itself, and never looks for it here.
        if (index < claimed_) continue;
        slot.index = index;
        slot.state = State::Opening;
        slot.file.reset();
        lock.unlock();
        // However the open ends, the slot is ready: with nothing in it, its worker opens the file
        // itself and meets what went wrong here on its own.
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
            slot.file = open(index);
        } catch (const std::bad_alloc&) {
        }
    }
}

std::optional<OpenedFile> FileReadAhead::open(uint64_t index) const {
    std::string whole;
    const char* path = files_.c_str(index, whole);
    // A file that is not a content file is never opened.
    if (!format::parse_content_path(path)) return std::nullopt;
    OpenedFile opened{run_.opener.open(path)};
    if (!opened.file || !opened.file->is_regular()) return opened;
    const int fd = opened.file->fd.get();
    base::write_back_and_drop(fd, run_.hooks);
    opened.written_back = true;
    const auto size = static_cast<uint64_t>(opened.file->metadata.st_size);
    if (size > 0 && size < WHOLE_FILE_MAX) (void)base::fadvise(run_.hooks, fd, 0, size, POSIX_FADV_WILLNEED);
    return opened;
}

std::optional<OpenedFile> FileReadAhead::take(uint64_t index) {
    if (slots_.empty()) return std::nullopt;
    std::optional<OpenedFile> file;
    {
        std::unique_lock lock(mutex_);
        claimed_ = std::max(claimed_, index + 1);
        next_.release_through(claimed_);
        // A read-ahead thread holding a file back for its slot may leave it to this worker now.
        changed_.notify_all();
        Slot& slot = slots_[index % slots_.size()];
        changed_.wait(lock, [&] { return slot.index != index || slot.state != State::Opening; });
        if (slot.index != index || slot.state != State::Ready) return std::nullopt;
        slot.state = State::Taken;
        file = std::move(slot.file);
        slot.file.reset();
    }
    // The slot is free for the file a window ahead.
    changed_.notify_all();
    return file;
}

}  // namespace kro::verify
