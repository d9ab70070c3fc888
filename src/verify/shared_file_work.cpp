#include "verify/shared_file_work.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace kro::verify {

namespace {

// One worker for every whole 2 MiB of a file.
constexpr unsigned FILE_SPAN_SHIFT = 21;

}  // namespace

uint64_t workers_for_file(uint64_t length) {
    return std::max<uint64_t>(length >> FILE_SPAN_SHIFT, 1);
}

uint64_t helpers_for(uint64_t length, uint64_t pieces, uint64_t most) {
    return std::min({workers_for_file(length), std::max<uint64_t>(pieces, 1), std::max<uint64_t>(most, 1)}) -
           1;
}

uint64_t helpers_wanted(const Worker& owner, uint64_t length, uint64_t pieces, uint64_t most) {
    return owner.board.has_helpers() ? helpers_for(length, pieces, most) : 0;
}

SharedFileWork::SharedFileWork(const DataFileReader& file, uint64_t pieces, uint64_t window,
                               base::StageName stage)
    : file_(file), pieces_(pieces), next_(pieces, window), stage_(file.run().parallel, stage) {}

void SharedFileWork::run(FileLane& owner, Worker worker, uint64_t helpers) {
    const auto posted = worker.board.post(*this, helpers);
    take_guarded(owner);
}

void SharedFileWork::work(WorkerScratch& scratch) {
    // A helper that cannot open the same file leaves its share to the others.
    if (auto lane = FileLane::join(file_, scratch)) take_guarded(*lane);
}

void SharedFileWork::take_guarded(FileLane& lane) {
    try {
        take_pieces(lane);
    } catch (...) {
        // Nobody takes another piece, so that the owner's wait for its helpers ends.
        stage_.fault();
        throw;
    }
}

std::expected<void, base::IoError> SharedFileWork::outcome(std::string_view unfinished) {
    if (auto error = stage_.take_error()) return std::unexpected(std::move(*error));
    if (done_.load(std::memory_order_relaxed) != pieces_) {
        return std::unexpected(
            base::IoError::with_message(base::IoErrorKind::UnexpectedEof, std::string(unfinished)));
    }
    return {};
}

}  // namespace kro::verify
