#include "verify/v2_check.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

#include "base/parallel/buffer_pool.hpp"
#include "base/parallel/ordered_collector.hpp"
#include "base/parallel/windowed_dispenser.hpp"
#include "verify/shared_file_work.hpp"
#include "verify/stage_names.hpp"
#include "verify/verify_error.hpp"
#include "verify/worker_scratch.hpp"

namespace kro::verify {

using format::FILE_BLOCK_SIZE;

namespace {

// Block buffers of one file's hash, at most: the hash is the slower of the two, so a few blocks
// read before it needs them keep it busy.
constexpr uint64_t HASH_BUFFERS = 8;
// Workers reading for one hash, its owner included: more would only wait for buffers.
constexpr uint64_t READERS = 4;

uint64_t block_len(uint64_t length, uint64_t block) {
    return std::min(length - block * FILE_BLOCK_SIZE, FILE_BLOCK_SIZE);
}

// Reads body block `block` of the length the metadata gave into `buffer` through `lane`; one that
// reads short means the file changed.
std::expected<void, base::IoError> read_body_block(FileLane& lane, const V2ReadPlan& plan, uint64_t block,
                                                   std::span<uint8_t> buffer) {
    auto got = lane.read(buffer, plan.start + block * FILE_BLOCK_SIZE);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got < buffer.size()) return std::unexpected(changed_while_read("v2 file"));
    return {};
}

// BLAKE2b-160 of the header bytes already read and of everything that reads from there on until
// a read returns nothing, in the worker's block buffer. Bytes other than the length the metadata
// gave mean the file changed while it was read.
std::expected<format::FileId, base::IoError> hash_v2_alone(FileLane& lane) {
    const DataFileReader& file = lane.file();
    format::V2FileIdHasher hasher;
    hasher.update(file.header_bytes());
    uint64_t offset = file.header_bytes().size();
    // What the header read brought of the body already.
    if (const auto first = lane.take_first_block(); first && first->size() > offset) {
        hasher.update(first->subspan(offset));
        file.progress().advance(first->size() - offset);
        offset = first->size();
    }
    base::PageBuffer& block = lane.scratch().block;
    if (block.size() < FILE_BLOCK_SIZE) block.resize(FILE_BLOCK_SIZE);
    while (true) {
        auto got = lane.read(block, offset);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        hasher.update(std::span(block).first(*got));
        file.progress().advance(*got);
        offset += *got;
    }
    if (offset != file.actual_len()) return std::unexpected(changed_while_read("v2 file"));
    return hasher.finalize();
}

// The body blocks of one v2 file, read by every worker on it into the buffers of a pool and
// hashed strictly in block order by whichever worker brings the block the hash waits for.
class V2Blocks final : public SharedFileWork {
  public:
    V2Blocks(const DataFileReader& file, const V2ReadPlan& plan, base::BufferPool& pool)
        : SharedFileWork(file, plan.blocks, base::UNBOUNDED_WINDOW, V2_READER),
          plan_(plan),
          pool_(pool),
          in_order_([this](uint64_t, base::PooledBuffer block) { hasher_.update(block.buf()); }) {
        hasher_.update(file.header_bytes());
    }

    // Once every worker has left and every block was hashed.
    format::FileId id() { return hasher_.finalize(); }

  private:
    // A worker holds a buffer before it claims a block, so a claimed block always has a buffer
    // and the hash can always move on.
    void take_pieces(FileLane& lane) override {
        while (true) {
            std::optional<base::PooledBuffer> buffer = pool_.take(stop_token());
            if (!buffer) return;
            const auto block = claim();
            if (!block) return;
            buffer->buf().resize(block_len(plan_.body, *block));
            std::expected<void, base::IoError> read;
            if (auto error = injected(*block)) {
                read = std::unexpected(std::move(*error));
            } else {
                read = read_body_block(lane, plan_, *block, buffer->buf());
            }
            if (!read) return fail(*block, std::move(read.error()));
            if (!buffer->buf().empty()) file().progress().advance(buffer->buf().size());
            in_order_.put(*block, std::move(*buffer));
            done();
        }
    }

    const V2ReadPlan& plan_;
    base::BufferPool& pool_;
    format::V2FileIdHasher hasher_;  // fed only by the in-order merge
    base::OrderedCollector<base::PooledBuffer> in_order_;
};

// The body read by the owner and the workers that join it, into hash buffers the owner's scratch
// keeps from file to file.
std::expected<format::FileId, base::IoError> hash_v2_shared(FileLane& lane, const V2ReadPlan& plan,
                                                            Worker worker, uint64_t helpers) {
    base::BufferPool pool(worker.scratch.lend_hash_buffers(static_cast<size_t>(plan.buffers)));
    std::expected<format::FileId, base::IoError> id;
    {
        V2Blocks blocks(lane.file(), plan, pool);
        blocks.run(lane, worker, helpers);
        auto outcome = blocks.outcome("v2 verification ended before every block was hashed");
        if (outcome) {
            id = blocks.id();
        } else {
            id = std::unexpected(std::move(outcome.error()));
        }
    }
    worker.scratch.take_back_hash_buffers(pool.release_buffers());
    return id;
}

}  // namespace

V2ReadPlan plan_v2_read(uint64_t header_len, uint64_t actual_len) {
    const uint64_t body = actual_len > header_len ? actual_len - header_len : 0;
    const uint64_t blocks = body / FILE_BLOCK_SIZE + (body % FILE_BLOCK_SIZE != 0 ? 1 : 0);
    const uint64_t readers = helpers_for(actual_len, blocks, READERS) + 1;
    return V2ReadPlan{header_len, body, blocks, readers, std::min(HASH_BUFFERS, blocks)};
}

std::expected<format::FileId, base::IoError> hash_v2_file(FileLane& lane, Worker worker) {
    const DataFileReader& file = lane.file();
    const V2ReadPlan plan = plan_v2_read(file.header_bytes().size(), file.actual_len());
    // Alone, the hash reads for itself; a file too small to share is read the same way.
    const uint64_t helpers = helpers_wanted(worker, file.actual_len(), plan.blocks, plan.readers);
    if (helpers == 0) return hash_v2_alone(lane);
    return hash_v2_shared(lane, plan, worker, helpers);
}

}  // namespace kro::verify
