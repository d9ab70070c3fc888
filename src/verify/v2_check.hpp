#pragma once
// The v2 file ID: BLAKE2b-160 over the whole file, a hash that only goes forward. A worker with
// nobody to help it, or a file too small to share, reads the file forward into the worker's block
// buffer. Otherwise the worker shares the body's reading (see shared_file_work.hpp): up to R
// workers (the owner included) claim 1 MiB blocks of the body after the header and read them
// positionally, each through its own lane, into the buffers of a pool of Q; whichever brings the
// block the hash waits for feeds the hasher, strictly in block order. The pool bounds the memory
// in flight to Q blocks however far the readers run ahead.

#include <cstdint>
#include <expected>

#include "base/errors/io_error.hpp"
#include "format/file_id.hpp"
#include "verify/data_file_reader.hpp"
#include "verify/work_board.hpp"

namespace kro::verify {

// How one file is split: `blocks` body blocks from offset `start`, at most `readers` workers (the
// owner included) and `buffers` pooled block buffers.
struct V2ReadPlan {
    uint64_t start;
    uint64_t body;
    uint64_t blocks;
    uint64_t readers;
    uint64_t buffers;

    friend bool operator==(const V2ReadPlan&, const V2ReadPlan&) = default;
};

// The v2 ID of the file of the owner's `lane`, read by `worker` and whoever helps it: its header
// bytes as read, then its body. The body bytes read count as the file's progress. Bytes other than
// the file's length mean the file changed while it was read (an unexpected-end-of-file error).
std::expected<format::FileId, base::IoError> hash_v2_file(FileLane& lane, Worker worker);

// The plan for a file of `actual_len` bytes whose first `header_len` bytes are hashed already:
// R = the workers the file may have (one per whole 2 MiB, at most one per block), at most 4;
// Q = min(8, blocks).
V2ReadPlan plan_v2_read(uint64_t header_len, uint64_t actual_len);

}  // namespace kro::verify
