#pragma once
// What the checks across files look up once every file is verified: the parent IDs that headers
// name, and the version of every file at its canonical path (none for a bad header). On a store of
// many small files, building these sets takes as long as verifying a good share of the files, so
// the run's workers build them at once: the IDs fall into groups by their first byte, and each
// worker takes whole groups, each group a set of its own, so that no two workers touch one set and
// none waits for another. Read-only once built, and then safe to look into from any thread.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/hooks.hpp"
#include "format/file_id.hpp"
#include "verify/verify_report.hpp"

namespace kro::verify {

class ChainIndex {
  public:
    // The index of `reports`, built by `jobs` workers (the calling thread one of them), whose
    // thread starts `hooks` may refuse.
    ChainIndex(const std::vector<FileReport>& reports, uint64_t jobs, const base::Hooks* hooks);

    // Whether a header names `id` as its parent.
    bool is_referenced(const format::FileId& id) const;
    // The version of the file at the canonical path of `id`, or null when no file sits there.
    const std::optional<format::FormatVersion>* canonical_version(const format::FileId& id) const;

  private:
    struct Group {
        std::unordered_set<format::FileId> parents;
        std::unordered_map<format::FileId, std::optional<format::FormatVersion>> versions;
    };

    const Group& group_of(const format::FileId& id) const { return groups_[id.bytes[0] % groups_.size()]; }

    std::vector<Group> groups_;
};

// True when `id` is not all zero and no file at its canonical path has it.
bool is_missing_tip(const ChainIndex& index, const format::FileId& id);

}  // namespace kro::verify
