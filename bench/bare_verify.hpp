#pragma once
// The floor of v3 verification, for the benchmarks that hold kro against it: only the work that
// cannot be avoided. Per 1 MiB file block: pread into a page-aligned buffer, squeeze the block's
// expected content, compare, hash the leaf; per file: its header's seed and the Merkle ID from
// its leaves, checked against its name. How blocks are spread over threads is the caller's. A
// BareLane belongs to one thread; the functions keep no other state.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "base/fd.hpp"
#include "base/page_buffer.hpp"
#include "format/content.hpp"
#include "format/file_id.hpp"
#include "format/header.hpp"
#include "format/store_path.hpp"
#include "rounds.hpp"

namespace kro::bench {

inline constexpr uint64_t BLOCK = format::FILE_BLOCK_SIZE;

// The content files under a store's root, its metadata left out, in path order.
inline std::vector<std::filesystem::path> content_files(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && format::parse_content_path(entry.path()))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) fail("no content files under " + root.native());
    return files;
}

// The check of a block that has been read, with what it keeps from block to block.
struct BlockChecker {
    base::PageBuffer expected{BLOCK};
    format::Shake128 sponge;

    // Compares the bytes of block `b` with the content the seed gives them and returns the
    // block's leaf hash; `equal` turns false on a difference.
    format::MerkleHash check(std::span<const uint8_t> bytes, const format::ContentSeed& seed, uint64_t b,
                             bool& equal) {
        const size_t skip = b == 0 ? format::HEADER_LEN : 0;
        const auto want = expected.span().first(bytes.size() - skip);
        format::fill_content_block(sponge, format::FormatVersion::V3, seed, b, want);
        equal = equal && std::memcmp(bytes.data() + skip, want.data(), want.size()) == 0;
        return format::leaf_hash(b, bytes);
    }
};

// What one thread of a bare loop keeps from block to block.
struct BareLane {
    base::PageBuffer block{BLOCK};
    BlockChecker checker;
};

// Reads file block `b` of a file of `length` bytes into lane.block and returns its bytes.
inline std::span<const uint8_t> read_file_block(int fd, uint64_t length, uint64_t b, BareLane& lane) {
    const auto n = static_cast<size_t>(format::file_block_len(length, b));
    if (::pread(fd, lane.block.data(), n, static_cast<off_t>(b * BLOCK)) != static_cast<ssize_t>(n))
        fail("reading a block in the bare loop");
    return lane.block.span().first(n);
}

// The seed in a file's first bytes (block 0, or its header read on its own).
inline format::ContentSeed seed_of(std::span<const uint8_t> first_bytes) {
    const auto header = format::Header::parse(first_bytes.first(format::HEADER_LEN));
    if (!header) fail("a header of the bare loop is invalid");
    return header->seed();
}

// The seed of a file whose block 0 another thread reads: its header read on its own, into the
// lane's block buffer (before the lane reads a block into it).
inline format::ContentSeed read_seed(int fd, BareLane& lane) {
    if (::pread(fd, lane.block.data(), format::HEADER_LEN, 0) != static_cast<ssize_t>(format::HEADER_LEN))
        fail("reading a header in the bare loop");
    return seed_of(lane.block.span());
}

// One whole file on one thread, its blocks in order. True when its content and its ID are what
// its name says.
inline bool bare_verify_file(int fd, uint64_t length, const format::FileId& id, BareLane& lane) {
    const uint64_t blocks = format::v3_leaf_count(length);
    std::vector<format::MerkleHash> leaves(blocks);
    bool equal = true;
    format::ContentSeed seed;
    for (uint64_t b = 0; b < blocks; ++b) {
        const auto bytes = read_file_block(fd, length, b, lane);
        if (b == 0) seed = seed_of(bytes);
        leaves[b] = lane.checker.check(bytes, seed, b, equal);
    }
    return format::merkle_file_id(std::move(leaves), length) == id && equal;
}

inline bool bare_verify_file(const std::filesystem::path& path, BareLane& lane) {
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) fail("opening a file of the bare loop");
    const auto id = format::parse_content_path(path);
    if (!id) fail("not a content path: " + path.native());
    return bare_verify_file(fd.get(), static_cast<uint64_t>(st.st_size), *id, lane);
}

}  // namespace kro::bench
