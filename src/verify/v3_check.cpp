#include "verify/v3_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/parallel/parallel_stage.hpp"
#include "base/parallel/windowed_dispenser.hpp"
#include "format/content.hpp"
#include "format/leaf_table.hpp"
#include "verify/stage_names.hpp"
#include "verify/verify_error.hpp"

namespace kro::verify {

using format::FILE_BLOCK_SIZE;
using format::HEADER_LEN;

namespace {

struct V3BlockCheck {
    format::MerkleHash leaf;
    bool equal;  // every compared byte of the block equals the regenerated content
};

// The bytes of block `block_index` (of `block_len` bytes) that count as progress: the header was
// counted when it was read.
uint64_t v3_block_progress_bytes(uint64_t block_index, uint64_t block_len) {
    if (block_index != 0) return block_len;
    return block_len > HEADER_LEN ? block_len - HEADER_LEN : 0;
}

// Checks block `block_index`, whose bytes as read are `bytes`: compares its content up to the
// declared length with the content regenerated into `scratch`, hashes its leaf and counts it as
// progress. A block that read short means the file changed while it was read (an
// unexpected-end-of-file error).
std::expected<V3BlockCheck, base::IoError> check_v3_block(const DataFileReader& file, uint64_t block_index,
                                                          std::span<const uint8_t> bytes,
                                                          WorkerScratch& scratch) {
    const uint64_t start = block_index * FILE_BLOCK_SIZE;
    const auto len = static_cast<size_t>(format::file_block_len(file.actual_len(), block_index));
    if (bytes.size() < len) return std::unexpected(changed_while_read("v3 file"));

    // Bytes past the declared length are never compared; they only enter the file ID.
    const format::Header& header = file.header();
    const uint64_t skip = block_index == 0 ? HEADER_LEN : 0;
    const uint64_t end = std::min(start + len, header.file_length());
    bool equal = true;
    if (start + skip < end) {
        const auto compared = static_cast<size_t>(end - start - skip);
        if (scratch.expected.size() < compared) scratch.expected.resize(compared);
        const auto expected = std::span(scratch.expected).first(compared);
        format::fill_content_block(scratch.sponge, format::FormatVersion::V3, header.seed(), block_index,
                                   expected);
        equal = std::memcmp(bytes.data() + skip, expected.data(), compared) == 0;
    }
    const uint64_t counted = v3_block_progress_bytes(block_index, len);
    if (counted > 0) file.progress().advance(counted);
    return V3BlockCheck{format::leaf_hash(block_index, bytes), equal};
}

// The blocks of one v3 file, shared by every worker on it: each claims blocks from one
// counter and stores each leaf at its block index, so the Merkle ID and the content verdict do
// not depend on how many workers took part.
class V3Blocks final : public SharedWork {
  public:
    V3Blocks(const DataFileReader& file, std::vector<format::MerkleHash> leaves)
        : file_(file),
          blocks_(leaves.size()),
          leaves_(std::move(leaves)),
          next_(blocks_, base::UNBOUNDED_WINDOW),
          stage_(file.hooks(), V3_LANE) {}

    uint64_t count() const { return blocks_; }

    // Claims blocks until none is left or one failed. It claims its next block, and starts
    // reading it, before it checks the current one; every block it claimed is checked, unless a
    // block of its own before it failed, so the lowest failing block is always checked.
    void work(WorkerScratch& scratch) override try {
        LaneBlocks blocks(file_, scratch);
        std::optional<uint64_t> current = next_.claim(stage_.stop_token());
        if (current) blocks.fetch(*current);
        while (current) {
            const uint64_t block = *current;
            std::expected<V3BlockCheck, base::IoError> checked;
            if (auto injected = stage_.before_item(block)) {
                checked = std::unexpected(std::move(*injected));
            } else if (auto bytes = blocks.take(block); !bytes) {
                checked = std::unexpected(std::move(bytes.error()));
            } else {
                current = next_.claim(stage_.stop_token());
                if (current) blocks.fetch(*current);
                checked = check_v3_block(file_, block, *bytes, scratch);
            }
            if (!checked) {
                stage_.fail(block, std::move(checked.error()));
                return;
            }
            // Each block has its own slot, and the owner reads them only once every worker left.
            leaves_[block] = checked->leaf;
            if (!checked->equal) content_ok_.store(false, std::memory_order_relaxed);
            finished_.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        stage_.cancel();
        throw;
    }

    // Once every worker has left: the file's ID and verdict, or the lowest failing block's error.
    std::expected<V3FileCheck, base::IoError> result() {
        if (auto error = stage_.take_error()) return std::unexpected(std::move(*error));
        if (finished_.load(std::memory_order_relaxed) != blocks_) {
            return std::unexpected(base::IoError::with_message(
                base::IoErrorKind::UnexpectedEof, "v3 verification ended before every block was hashed"));
        }
        return V3FileCheck{format::merkle_file_id(std::move(leaves_), file_.actual_len()),
                           content_ok_.load(std::memory_order_relaxed)};
    }

  private:
    const DataFileReader& file_;
    const uint64_t blocks_;
    std::vector<format::MerkleHash> leaves_;
    base::WindowedDispenser next_;
    // The blocks' failures and cancellation: a block failed or a worker faulted, nobody claims
    // another.
    base::ParallelStage<base::IoError> stage_;
    std::atomic<bool> content_ok_{true};
    std::atomic<uint64_t> finished_{0};
};

}  // namespace

std::expected<V3FileCheck, base::IoError> verify_v3_file(const DataFileReader& file, Worker worker) {
    if (file.actual_len() < format::HEADER_LEN) {
        return std::unexpected(base::IoError::with_message(base::IoErrorKind::UnexpectedEof,
                                                           "a v3 file is shorter than its header"));
    }
    // One leaf per MiB of the real file; a sparse file can claim more than memory holds.
    auto leaves = format::allocate_leaf_table(format::v3_leaf_count(file.actual_len()));
    if (!leaves) return std::unexpected(std::move(leaves.error()));
    V3Blocks blocks(file, std::move(*leaves));
    {
        const auto posted = worker.board.post(blocks, helpers_for(file.actual_len(), blocks.count()));
        blocks.work(worker.scratch);
    }
    return blocks.result();
}

}  // namespace kro::verify
