#pragma once
// v3 verification of one file: every 1 MiB file block is read positionally, its content compared
// with the regenerated content stream up to the declared length and its leaf hashed; the leaves
// give the Merkle FileId. The worker that opened the file checks its blocks, and shares them with
// idle workers (one worker for every whole 2 MiB; see shared_file_work.hpp): each claims blocks
// from one shared counter and stores each leaf at its block index, so the Merkle ID and the
// content verdict are those of one worker. Every read goes through a lane of the file.

#include <expected>

#include "base/errors/io_error.hpp"
#include "format/file_id.hpp"
#include "verify/data_file_reader.hpp"
#include "verify/work_board.hpp"

namespace kro::verify {

struct V3FileCheck {
    format::FileId id;  // the Merkle ID over the file's actual bytes
    bool content_ok;    // every compared byte of every block equals the regenerated content
};

// The Merkle ID of the file of the owner's `lane` and whether its content is sound, checked by
// `worker` and whoever helps from its board, each with a scratch and a lane of its own. The
// content bytes read count as the file's progress. A block that reads short means the file
// changed while it was read (an unexpected-end-of-file error).
std::expected<V3FileCheck, base::IoError> verify_v3_file(FileLane& lane, Worker worker);

}  // namespace kro::verify
