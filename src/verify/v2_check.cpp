#include "verify/v2_check.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

#include "base/parallel/buffer_pool.hpp"
#include "base/parallel/ordered_collector.hpp"
#include "base/parallel/parallel_stage.hpp"
#include "base/parallel/windowed_dispenser.hpp"
#include "verify/stage_names.hpp"
#include "verify/verify_error.hpp"
#include "verify/worker_scratch.hpp"

namespace kro::verify {

using format::FILE_BLOCK_SIZE;

namespace {

// Blocks read ahead of the hash of one file, at most: the hash is the slower of the two, so a few
// blocks ahead keep it busy.
constexpr uint64_t READ_AHEAD_BLOCKS = 8;
// Workers reading for one hash, its owner included: more would only wait for buffers.
constexpr uint64_t READERS = 4;

uint64_t block_len(uint64_t length, uint64_t block) {
    return std::min(length - block * FILE_BLOCK_SIZE, FILE_BLOCK_SIZE);
}

// Reads body block `block` of the length the metadata gave into `buffer`; one that reads short
// means the file changed.
std::expected<void, base::IoError> read_body_block(const DataFileReader& file, const V2ReadPlan& plan,
                                                   uint64_t block, std::span<uint8_t> buffer) {
    auto got = file.read(buffer, plan.start + block * FILE_BLOCK_SIZE);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got < buffer.size()) return std::unexpected(changed_while_read("v2 file"));
    return {};
}

// BLAKE2b-160 of the header bytes already read and of everything that reads from there on until
// a read returns nothing, in the worker's block buffer. Bytes other than the length the metadata
// gave mean the file changed while it was read.
std::expected<format::FileId, base::IoError> hash_v2_sequential(const DataFileReader& file,
                                                                WorkerScratch& scratch) {
    base::PageBuffer& block = scratch.block;
    if (block.size() < FILE_BLOCK_SIZE) block.resize(FILE_BLOCK_SIZE);
    format::V2FileIdHasher hasher;
    hasher.update(file.header_bytes());
    uint64_t offset = file.header_bytes().size();
    while (true) {
        auto got = file.read(block, offset);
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
class V2Blocks final : public SharedWork {
  public:
    V2Blocks(const DataFileReader& file, const V2ReadPlan& plan, base::BufferPool& pool)
        : file_(file),
          plan_(plan),
          pool_(pool),
          next_(plan.blocks, base::UNBOUNDED_WINDOW),
          in_order_([this](uint64_t, base::PooledBuffer block) { hasher_.update(block.buf()); }),
          stage_(file.hooks(), V2_READER) {
        hasher_.update(file.header_bytes());
    }

    // A worker holds a buffer before it claims a block, so a claimed block always has a buffer
    // and the hash can always move on.
    void work(WorkerScratch&) override try {
        const std::stop_token& stop = stage_.stop_token();
        while (true) {
            std::optional<base::PooledBuffer> buffer = pool_.take(stop);
            if (!buffer) return;
            const auto block = next_.claim(stop);
            if (!block) return;
            buffer->buf().resize(block_len(plan_.body, *block));
            std::expected<void, base::IoError> read;
            if (auto injected = stage_.before_item(*block)) {
                read = std::unexpected(std::move(*injected));
            } else {
                read = read_body_block(file_, plan_, *block, buffer->buf());
            }
            if (!read) {
                stage_.fail(*block, std::move(read.error()));
                return;
            }
            if (!buffer->buf().empty()) file_.progress().advance(buffer->buf().size());
            in_order_.put(*block, std::move(*buffer));
        }
    } catch (...) {
        stage_.cancel();
        throw;
    }

    // Once every worker has left: the ID, or the lowest failing block's error.
    std::expected<format::FileId, base::IoError> result() {
        if (auto error = stage_.take_error()) return std::unexpected(std::move(*error));
        if (in_order_.next() != plan_.blocks) {
            return std::unexpected(base::IoError::with_message(
                base::IoErrorKind::UnexpectedEof, "v2 verification ended before every block was hashed"));
        }
        return hasher_.finalize();
    }

  private:
    const DataFileReader& file_;
    const V2ReadPlan& plan_;
    base::BufferPool& pool_;
    base::WindowedDispenser next_;
    format::V2FileIdHasher hasher_;  // fed only by the in-order merge
    base::OrderedCollector<base::PooledBuffer> in_order_;
    // The blocks' failures and cancellation: a block failed or a worker faulted, nobody claims
    // another.
    base::ParallelStage<base::IoError> stage_;
};

// The body read by the owner and the workers that join it, into read-ahead buffers the owner's
// scratch keeps from file to file.
std::expected<format::FileId, base::IoError> hash_v2_shared(const DataFileReader& file,
                                                            const V2ReadPlan& plan, Worker worker) {
    base::BufferPool pool(worker.scratch.lend_read_ahead(static_cast<size_t>(plan.buffers)));
    std::expected<format::FileId, base::IoError> id;
    {
        V2Blocks blocks(file, plan, pool);
        {
            const auto posted = worker.board.post(blocks, plan.readers - 1);
            blocks.work(worker.scratch);
        }
        id = blocks.result();
    }
    worker.scratch.take_back_read_ahead(pool.release_buffers());
    return id;
}

}  // namespace

V2ReadPlan plan_v2_read(uint64_t header_len, uint64_t actual_len) {
    const uint64_t body = actual_len > header_len ? actual_len - header_len : 0;
    const uint64_t blocks = body / FILE_BLOCK_SIZE + (body % FILE_BLOCK_SIZE != 0 ? 1 : 0);
    const uint64_t readers = std::min(helpers_for(actual_len, blocks) + 1, READERS);
    return V2ReadPlan{header_len, body, blocks, readers, std::min(READ_AHEAD_BLOCKS, blocks)};
}

std::expected<format::FileId, base::IoError> hash_v2_file(const DataFileReader& file, Worker worker) {
    const V2ReadPlan plan = plan_v2_read(file.header_bytes().size(), file.actual_len());
    // Alone, the hash reads for itself; a file too small to share is read the same way.
    if (!worker.board.has_helpers() || plan.readers < 2) return hash_v2_sequential(file, worker.scratch);
    return hash_v2_shared(file, plan, worker);
}

}  // namespace kro::verify
