#pragma once
// Small files read ahead of the workers on a device. On a disk a small file costs the workers a
// wait for every read they make: its inode when it is opened, its bytes when they are read; with
// one synchronous read per worker, the device serves far fewer reads at once than it could. So a
// few threads of their own run ahead of the workers in file order: each opens the next file as
// verify_file would open it, writes back its dirty pages and drops its cached ones (what is then
// read is what reached the device), and asks the kernel to read a small file's bytes from the
// device at once, without waiting for them. The worker that claims the file takes it as it is
// and reads what has arrived meanwhile. Large files are only opened: they are read directly from
// the device, or block by block with a read of their own in flight.
//
// At most `window` files past the last one a worker claimed are opened ahead, which bounds the
// descriptors and the page cache it holds. A worker that finds its file not yet opened ahead opens
// it itself, and the read-ahead moves past it. Nothing is read ahead on a memory file system or
// for a single worker, which opens no file after a failing one. Thread-safe; the threads end when
// it goes.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/fs/regular_file.hpp"
#include "base/parallel/thread_scope.hpp"
#include "base/parallel/windowed_dispenser.hpp"
#include "verify/file_list.hpp"
#include "verify/verify_run.hpp"

namespace kro::verify {

// A data file opened before its worker came to it.
struct OpenedFile {
    std::expected<base::FileForReading, base::OpenFailure> file;
    bool written_back = false;  // its dirty pages were written back and its cached pages dropped
};

class FileReadAhead {
  public:
    // Starts reading ahead in `files` for `run`, with the run's hooks naming the threads.
    FileReadAhead(const VerifyRun& run, const FileList& files);
    FileReadAhead(const FileReadAhead&) = delete;
    FileReadAhead& operator=(const FileReadAhead&) = delete;
    ~FileReadAhead();

    // For the worker that claimed file `index`, which asks for every file it claims: the file as
    // it was opened ahead, waiting while that is under way; nothing when the read-ahead had not
    // come to it (the worker opens it).
    std::optional<OpenedFile> take(uint64_t index);

    // Ends the reading ahead, waits for its threads and raises a fault of one of them again.
    void finish();

  private:
    void stop();

    enum class State : uint8_t { Free, Opening, Ready, Taken };
    struct Slot {
        uint64_t index = UINT64_MAX;
        State state = State::Free;
        std::optional<OpenedFile> file;
    };

    void read_ahead();
    // File `index` opened as verify_file would open it; nothing for a file it would not open.
    std::optional<OpenedFile> open(uint64_t index) const;

    const VerifyRun& run_;
    const FileList& files_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a slot changed, or the read-ahead stopped
    std::vector<Slot> slots_;          // file i in slot i % size
    base::WindowedDispenser next_;     // the files to open ahead, a window past the claimed ones
    uint64_t claimed_ = 0;             // every file below was claimed by a worker
    std::stop_source stop_;
    // Last: it joins the threads before the slots go.
    base::ThreadScope threads_;
};

}  // namespace kro::verify
