#pragma once
// The values that flow out of store verification: the result of a run, the result of one file,
// the findings (Issue) with their class, the payload of a content finding (CorruptionReport), and
// the collector that the store scan fills in file order. Findings about a store are data: every
// damaged or misplaced file yields Issues and the run goes on. Plain values, but for the
// collector, which the workers of a run fill at once.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "format/file_id.hpp"
#include "format/header.hpp"
#include "verify/analysis/corrupt_region.hpp"
#include "verify/analysis/region_list.hpp"
#include "verify/file_list.hpp"

namespace kro::verify {

// The analysis of one damaged file.
struct CorruptionReport {
    std::filesystem::path path;
    RegionList regions;     // merged, in ascending file order
    uint64_t actual_len;    // from the metadata of the open file
    uint64_t expected_len;  // the header's declared file_length
    format::ContentSeed seed;
    format::FileId expected_id;     // the ID the path encodes
    format::FileId actual_id;       // the ID computed from the file's bytes
    format::FormatVersion version;  // the header's format version

    // The sum of the region lengths (wrapping).
    uint64_t corrupted_bytes() const;
    // corrupted_bytes as a percentage of the larger length; 0.0 when both are 0.
    double percent_corrupted() const;
    // No damaged byte and equal lengths: sound content stored under another file's name.
    bool is_intact() const;
};

enum class IssueClass : uint8_t { Error = 0, Corruption = 1, Orphan = 2 };

// "ERROR", "CORRUPTION" or "ORPHAN".
std::string_view to_string(IssueClass issue_class);

// One finding of verification. The variant index is the finding's index (0 InvalidPathLayout ...
// 8 RootHashInvalid).
struct Issue {
    struct InvalidPathLayout {
        std::filesystem::path path;
    };
    struct HeaderCorrupted {
        std::filesystem::path path;
        format::HeaderError error;
    };
    struct FileSizeMismatch {
        std::filesystem::path path;
        uint64_t expected;  // the declared file_length
        uint64_t actual;    // the length of the open file from its metadata
    };
    struct ContentCorrupted {
        CorruptionReport report;
    };
    struct ParentHashNotFound {
        std::filesystem::path path;         // the child
        std::filesystem::path parent_path;  // where the parent should be
        format::FileId parent;
    };
    struct ChainTipNotFound {
        std::filesystem::path marker_path;
        std::filesystem::path data_path;
        format::FileId id;
    };
    struct ChainFormatMismatch {
        std::filesystem::path path;
        std::filesystem::path parent_path;
        format::FileId parent;
        format::FormatVersion child_version;
        format::FormatVersion parent_version;
    };
    struct FileNotReferenced {
        std::filesystem::path path;
    };
    struct RootHashInvalid {
        std::filesystem::path path;      // root/.metadata/all
        std::vector<uint8_t> contents;   // the bytes read from it
        std::array<uint8_t, 20> digest;  // recomputed from the marker names
    };
    using Value = std::variant<InvalidPathLayout, HeaderCorrupted, FileSizeMismatch, ContentCorrupted,
                               ParentHashNotFound, ChainTipNotFound, ChainFormatMismatch, FileNotReferenced,
                               RootHashInvalid>;

    Value value;

    template <typename V>
    requires std::is_constructible_v<Value, V> Issue(V issue) : value(std::move(issue)) {}

    size_t index() const { return value.index(); }
    IssueClass issue_class() const;
    template <typename V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
};

// The result of verifying one file. Its path is not repeated here: the run's file list holds it,
// and the reports stand in the same order. A sound file's report owns no memory of its own.
struct FileReport {
    std::optional<format::FileId> file_id;  // the ID the path encodes, if it is a content path
    bool at_canonical_path = false;         // the path is root joined with the shard path of file_id
    std::optional<format::FileId> parent;   // the header's parent; none for a root file or a bad header
    std::optional<format::FormatVersion> version;  // none for a non-content path or a bad header
    std::vector<Issue> issues;                     // in the order found
};

// The issues of one file, with the file's index.
struct FileIssues {
    uint64_t index;
    std::vector<Issue> issues;
};

// The reports of a run, kept as compactly as the file list keeps the files: for a file at its
// canonical path (its ID is the list's) its header's parent and version, 21 bytes; for any other
// file its ID, if its path names one, besides; and the issues apart, for the few files that have
// any. The scheduler makes room for every file's report before its workers start, and each worker
// places the report of a file it verified at the file's index: distinct slots, so from any thread
// at once, and a lock only to keep issues.
class ReportCollector {
  public:
    // What the collector keeps of a file that is not at its canonical path.
    struct Other {
        format::FileId file_id;  // when it has one
        format::FileId parent;   // all zero for none
        uint8_t state = 0;       // its version, and whether it has an ID

        std::optional<format::FileId> id() const;
    };

    ReportCollector() = default;
    ReportCollector(const ReportCollector&) = delete;
    ReportCollector& operator=(const ReportCollector&) = delete;

    // A slot for the report of each file of `files`, which outlives the collector, so that
    // nothing moves while the run is at its largest.
    void make_room(const FileList& files);
    // The report of file `index` of the list room was made for.
    void place(size_t index, FileReport report);

    size_t size() const { return files_ == nullptr ? 0 : files_->size(); }
    // The report of file `index` without its issues, as placed (a file not placed has no ID
    // unless it is canonical, no parent and no version).
    FileReport report(size_t index) const;
    // The parent of the file at canonical position `position` (all zero for none), and its version.
    const format::FileId& canonical_parent(size_t position) const { return parents_[position]; }
    std::optional<format::FormatVersion> canonical_version(size_t position) const;
    const std::vector<Other>& others() const { return others_; }
    // The issues of every file that has any, in file order; the collector keeps none.
    std::vector<FileIssues> take_issues();

    // The version of a report in one byte, and back.
    static uint8_t version_state(std::optional<format::FormatVersion> version);
    static std::optional<format::FormatVersion> version_of(uint8_t state);

  private:
    const FileList* files_ = nullptr;
    std::vector<format::FileId> parents_;  // by canonical position
    std::vector<uint8_t> versions_;        // by canonical position
    std::vector<Other> others_;            // by position among the others
    std::mutex issues_mutex_;
    std::vector<FileIssues> issues_;  // in the order placed
};

// The result of a successful run.
struct VerifyReport {
    std::vector<Issue> issues;  // in report order
    uint64_t files_checked = 0;
};

}  // namespace kro::verify

template <>
struct fmt::formatter<kro::verify::IssueClass> : kro::format::detail::AsIsFormatter {
    auto format(kro::verify::IssueClass issue_class, fmt::format_context& ctx) const {
        const std::string_view text = kro::verify::to_string(issue_class);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
