#pragma once
// One data file as every check of it reads it, and the only way they read it. A DataFileReader is
// the file: its path, the descriptor its owner opened, its identity and length, its header (the
// bytes as read, and the header they parse to), its progress and the run. A FileLane is one
// worker's way into it: the owner's descriptor, or, for a worker that helps with the file, a
// descriptor the helper opened itself in its own table of descriptors (it reads the same file: it
// checks that the path still names the file its owner opened, and declines to help otherwise).
// verify_file makes the reader and the owner's lane; the v2 check, the v3 check and the corruption
// analysis take the lane, and every worker that helps them makes its own.
//
// The reader decides once how the file is read from the storage. On a disk, the file's dirty
// pages are written back and its cached ones dropped when the reader is made, so that what is
// read is what reached the device. A large v3 file is then read directly from the device into the
// workers' own buffers (O_DIRECT: no page cache, no copy), where the file system and the machine
// allow it; everything else goes through the page cache, the pages of each block dropped once read
// and the rest when the reader goes. On a file system whose memory is its storage nothing of that
// is asked. A lane reads its blocks through a LaneBlocks, which keeps the read of its next block
// going while it checks the current one. Every read and every piece of advice goes through the
// run's hooks.
//
// The reader is shared by the workers on its file (its progress and direct-read switch are
// thread-safe); it lives inside verify_file, no longer than the owner's descriptor, and is not
// movable. A lane is owned and used by one thread.

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/errors/io_error.hpp"
#include "base/fd.hpp"
#include "base/fs/page_cache.hpp"
#include "base/fs/read_ring.hpp"
#include "base/fs/regular_file.hpp"
#include "format/header.hpp"
#include "store/progress.hpp"
#include "verify/verify_run.hpp"
#include "verify/worker_scratch.hpp"

namespace kro::verify {

// A file of at least this size is large: it is read block by block with the next block's read in
// flight, directly from the device where allowed, and never asked for whole ahead of its worker.
// Below it, the page cache's own reading ahead serves as well.
inline constexpr uint64_t LARGE_FILE_MIN = 2 * format::FILE_BLOCK_SIZE;

inline bool is_large_file(uint64_t length) {
    return length >= LARGE_FILE_MIN;
}

class FileLane;

class DataFileReader {
  public:
    // The file at `path` (as the run opens it: from its root's directory), opened as `file` (a regular file,
    // or a stand-in that reads as empty) for `run`; `scratch` tells the file system apart from the last one
    // its worker saw. `written_back`: the file's pages were written back and dropped when it was opened.
    DataFileReader(const VerifyRun& run, const char* path, const base::FileForReading& file,
                   WorkerScratch& scratch, bool written_back = false);
    DataFileReader(const DataFileReader&) = delete;
    DataFileReader& operator=(const DataFileReader&) = delete;

    // Reads the header bytes through the owner's lane: fewer than 60 only when the file is shorter
    // than that, none for a stand-in. A small file's first block is read whole with them, into the
    // lane's block buffer, where its check takes it (`FileLane::take_first_block`): one read
    // for the whole of a file of a few KiB. Counts the header bytes as progress. A header cut short of what
    // the metadata promised means the file changed while it was read (an unexpected-end-of-file error).
    std::expected<std::span<const uint8_t>, base::IoError> read_header(FileLane& owner);
    // The header the bytes parsed to; the checks compare the content with it. Called once, after
    // read_header and before any check.
    void accept_header(const format::Header& header);

    const format::Header& header() const;
    // The header bytes as read (60, once accepted).
    std::span<const uint8_t> header_bytes() const { return std::span(header_bytes_).first(header_len_); }
    // The file's length, as its metadata gave it when it was opened.
    uint64_t actual_len() const { return actual_len_; }
    store::FileProgress& progress() const { return progress_; }
    const VerifyRun& run() const { return run_; }
    const base::Hooks* hooks() const { return run_.hooks; }
    // Whether its reads go to the storage: false on a memory file system and for a stand-in.
    bool from_storage() const { return storage_.from_storage(); }

  private:
    friend class FileLane;

    // Whether lanes read the file directly from the device; false for good once one was refused.
    bool direct() const { return direct_.load(std::memory_order_acquire); }
    void refuse_direct() const { direct_.store(false, std::memory_order_release); }

