#include "verify/v3_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/parallel/windowed_dispenser.hpp"
#include "format/content.hpp"
#include "format/leaf_table.hpp"
#include "verify/shared_file_work.hpp"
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

// The blocks of one v3 file, shared by every worker on it: each claims blocks from one counter
// and stores each leaf at its block index, so the Merkle ID and the content verdict do not depend
// on how many workers took part.
class V3Blocks final : public SharedFileWork {
  public:
    V3Blocks(const DataFileReader& file, std::vector<format::MerkleHash>& leaves)
        : SharedFileWork(file, leaves.size(), base::UNBOUNDED_WINDOW, V3_LANE), leaves_(leaves) {}

    bool content_ok() const { return content_ok_.load(std::memory_order_relaxed); }

  private:
    // A lane claims its next block, and starts reading it, before it checks the current one;
    // every block it claimed is checked, unless a block of its own before it failed, so the
    // lowest failing block is always checked.
    void take_pieces(FileLane& lane) override {
        LaneBlocks blocks(lane);
        std::optional<uint64_t> current = claim();
        if (current) blocks.fetch(*current);
        while (current) {
            const uint64_t block = *current;
            std::expected<V3BlockCheck, base::IoError> checked;
            if (auto error = injected(block)) {
                checked = std::unexpected(std::move(*error));
            } else if (auto bytes = blocks.take(block); !bytes) {
                checked = std::unexpected(std::move(bytes.error()));
            } else {
                current = claim();
                if (current) blocks.fetch(*current);
                checked = check_v3_block(file(), block, *bytes, lane.scratch());
            }
            if (!checked) return fail(block, std::move(checked.error()));
            // Each block has its own slot, and the owner reads them only once every worker left.
            leaves_[block] = checked->leaf;
            if (!checked->equal) content_ok_.store(false, std::memory_order_relaxed);
            done();
        }
    }

    std::vector<format::MerkleHash>& leaves_;
    std::atomic<bool> content_ok_{true};
};

// The blocks of a file checked by its owner alone, in order.
std::expected<bool, base::IoError> check_v3_alone(FileLane& lane, std::vector<format::MerkleHash>& leaves) {
    LaneBlocks blocks(lane);
    bool content_ok = true;
    if (!leaves.empty()) blocks.fetch(0);
    for (uint64_t block = 0; block < leaves.size(); ++block) {
        if (auto error = base::before_item(lane.file().hooks(), V3_LANE, block))
            return std::unexpected(std::move(*error));
        auto bytes = blocks.take(block);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (block + 1 < leaves.size()) blocks.fetch(block + 1);
        auto checked = check_v3_block(lane.file(), block, *bytes, lane.scratch());
        if (!checked) return std::unexpected(std::move(checked.error()));
        leaves[block] = checked->leaf;
        content_ok = content_ok && checked->equal;
    }
    return content_ok;
}

}  // namespace

std::expected<V3FileCheck, base::IoError> verify_v3_file(FileLane& lane, Worker worker) {
    const DataFileReader& file = lane.file();
    if (file.actual_len() < format::HEADER_LEN) {
        return std::unexpected(base::IoError::with_message(base::IoErrorKind::UnexpectedEof,
                                                           "a v3 file is shorter than its header"));
    }
    // One leaf per MiB of the real file; a sparse file can claim more than memory holds.
    auto leaves = format::allocate_leaf_table(format::v3_leaf_count(file.actual_len()));
    if (!leaves) return std::unexpected(std::move(leaves.error()));
    bool content_ok = true;
    if (const uint64_t helpers = helpers_wanted(worker, file.actual_len(), leaves->size()); helpers > 0) {
        V3Blocks blocks(file, *leaves);
        blocks.run(lane, worker, helpers);
        if (auto outcome = blocks.outcome("v3 verification ended before every block was hashed"); !outcome)
            return std::unexpected(std::move(outcome.error()));
        content_ok = blocks.content_ok();
    } else {
        auto checked = check_v3_alone(lane, *leaves);
        if (!checked) return std::unexpected(std::move(checked.error()));
        content_ok = *checked;
    }
    return V3FileCheck{format::merkle_file_id(std::move(*leaves), file.actual_len()), content_ok};
}

}  // namespace kro::verify
