/*
 * Derives corruption figures, classifies issues and collects the reports of a run's files into
 * compact arrays indexed by the file list. `make_room` must run before any `place` or `report`: it
 * sizes per-file arrays of parents and packed version states for canonical and other files.
 * `place` stores a report's parent, version and ID in its slot and appends any issues under a
 * mutex; `report` rebuilds a report without issues from those slots, and `take_issues` hands all
 * issues over sorted by file index.
 */
#include "verify/verify_report.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kro::verify {

uint64_t CorruptionReport::corrupted_bytes() const {
    uint64_t sum = 0;
    for (const CorruptRegion& region : regions) sum += region.length;  // unsigned: wraps
    return sum;
}

double CorruptionReport::percent_corrupted() const {
    // Corruption is measured against the larger length, e.g. 1 MiB of regions in a file declared 4
    // MiB but 2 MiB long gives 25.0; two zero lengths give 0.0 instead of dividing by zero.
    const uint64_t larger = std::max(expected_len, actual_len);
    if (larger == 0) return 0.0;
    return static_cast<double>(corrupted_bytes()) / static_cast<double>(larger) * 100.0;
}

bool CorruptionReport::is_intact() const {
    // A length mismatch with no corrupt regions still counts as not intact.
    return corrupted_bytes() == 0 && expected_len == actual_len;
}

std::string_view to_string(IssueClass issue_class) {
    switch (issue_class) {
        case IssueClass::Error:
            return "ERROR";
        case IssueClass::Corruption:
            return "CORRUPTION";
        case IssueClass::Orphan:
            return "ORPHAN";
    }
    // Reached only for a value outside the three named enumerators.
    return "CORRUPTION";
}

IssueClass Issue::issue_class() const {
    // Entry i is the class of the i-th alternative of Value, so this order must follow the
    // variant's declaration order.
    static constexpr std::array<IssueClass, std::variant_size_v<Value>> CLASSES = {
        IssueClass::Error,      IssueClass::Corruption, IssueClass::Corruption,
        IssueClass::Corruption, IssueClass::Corruption, IssueClass::Corruption,
        IssueClass::Error,      IssueClass::Orphan,     IssueClass::Corruption,
    };
    return CLASSES[value.index()];
}

namespace {

// The state byte of a report: its version in the low bits (0 for none), and for a file that is
// not at its canonical path whether its path names an ID.
constexpr uint8_t VERSION_BITS = 0x3;
constexpr uint8_t HAS_ID = 0x4;

}  // namespace

uint8_t ReportCollector::version_state(std::optional<format::FormatVersion> version) {
    // The version is stored plus one so that 0 means none, e.g. enum value 1 becomes state 2; it
    // fits the two version bits only for enum values up to 2.
    return version ? static_cast<uint8_t>(static_cast<uint8_t>(*version) + 1) : 0;
}

std::optional<format::FormatVersion> ReportCollector::version_of(uint8_t state) {
    // Masking drops HAS_ID, so the state bytes of canonical and other files decode alike.
    const uint8_t bits = state & VERSION_BITS;
    if (bits == 0) return std::nullopt;
    return static_cast<format::FormatVersion>(bits - 1);
}

std::optional<format::FileId> ReportCollector::Other::id() const {
    // Without this bit a stored zero ID could not be told from no ID.
    if ((state & HAS_ID) == 0) return std::nullopt;
    return file_id;
}

// Previous issues are dropped and `files` is kept by pointer, so the list must outlive later
// calls.
void ReportCollector::make_room(const FileList& files) {
    files_ = &files;
    const size_t canonical = files.canonical_ids().size();
    parents_.assign(canonical, format::FileId{});
    versions_.assign(canonical, 0);
    others_.assign(files.other_count(), Other{});
    issues_.clear();
}

void ReportCollector::place(size_t index, FileReport report) {
    const FileList::Place at = files_->place(index);
    // No parent is stored as the zero ID, which `report` turns back into none.
    const format::FileId parent = report.parent.value_or(format::FileId{});
    const uint8_t version = version_state(report.version);
    // A canonical file's ID is not stored, since the file list already holds it.
    if (at.canonical) {
        parents_[at.position] = parent;
        versions_[at.position] = version;
    } else {
        others_[at.position] = Other{report.file_id.value_or(format::FileId{}), parent,
                                     static_cast<uint8_t>(version | (report.file_id ? HAS_ID : 0))};
    }
    if (report.issues.empty()) return;
    // Only the shared issue list is locked; the slot writes above take no lock.
    const std::lock_guard lock(issues_mutex_);
    issues_.push_back(FileIssues{index, std::move(report.issues)});
}

std::optional<format::FormatVersion> ReportCollector::canonical_version(size_t position) const {
    return version_of(versions_[position]);
}

FileReport ReportCollector::report(size_t index) const {
    const FileList::Place at = files_->place(index);
    FileReport report;
    format::FileId parent;
    if (at.canonical) {
        report.file_id = files_->canonical_ids()[at.position];
        report.at_canonical_path = true;
        parent = parents_[at.position];
        report.version = canonical_version(at.position);
    } else {
        const Other& other = others_[at.position];
        report.file_id = other.id();
        parent = other.parent;
        report.version = version_of(other.state);
    }
    // A zero parent reads back as none, matching how `place` stored an absent one.
    if (!parent.is_zero()) report.parent = parent;
    return report;
}

std::vector<FileIssues> ReportCollector::take_issues() {
    const std::lock_guard lock(issues_mutex_);
    // Sorting by index gives the same order whichever worker placed its report first, and the
    // exchange leaves the collector's list empty.
    std::sort(issues_.begin(), issues_.end(),
              [](const FileIssues& a, const FileIssues& b) { return a.index < b.index; });
    return std::exchange(issues_, {});
}

}  // namespace kro::verify
