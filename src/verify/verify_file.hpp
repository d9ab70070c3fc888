#pragma once
// Verification of one file that the store walk found: the ID its path encodes, whether it sits at
// its canonical place, its header, its length, and its recomputed ID (v2: BLAKE2b-160 of the whole
// file; v3: the Merkle ID with a block-by-block comparison against the regenerated content); on
// any disagreement, the corruption analysis. Damage is a finding in the FileReport; only a failing
// input/output operation is an error. Several calls may run at once on different files; the
// worker's scratch belongs to the caller alone, and the file's work may be shared through the
// worker's board.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "format/file_id.hpp"
#include "verify/read_ahead.hpp"
#include "verify/verify_error.hpp"
#include "verify/verify_report.hpp"
#include "verify/verify_run.hpp"
#include "verify/work_board.hpp"
#include "verify/worker_scratch.hpp"

namespace kro::verify {

// A file as the run hands it to verify_file: its whole path (the root joined with the path below
// it, as the walk built it), where the path below the root starts in it, and the ID of the
// canonical path it sits at, when the run's file list knows it does. The run opens its files from
// the root's directory, by the path below it, so that the root's own components are not looked
// up again for every file.
struct FileToVerify {
    // A file named by `path` alone, opened as the path says; `path` outlives it.
    FileToVerify(const std::filesystem::path& path) : whole(path.c_str()) {}
    FileToVerify(const char* whole, size_t relative_from, std::optional<format::FileId> canonical)
        : whole(whole), relative_from(relative_from), canonical(canonical) {}

    const char* relative() const { return whole + relative_from; }

    const char* whole;  // NUL-terminated
    size_t relative_from = 0;
    std::optional<format::FileId> canonical;
};

// The file's report, which leaves its path to the caller's file list; the issues hold copies.
// The worker opens the file with its own opener. `ahead`: what the read-ahead did to the file
// before this worker came to it, if it came to it.
std::expected<FileReport, VerifyError> verify_file(const VerifyRun& run, const FileToVerify& file,
                                                   Worker worker,
                                                   std::optional<FileReadAhead::Done> ahead = std::nullopt);

// True when `path` is `root` followed, component by component, by the shard path of `id`.
bool is_canonical_path(const std::filesystem::path& root, const std::filesystem::path& path,
                       const format::FileId& id);

}  // namespace kro::verify