    const VerifyRun& run_;
    const char* const path_;
    const int fd_;
    const dev_t device_;
    const ino_t inode_;
    const uint64_t actual_len_;
    mutable store::FileProgress progress_;
    const base::StorageReading storage_;
    mutable std::atomic<bool> direct_{false};
    std::array<uint8_t, format::HEADER_LEN> header_bytes_{};
    size_t header_len_ = 0;
    std::optional<format::Header> header_;
};

// One worker's descriptor of a data file, and its reads. Owned and used by one thread.
class FileLane {
  public:
    // The owner's lane, on the descriptor the reader was made with.
    FileLane(const DataFileReader& file, WorkerScratch& scratch);
    // A helper's lane, on a descriptor it opens itself through its scratch's opener; nothing when
    // that fails or the path names another file by now (the owner and the other helpers go on
    // without it).
    static std::optional<FileLane> join(const DataFileReader& file, WorkerScratch& scratch);
    FileLane(FileLane&&) noexcept = default;
    FileLane& operator=(FileLane&&) = delete;
    FileLane(const FileLane&) = delete;
    FileLane& operator=(const FileLane&) = delete;

    // Reads [offset, offset + buffer.size()) through the page cache; fewer bytes only where the
    // file ends. File blocks that a lane checks are read through LaneBlocks instead.
    std::expected<size_t, base::IoError> read(std::span<uint8_t> buffer, uint64_t offset);

    // The file's first block as the header read brought it, in the scratch's block buffer (fewer
    // bytes than the block only where the file ended); once, and only for a small file's owner.
    std::optional<std::span<const uint8_t>> take_first_block();

    const DataFileReader& file() const { return file_; }
    WorkerScratch& scratch() const { return scratch_; }

  private:
    friend class DataFileReader;
    friend class LaneBlocks;

    FileLane(const DataFileReader& file, WorkerScratch& scratch, base::UniqueFd own);

    // Reads file block `index` into `slot` (a whole block's room, page-aligned): the bytes read,
    // fewer than the block's length only where the file ends.
    std::expected<std::span<const uint8_t>, base::IoError> read_block(uint64_t index,
                                                                      std::span<uint8_t> slot);
    // The bytes of block `index` that a read asks for: in direct mode the block rounded up to
    // whole device blocks.
    size_t request_len(uint64_t index) const;
    // What a read of block `index` that brought `got` of `slot` leaves: any rest read
    // synchronously, pages dropped behind, a refused direct read read again through the cache.
    std::expected<std::span<const uint8_t>, base::IoError> complete_block(
        uint64_t index, std::span<uint8_t> slot, std::expected<size_t, base::IoError> got, bool direct);
    // Reads `slot` at `offset` with direct reads, as far as they go; the descriptor is in direct mode.
    std::expected<size_t, base::IoError> read_direct(std::span<uint8_t> slot, uint64_t offset) const;
    // Whether this descriptor reads directly: it follows the file, which stops direct reads for
    // every lane once one is refused.
    bool direct();
    // Puts this descriptor back to reads through the page cache, and the file's other lanes with
    // it.
    void leave_direct();

    const DataFileReader& file_;
    WorkerScratch& scratch_;
    base::UniqueFd own_;  // a helper's own descriptor; invalid for the owner
    int fd_;
    bool direct_;                  // this descriptor is in direct mode
    std::optional<size_t> first_;  // bytes of the first block the header read left in the block buffer
};

// The blocks one lane of a file reads, each read sent off before the block ahead of it is
// checked: the lane names the next block it will need, then works on the one it has. Reads of a
// large file go into the two block buffers of the lane's scratch; a small file's, with hooks that
// keep reads off the ring, or where the kernel offers no ring of asynchronous reads, a block is
// read when it is taken. A read still in flight is waited for when the lane's blocks go. Owned and
// used by the lane's thread.
class LaneBlocks {
  public:
    explicit LaneBlocks(FileLane& lane);
    LaneBlocks(const LaneBlocks&) = delete;
    LaneBlocks& operator=(const LaneBlocks&) = delete;
    ~LaneBlocks();

    // Starts reading block `index`, which the lane takes next; the block it took last stays as it
    // is until then.
    void fetch(uint64_t index);
    // Block `index`, the one fetched last: its bytes, fewer than the block's length only where the
    // file ended, or the read's error. They stay valid until the next block is taken.
    std::expected<std::span<const uint8_t>, base::IoError> take(uint64_t index);

  private:
    FileLane& lane_;
    const bool large_;  // several blocks: two buffers of their own, and reads sent ahead
    std::expected<std::array<std::span<uint8_t>, 2>, base::IoError> slots_;
    base::ReadRing* ring_;  // null: every block is read when it is taken
    size_t next_slot_ = 0;
    std::optional<uint64_t> pending_;  // the block fetched and not yet taken
    bool in_flight_ = false;           // it was sent to the ring
    bool sent_direct_ = false;         // as a direct read
};

}  // namespace kro::verify
