#include "verify/data_file_reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errors/panic.hpp"
#include "base/fs/file_io.hpp"
#include "format/file_id.hpp"
#include "verify/verify_error.hpp"

namespace kro::verify {
namespace {

using format::FILE_BLOCK_SIZE;

// Direct reads move whole device blocks at aligned offsets; 4 KiB is a multiple of every
// common device's.
constexpr uint64_t DIRECT_ALIGNMENT = 4096;

uint64_t round_up(uint64_t n, uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

// Switches `fd` to direct reads; false where the file system refuses them.
bool enter_direct(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
}

void leave_direct_mode(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

}  // namespace

DataFileReader::DataFileReader(const VerifyRun& run, const char* path, const base::FileForReading& file,
                               WorkerScratch& scratch, bool written_back)
    : run_(run),
      path_(path),
      fd_(file.fd.get()),
      device_(file.metadata.st_dev),
      inode_(file.metadata.st_ino),
      actual_len_(static_cast<uint64_t>(file.metadata.st_size)),
      progress_(run.tracker, actual_len_),
      storage_(fd_, !file.is_regular() || scratch.storage_check.memory_is_storage(fd_, file.metadata.st_dev),
               run.hooks, written_back) {
    if (storage_.from_storage() && run.direct_reads && is_large_file(actual_len_) && enter_direct(fd_))
        direct_.store(true, std::memory_order_release);
}

std::expected<std::span<const uint8_t>, base::IoError> DataFileReader::read_header(FileLane& owner) {
    if (fd_ < 0) return header_bytes();
    std::expected<size_t, base::IoError> got;
    if (owner.direct()) {
        // One device block, aligned, from the start of the file.
        base::PageBuffer& aligned = owner.scratch().expected;
        if (aligned.size() < DIRECT_ALIGNMENT) aligned.resize(DIRECT_ALIGNMENT);
        got = owner.read_direct(aligned.span().first(DIRECT_ALIGNMENT), 0);
        if (!got && got.error().code() == EINVAL) owner.leave_direct();
        if (got)
            std::memcpy(header_bytes_.data(), aligned.data(), std::min<size_t>(*got, format::HEADER_LEN));
        if (got) got = std::min<size_t>(*got, format::HEADER_LEN);
    }
    if (!owner.direct() && !is_large_file(actual_len_)) {
        base::PageBuffer& block = owner.scratch().block;
        block.resize(static_cast<size_t>(format::file_block_len(actual_len_, 0)));
        got = base::read_at_full(fd_, block, 0, run_.hooks);
        if (got) {
            owner.first_ = *got;
            got = std::min<size_t>(*got, format::HEADER_LEN);
            std::memcpy(header_bytes_.data(), block.data(), *got);
        } else {
            // What failed may lie past the header: the header is read on its own, as it would be
            // without the rest, and the check meets the rest's failure where it reads it.
            got = base::read_at_full(fd_, header_bytes_, 0, run_.hooks);
        }
    } else if (!owner.direct()) {
        got = base::read_at_full(fd_, header_bytes_, 0, run_.hooks);
    }
    if (!got) return std::unexpected(std::move(got.error()));
    header_len_ = *got;
    if (header_len_ < std::min<uint64_t>(format::HEADER_LEN, actual_len_))
        return std::unexpected(changed_while_read("file"));
    if (header_len_ > 0) progress_.advance(header_len_);
    return header_bytes();
}

void DataFileReader::accept_header(const format::Header& header) {
    header_ = header;
    // The v2 hash is bound by its one hashing thread, and its reads start just past the header.
    if (header.version() != format::FormatVersion::V3) refuse_direct();
}

const format::Header& DataFileReader::header() const {
    if (!header_) base::panic("a data file's header is read before its content");
    return *header_;
}

FileLane::FileLane(const DataFileReader& file, WorkerScratch& scratch)
    : file_(file), scratch_(scratch), fd_(file.fd_), direct_(file.direct()) {}

FileLane::FileLane(const DataFileReader& file, WorkerScratch& scratch, base::UniqueFd own)
    : file_(file), scratch_(scratch), own_(std::move(own)), fd_(own_.get()), direct_(false) {
    // It reads as the owner does, but a descriptor of its own may be refused what the owner's was
    // granted: it then reads through the cache.
    if (file.direct()) direct_ = enter_direct(fd_);
}

std::optional<FileLane> FileLane::join(const DataFileReader& file, WorkerScratch& scratch) {
    if (file.fd_ < 0) return std::nullopt;
    auto opened = scratch.opener.open_at(file.run_.root_dir, file.path_);
    if (!opened || !opened->is_regular() || opened->metadata.st_dev != file.device_ ||
        opened->metadata.st_ino != file.inode_) {
        return std::nullopt;
    }
    return FileLane(file, scratch, std::move(opened->fd));
}

bool FileLane::direct() {
    if (direct_ && !file_.direct()) {
        leave_direct_mode(fd_);
        direct_ = false;
    }
    return direct_;
}

void FileLane::leave_direct() {
    file_.refuse_direct();
    (void)direct();
}

std::expected<size_t, base::IoError> FileLane::read(std::span<uint8_t> buffer, uint64_t offset) {
    if (direct()) leave_direct();
    if (!file_.from_storage()) return base::read_at_full(fd_, buffer, offset, file_.hooks());
    return base::read_at_full_uncached(fd_, buffer, offset, file_.hooks());
}

std::optional<std::span<const uint8_t>> FileLane::take_first_block() {
    const std::optional<size_t> first = std::exchange(first_, std::nullopt);
    if (!first) return std::nullopt;
    return std::span<const uint8_t>(scratch_.block.span().first(*first));
}

size_t FileLane::request_len(uint64_t index) const {
    const uint64_t len = format::file_block_len(file_.actual_len(), index);
    return static_cast<size_t>(direct_ ? round_up(len, DIRECT_ALIGNMENT) : len);
}

std::expected<std::span<const uint8_t>, base::IoError> FileLane::read_block(uint64_t index,
                                                                            std::span<uint8_t> slot) {
    const bool was_direct = direct();
    const auto want = slot.first(request_len(index));
    const uint64_t offset = index * FILE_BLOCK_SIZE;
    auto got = was_direct ? read_direct(want, offset) : base::read_at_full(fd_, want, offset, file_.hooks());
    return complete_block(index, slot, std::move(got), was_direct);
}

std::expected<std::span<const uint8_t>, base::IoError> FileLane::complete_block(
    uint64_t index, std::span<uint8_t> slot, std::expected<size_t, base::IoError> got, bool direct) {
    const uint64_t offset = index * FILE_BLOCK_SIZE;
    const auto len = static_cast<size_t>(format::file_block_len(file_.actual_len(), index));
    if (!got && direct && got.error().code() == EINVAL) {
        // A file system that takes no direct reads after all: through the cache from now on.
        leave_direct();
        return read_block(index, slot);
    }
    if (!got) return std::unexpected(std::move(got.error()));
    size_t have = *got;
    // A read sent to the ring may stop short where a synchronous one would have gone on.
    if (have < len && have > 0) {
        auto rest =
            direct ? (have % DIRECT_ALIGNMENT == 0
                          ? read_direct(slot.subspan(have, request_len(index) - have), offset + have)
                          : std::expected<size_t, base::IoError>(0))
                   : base::read_at_full(fd_, slot.subspan(have, len - have), offset + have, file_.hooks());
        if (!rest) return std::unexpected(std::move(rest.error()));
        have += *rest;
    }
    if (!direct && file_.from_storage()) base::drop_behind(fd_, offset, have, file_.hooks());
    return std::span<const uint8_t>(slot.first(std::min(have, len)));
}

std::expected<size_t, base::IoError> FileLane::read_direct(std::span<uint8_t> slot, uint64_t offset) const {
    size_t done = 0;
    // A direct read stops short at the end of the file; it goes on only from an aligned offset,
    // where a direct read may start.
    while (done < slot.size()) {
        const ssize_t n =
            base::pread(file_.hooks(), fd_, slot.data() + done, slot.size() - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::IoError::last_os_error());
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        if (done % DIRECT_ALIGNMENT != 0) break;
    }
    return done;
}

LaneBlocks::LaneBlocks(FileLane& lane)
    : lane_(lane),
      large_(is_large_file(lane.file().actual_len())),
      // A small file is read a block at a time into the worker's block buffer, as large as its
      // block: a worker that only ever sees small files keeps no more memory than that.
      slots_(large_ ? lane.scratch().lane_buffers() : std::array<std::span<uint8_t>, 2>{}),
      // Nothing to overlap where memory is the storage; hooks answer every read themselves unless
      // they ask for the ring.
      ring_(large_ && lane.file().from_storage() && base::reads_through_ring(lane.file().hooks())
                ? lane.scratch().read_ring()
                : nullptr) {}

LaneBlocks::~LaneBlocks() {
    if (in_flight_) (void)ring_->collect();
}

void LaneBlocks::fetch(uint64_t index) {
    if (pending_) base::panic("a lane fetches its next block once it has taken the one before");
    pending_ = index;
    in_flight_ = false;
    if (!slots_ || ring_ == nullptr) return;
    const std::span<uint8_t> slot = (*slots_)[next_slot_];
    sent_direct_ = lane_.direct();
    in_flight_ =
        ring_->send(lane_.fd_, slot.first(lane_.request_len(index)), index * format::FILE_BLOCK_SIZE, index);
}

std::expected<std::span<const uint8_t>, base::IoError> LaneBlocks::take(uint64_t index) {
    if (pending_ != index) base::panic("a lane takes the block it fetched last");
    pending_.reset();
    WorkerScratch& scratch = lane_.scratch();
    if (!large_) {
        // The first block may have come with the header.
        if (auto first = index == 0 ? lane_.take_first_block() : std::nullopt)
            return lane_.complete_block(0, scratch.block, first->size(), false);
        scratch.block.resize(lane_.request_len(index));
        return lane_.read_block(index, scratch.block);
    }
    if (!slots_) return std::unexpected(slots_.error());
    const std::span<uint8_t> slot = (*slots_)[next_slot_];
    next_slot_ ^= 1;
    if (!in_flight_) return lane_.read_block(index, slot);
    in_flight_ = false;
    auto completion = ring_->collect();
    auto read = base::ring_read(lane_.file().hooks(), lane_.fd_, index * format::FILE_BLOCK_SIZE,
                                std::move(completion.read));
    return lane_.complete_block(index, slot, std::move(read), sent_direct_);
}

}  // namespace kro::verify
