#pragma once
// What the checks across files find once every file is verified: which IDs headers name as a
// parent, and which files' links to their parents are broken (the parent at no canonical path, or
// of another format). Every parent is looked up in the file list's sorted canonical IDs, and,
// where files sit elsewhere, among their IDs, sorted apart; what is found is marked in a bit array
// by position. On a store of many small files this takes as long as verifying a good share of
// the files, so the run's workers take the files in pieces at once: two files may name one
// parent, so a mark is an atomic operation on a word. Read-only once built, and then safe to look
// into from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/parallel/parallel_run.hpp"
#include "format/file_id.hpp"
#include "format/header.hpp"
#include "verify/file_list.hpp"
#include "verify/verify_report.hpp"

namespace kro::verify {

class ChainIndex {
  public:
    // The index of the reports of `files`, built by `jobs` workers of `run` (the calling thread
    // one of them). Both outlive it.
    ChainIndex(const FileList& files, const ReportCollector& reports, uint64_t jobs,
               const base::ParallelRun& run);

    // Whether a header names `id` as its parent.
    bool is_referenced(const format::FileId& id) const;
    // Whether file `index` is an orphan: its path names no ID, or no header names its ID and
    // `chain_tips` (ascending) does not hold it.
    bool is_orphan(size_t index, std::span<const format::FileId> chain_tips) const;
    // Whether the parent of file `index` sits at no canonical path, or is of another format.
    bool link_is_broken(size_t index) const;
    // Whether a file sits at the canonical path of `id`, and if so, its version (none for a bad
    // header).
    std::optional<std::optional<format::FormatVersion>> canonical_version(const format::FileId& id) const;

  private:
    // A file not at its canonical path that has an ID, and its position among such files.
    struct OtherId {
        format::FileId id;
        uint64_t position;
    };

    // Finds the parent of one file: marks it referenced, and tells whether the link is broken.
    bool follow(const format::FileId& parent, std::optional<format::FormatVersion> version);
    // The first of the other files with `id`, in ID order, if any.
    std::optional<size_t> find_other(const format::FileId& id) const;

    const FileList& files_;
    const ReportCollector& reports_;
    std::vector<OtherId> other_ids_;  // by ID
    // One bit per position: referenced among the canonical files, referenced among the other
    // IDs (the first of equal IDs stands for all), broken links by canonical and other position.
    std::vector<uint64_t> referenced_;
    std::vector<uint64_t> other_referenced_;
    std::vector<uint64_t> broken_;
    std::vector<uint64_t> other_broken_;
};

// True when `id` is not all zero and no file of `files` is at its canonical path.
bool is_missing_tip(const FileList& files, const format::FileId& id);

}  // namespace kro::verify
