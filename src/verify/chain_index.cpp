#include "verify/chain_index.hpp"

#include <algorithm>

#include "base/parallel/for_each_index.hpp"
#include "verify/stage_names.hpp"

namespace kro::verify {

namespace {

// Groups per worker: a worker that finishes its group early takes another, so a few groups each
// keep the workers evenly busy, while every group costs one pass over the reports.
constexpr uint64_t GROUPS_PER_WORKER = 2;
constexpr uint64_t MAX_GROUPS = 256;  // one for each value of the first byte

}  // namespace

ChainIndex::ChainIndex(const std::vector<FileReport>& reports, uint64_t jobs, const base::Hooks* hooks)
    : groups_(static_cast<size_t>(jobs < 2 ? 1 : std::min(GROUPS_PER_WORKER * jobs, MAX_GROUPS))) {
    const size_t count = groups_.size();
    const auto in_group = [count](const format::FileId& id, size_t group) {
        return id.bytes[0] % count == group;
    };
    base::for_each_index(hooks, CHAIN_INDEX, jobs, count, [&](uint64_t claimed) {
        const auto g = static_cast<size_t>(claimed);
        Group& group = groups_[g];
        group.parents.reserve(reports.size() / count + 1);
        group.versions.reserve(reports.size() / count + 1);
        for (const FileReport& report : reports) {
            if (report.parent && in_group(*report.parent, g)) group.parents.insert(*report.parent);
            if (report.file_id && report.at_canonical_path && in_group(*report.file_id, g))
                group.versions.insert_or_assign(*report.file_id, report.version);
        }
    });
}

bool ChainIndex::is_referenced(const format::FileId& id) const {
    return group_of(id).parents.contains(id);
}

const std::optional<format::FormatVersion>* ChainIndex::canonical_version(const format::FileId& id) const {
    const auto& versions = group_of(id).versions;
    const auto found = versions.find(id);
    return found == versions.end() ? nullptr : &found->second;
}

bool is_missing_tip(const ChainIndex& index, const format::FileId& id) {
    return !id.is_zero() && index.canonical_version(id) == nullptr;
}

}  // namespace kro::verify
