// How a data file's reader reads a large file's blocks from the storage: a read that the ring
// of asynchronous reads brings back short is read to the block's end, a read that a lane left in
// flight is not taken by the next file of its worker, and the pages of every block read through
// the page cache are dropped once it is read.

#include "verify/data_file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/read_ring.hpp"
#include "data_file_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "verify_fixture.hpp"

namespace kro::verify {
namespace {

using format::FormatVersion;
using format::Header;
using namespace kro::verify_testing;

constexpr uint64_t MiB = 1048576;

using Blocks = std::vector<std::vector<uint8_t>>;

// The file's bytes cut into blocks.
Blocks blocks_of(const std::vector<uint8_t>& bytes) {
    Blocks blocks;
    for (size_t at = 0; at < bytes.size(); at += MiB)
        blocks.emplace_back(bytes.begin() + at, bytes.begin() + std::min<size_t>(at + MiB, bytes.size()));
    return blocks;
}

// Every block of `file` read in order through one lane, the read of each next block sent off
// before the one at hand is looked at, as a lane checks them: the blocks as they came back, up to
// the first that came back short or failed.
Blocks lane_read(CheckedFile& checked) {
    const DataFileReader& file = checked.reader();
    const uint64_t count = format::v3_leaf_count(file.actual_len());
    Blocks blocks;
    LaneBlocks lane(checked.lane());
    lane.fetch(0);
    for (uint64_t b = 0; b < count; ++b) {
        const auto bytes = lane.take(b);
        if (!bytes) {
            ADD_FAILURE() << "block " << b << ": " << bytes.error().message();
            break;
        }
        blocks.emplace_back(bytes->begin(), bytes->end());
        if (bytes->size() < format::file_block_len(file.actual_len(), b)) break;
        if (b + 1 < count) lane.fetch(b + 1);
    }
    return blocks;
}

// Why large files in `dir` are read without the ring, if they are.
std::optional<std::string> no_ring_in(const std::filesystem::path& dir) {
    if (is_memory_file_system(dir)) return "files on a memory file system are read without the ring";
    if (!base::ReadRing::make(1)) return "this kernel offers no ring of asynchronous reads";
    return std::nullopt;
}

// A file system that refuses direct reads from the header on, where `refuse_direct`: every block
// is then read through the page cache.
struct DirectReadsRefused : base::Hooks {
    explicit DirectReadsRefused(bool refuse_direct) : refuse_direct(refuse_direct) {}
    ssize_t pread(int fd, void* buf, size_t count, uint64_t offset) const override {
        if (refuse_direct && (::fcntl(fd, F_GETFL) & O_DIRECT) != 0) {
            errno = EINVAL;
            return -1;
        }
        return ::pread(fd, buf, count, static_cast<off_t>(offset));
    }
    bool refuse_direct;
};

class VerifyDataFileReaderTest : public ::testing::Test {
  protected:
    // A sound file with `header`, written to a fresh path.
    std::filesystem::path write(const Header& header) {
        const auto path = dir_ / ("file" + std::to_string(count_++));
        write_file(path, file_bytes(header));
        return path;
    }

