#pragma once
// Small files read ahead of the workers on a device. On a disk a small file costs the workers a
// wait for every read they make: its inode when it is opened, its bytes when they are read; with
// one synchronous read per worker, the device serves far fewer reads at once than it could. So a
// few threads of their own run ahead of the workers in file order: each opens the next file as
// verify_file would open it, writes back its dirty pages and drops its cached ones (what is then
// read is what reached the device), asks the kernel to read a small file's bytes from the device
// at once, without waiting for them, and closes it again: every thread of the run opens files in
// a table of descriptors of its own, so none is handed over. The worker that claims the file
// opens it itself, and where it is the very file the read-ahead did this to, reads what has
// arrived meanwhile without dropping it. Large files are only written back and dropped: they are
// read directly from the device, or block by block with a read of their own in flight.
//
// At most `window` files past the last one a worker claimed are read ahead, which bounds the page
// cache it fills. A worker that comes to its file before the read-ahead does it all itself, and
// the read-ahead moves past it. Nothing is read ahead on a memory file system or for a single
// worker, which opens no file after a failing one. The threads are a stage of the run: they end
// when the workers beside them are done, or when the run stops. Thread-safe.

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fs/regular_file.hpp"
#include "base/parallel/parallel_stage.hpp"
#include "base/parallel/windowed_dispenser.hpp"
#include "verify/file_list.hpp"
#include "verify/verify_run.hpp"

namespace kro::verify {

class FileReadAhead {
  public:
    // Files read ahead of the workers at most.
    static constexpr uint64_t WINDOW = 256;

    // What the read-ahead did to a file before its worker came to it: written back, its cached
    // pages dropped and, for a small file, its bytes asked for; and which file that was.
    struct Done {
        dev_t device;
        ino_t inode;

        // Whether it was the file of `metadata`.
        bool is(const struct stat& metadata) const {
            return metadata.st_dev == device && metadata.st_ino == inode;
        }
    };

    // Reads ahead in `files` for `run`, at most `window` files past the claimed ones.
    FileReadAhead(const VerifyRun& run, const FileList& files, uint64_t window = WINDOW);
    FileReadAhead(const FileReadAhead&) = delete;
    FileReadAhead& operator=(const FileReadAhead&) = delete;

    // Runs `workers` on the calling thread with the reading ahead going on beside it, and returns
    // once `workers` has returned and every thread of the read-ahead has ended; a fault of either
    // is raised again then.
    template <typename Workers>
    void run_beside(Workers workers) {
        stage_.run(
            threads_, [this](size_t) { read_ahead(); },
            [&](size_t) {
                workers();
                stop();
            });
    }

    // For the worker that claimed file `index`, which asks for every file it claims: what the
    // read-ahead did to it, waiting while that is under way; nothing when the read-ahead had not
    // come to it (the worker does it all itself).
    std::optional<Done> take(uint64_t index);

  private:
    enum class State : uint8_t { Free, Opening, Ready, Taken };
    struct Slot {
        uint64_t index = UINT64_MAX;
        State state = State::Free;
        std::optional<Done> done;
    };

    // The body of one thread of the read-ahead.
    void read_ahead();
    // Does to file `index` what the read-ahead does, opening it with `opener`; nothing for a file
    // it would not open, or could not.
    std::optional<Done> prepare(const base::RegularFileOpener& opener, uint64_t index) const;
    // The workers are done: the threads end.
    void stop();

    const VerifyRun& run_;
    const FileList& files_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a slot changed, or the read-ahead stopped
    std::vector<Slot> slots_;          // file i in slot i % size
    base::WindowedDispenser next_;     // the files to read ahead, a window past the claimed ones
    uint64_t claimed_ = 0;             // every file below was claimed by a worker
    const uint64_t threads_;
    // Last: its threads end before the slots go.
    base::ParallelStage<base::IoError> stage_;
};

}  // namespace kro::verify