    kro::testing::ScratchDir dir_;
    int count_ = 0;
};

TEST_F(VerifyDataFileReaderTest, ARingReadThatComesBackShortIsReadToTheBlocksEnd) {
    // The ring hands back half a block, or a little more: read on from a whole number of device
    // blocks, or through the cache from anywhere, the rest of the block comes too; a direct read
    // that stopped between device blocks stopped where the file ends, and the block comes back
    // short (the file changed).
    struct HalfBlocks : DirectReadsRefused {
        HalfBlocks(bool refuse_direct, size_t past_half)
            : DirectReadsRefused(refuse_direct), past_half(past_half) {}
        bool reads_through_ring() const override { return true; }
        std::expected<size_t, base::IoError> ring_read(
            int, uint64_t, std::expected<size_t, base::IoError> read) const override {
            ++completions;
            if (!read || *read < MiB) return read;
            return *read / 2 + past_half;
        }
        size_t past_half;
        mutable std::atomic<int> completions{0};
    };
    struct Case {
        const char* name;
        bool cached;
        size_t past_half;
        size_t first_block_len;  // MiB where the whole block comes back
    };
    const std::vector<Case> cases = {
        {"cached, half", true, 0, MiB},
        {"cached, past half", true, 100, MiB},
        {"direct, half", false, 0, MiB},
        {"direct, past half", false, 100, MiB / 2 + 100},
    };
    if (const auto why = no_ring_in(dir_.path())) GTEST_SKIP() << "skipped: " << *why;
    const Header header = make_header(FormatVersion::V3, 4 * MiB, {}, 3);
    const auto path = write(header);
    const Blocks stored = blocks_of(read_file(path));
    for (const Case& c : cases) {
        if (const auto why = no_direct_reads_in(dir_.path()); why && !c.cached)
            GTEST_SKIP() << "skipped " << c.name << ": " << *why;
        const HalfBlocks hooks(c.cached, c.past_half);
        CheckedFile file(path, header, {.hooks = &hooks});
        const Blocks read = lane_read(file);
        EXPECT_GT(hooks.completions.load(), 0) << c.name << ": no read went through the ring";
        if (c.first_block_len == MiB) {
            EXPECT_TRUE(read == stored) << c.name;
        } else {
            ASSERT_EQ(read.size(), 1u) << c.name;
            EXPECT_TRUE(std::ranges::equal(read[0], std::span(stored[0]).first(c.first_block_len))) << c.name;
        }
    }
}

TEST_F(VerifyDataFileReaderTest, AReadLeftInFlightIsNotTakenByTheNextFile) {
    if (const auto why = no_ring_in(dir_.path())) GTEST_SKIP() << "skipped: " << *why;
    // A file that shrank to 3 MiB and 5 bytes after its metadata promised 5 MiB: its lane stops at
    // the block that came back short, the read of the block after it still in flight.
    const Header shrunk_header = make_header(FormatVersion::V3, 5 * MiB, {}, 1);
    const auto shrunk_path = write(shrunk_header);
    truncate_file(shrunk_path, 3 * MiB + 5);
    const Header header = make_header(FormatVersion::V3, 4 * MiB + 7, {}, 2);
    const auto path = write(header);
    WorkerScratch scratch;
    {
        CheckedFile shrunk(shrunk_path, shrunk_header, {.length = 5 * MiB, .scratch = &scratch});
        LaneBlocks lane(shrunk.lane());
        lane.fetch(3);
        const auto short_block = lane.take(3);
        ASSERT_TRUE(short_block.has_value()) << short_block.error().message();
        EXPECT_EQ(short_block->size(), 5u);
        lane.fetch(4);
    }
    // The same worker's next large file reads its own blocks, every one of them.
    CheckedFile next(path, header, {.scratch = &scratch});
    EXPECT_TRUE(lane_read(next) == blocks_of(read_file(path)));
}

TEST_F(VerifyDataFileReaderTest, BlocksReadThroughTheCacheAreDroppedOnceRead) {
    // Every whole block read through the page cache is dropped behind the read; the short last
    // block goes with the rest of the file when the reader goes.
    struct CountedAdvice : DirectReadsRefused {
        explicit CountedAdvice(bool ring) : DirectReadsRefused(true), ring(ring) {}
        bool reads_through_ring() const override { return ring; }
        int fadvise(int fd, uint64_t offset, uint64_t length, int advice) const override {
            if (advice == POSIX_FADV_DONTNEED && length > 0) {
                const std::lock_guard lock(mutex);
                dropped.emplace_back(offset, length);
            }
            return base::Hooks::fadvise(fd, offset, length, advice);
        }
        bool ring;
        mutable std::mutex mutex;
        mutable std::vector<std::pair<uint64_t, uint64_t>> dropped;
    };
    if (is_memory_file_system(dir_.path()))
        GTEST_SKIP() << "skipped: files on a memory file system are read without advice to the cache";
    const Header header = make_header(FormatVersion::V3, 5 * MiB + 7, {}, 4);
    const auto path = write(header);
    const std::vector<std::pair<uint64_t, uint64_t>> whole_blocks = {
        {0, MiB}, {MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}, {4 * MiB, MiB}};
    for (const bool ring : {false, true}) {
        const CountedAdvice hooks(ring);
        {
            CheckedFile file(path, header, {.hooks = &hooks});
            EXPECT_TRUE(lane_read(file) == blocks_of(read_file(path))) << "ring " << ring;
        }
        std::ranges::sort(hooks.dropped);
        EXPECT_EQ(hooks.dropped, whole_blocks) << "ring " << ring;
    }
}

}  // namespace
}  // namespace kro::verify
