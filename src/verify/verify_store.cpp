#include "verify/verify_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/fs/dir_entries.hpp"
#include "base/fs/file_io.hpp"
#include "base/fs/page_cache.hpp"
#include "base/fs/regular_file.hpp"
#include "base/path_display.hpp"
#include "base/saturating.hpp"
#include "format/file_id.hpp"
#include "format/hex.hpp"
#include "format/store_layout.hpp"
#include "format/store_path.hpp"
#include "store/progress.hpp"
#include "verify/analysis/memory_budget.hpp"
#include "verify/chain_index.hpp"
#include "verify/schedule.hpp"
#include "verify/stage_names.hpp"
#include "verify/store_walk.hpp"
#include "verify/verify_run.hpp"

namespace kro::verify {

using format::FileId;

namespace {

constexpr const char* READING_TIP_DIR = "reading the chain-tip directory";
constexpr const char* LISTING_TIPS = "listing the chain-tip markers";
constexpr const char* LISTING_DIR = "listing a store directory";
constexpr const char* READING_AGGREGATE = "reading the chain-tip aggregate";
// Memory that runs out anywhere else in a run: the walk, the scheduling of files, the chain checks.
constexpr const char* VERIFYING_STORE = "verifying the store";

// The store test: root/.metadata/roots must be a directory (links followed).
std::expected<void, VerifyError> check_is_store(const VerifyOptions& options,
                                                const std::filesystem::path& tip_dir) {
    struct stat st {};
    if (::stat(tip_dir.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) {
            return std::unexpected(VerifyError(VerifyErrorKind::NotAStore{options.root}));
        }
        return std::unexpected(VerifyError::io(READING_TIP_DIR, tip_dir, base::IoError::from_errno(code)));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(VerifyError(VerifyErrorKind::NotAStore{options.root}));
    return {};
}

std::expected<std::vector<std::string>, VerifyError> list_chain_tip_names(
    const std::filesystem::path& tip_dir) {
    auto entries = base::read_dir_entries(tip_dir);
    if (!entries) return std::unexpected(VerifyError::io(LISTING_TIPS, tip_dir, std::move(entries.error())));
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (base::DirEntry& entry : *entries) names.push_back(base::owned_file_name(std::move(entry.path)));
    return names;
}

// A valid aggregate is 40 bytes; one more shows that a file is longer. Nothing past that is read,
// so that an aggregate of any size costs the same.
constexpr size_t AGGREGATE_READ_LIMIT = 41;

// Reads the start of the aggregate file, at most AGGREGATE_READ_LIMIT bytes, from the storage.
// Only a regular file is read: anything else there reads as empty, but a directory fails as
// reading it would.
std::expected<std::vector<uint8_t>, base::IoError> read_aggregate(const std::filesystem::path& path,
                                                                  const base::Hooks* hooks) {
    auto file = base::open_regular_for_reading(path.c_str());
    if (!file) return std::unexpected(std::move(file.error().error));
    if (S_ISDIR(file->metadata.st_mode)) return std::unexpected(base::IoError::from_errno(EISDIR));
    std::vector<uint8_t> contents;
    if (!file->is_regular()) return contents;
    const base::StorageReading storage(file->fd.get(), hooks);
    contents.resize(AGGREGATE_READ_LIMIT);
    auto got = base::read_at_full(file->fd.get(), contents, 0, hooks);
    if (!got) return std::unexpected(std::move(got.error()));
    contents.resize(*got);
    return contents;
}

// The chain-tip aggregate check: the aggregate must be exactly the 40 hex digits of BLAKE2b-160 over all
// marker names in byte-wise order, with nothing trimmed.
std::expected<std::optional<Issue>, VerifyError> check_aggregate(const std::filesystem::path& root,
                                                                 std::vector<std::string> names,
                                                                 const base::Hooks* hooks) {
    const format::AggregateDigest digest = format::chain_tip_aggregate_of(names);
    const std::filesystem::path path = format::aggregate_path(root);
    auto contents = read_aggregate(path, hooks);
    if (!contents)
        return std::unexpected(VerifyError::io(READING_AGGREGATE, path, std::move(contents.error())));
    const std::string expected = format::encode_hex(digest);
    if (std::string_view(reinterpret_cast<const char*>(contents->data()), contents->size()) == expected) {
        return std::nullopt;
    }
    return Issue{Issue::RootHashInvalid{path, std::move(*contents), digest}};
}

// Adds to `tips` the ID of every name made of exactly 40 lower-case hex digits; they end in
// ascending order, each once.
void collect_chain_tips(const std::vector<std::string>& names, std::vector<FileId>& tips) {
    for (const std::string& name : names) {
        if (!base::is_valid_utf8(name)) continue;
        auto id = format::decode_hex_20(name);
        if (id && id->to_hex() == name) tips.push_back(*id);
    }
    std::sort(tips.begin(), tips.end());
    tips.erase(std::unique(tips.begin(), tips.end()), tips.end());
}

}  // namespace

namespace {

// The ParentHashNotFound or ChainFormatMismatch issue of the file at `path`, whose link to its
// parent is broken.
Issue parent_link_issue(const FileReport& report, std::filesystem::path path, const ChainIndex& index,
                        const std::filesystem::path& root) {
    const FileId& parent = *report.parent;
    const auto found = index.canonical_version(parent);
    if (!found)
        return Issue::ParentHashNotFound{std::move(path), format::store_path_of(root, parent), parent};
    return Issue::ChainFormatMismatch{std::move(path), format::store_path_of(root, parent), parent,
                                      *report.version, **found};
}

}  // namespace

std::expected<VerifyReport, VerifyError> verify_store(const VerifyOptions& options) try {
    // Chunks of 0 bytes would divide by zero in the first analysis, a budget of 0 start nobody.
    for (auto bound : {store::below_minimum("chunk_size", options.chunk_size, 1),
                       store::below_minimum("jobs", options.jobs, 1)}) {
        if (bound) return std::unexpected(VerifyError(VerifyErrorKind::InvalidOptions{*bound}));
    }
    // The run's threads, their stop and their descriptors. A limit of open files too low for even
    // the calling thread to verify a file is refused before anything is read.
    const base::ParallelRun parallel(options.hooks);
    const auto caller_seat = parallel.descriptors().enter_shared(WORKER_DESCRIPTORS);
    if (!caller_seat) {
        const base::DescriptorTables& tables = parallel.descriptors();
        return std::unexpected(VerifyError(
            VerifyErrorKind::TooFewDescriptors{tables.limit(), tables.limit_for(WORKER_DESCRIPTORS)}));
    }
    const std::filesystem::path& root = options.root;
    const std::filesystem::path tip_dir = format::roots_path(root);
    if (auto is_store = check_is_store(options, tip_dir); !is_store)
        return std::unexpected(std::move(is_store.error()));

    auto tip_names = list_chain_tip_names(tip_dir);
    if (!tip_names) return std::unexpected(std::move(tip_names.error()));
    std::vector<FileId> chain_tips;
    collect_chain_tips(*tip_names, chain_tips);

    // Until the walk has found every file, the progress shows what a run without totals shows,
    // so that a long walk does not look like a hang; sizes are read only for it.
    std::optional<store::ProgressTracker> walking;
    if (options.progress) walking.emplace(std::nullopt, std::nullopt, options.progress);
    if (walking) walking->notify();
    auto walked =
        walk_store(root, StoreWalkSettings{
                             .jobs = options.jobs,
                             .sizes = walking.has_value(),
                             .run = &parallel,
                             .on_directory = walking ? std::function<void()>([&] { walking->notify(); })
                                                     : std::function<void()>(),
                         });
    if (!walked) return std::unexpected(std::move(walked.error()));
    const FileList& files = walked->files;
    const uint64_t file_count = files.size();

    store::ProgressTracker tracker(walked->bytes, file_count, options.progress);
    tracker.notify();

    MemoryBudget memory(ANALYSIS_MEMORY_LIMIT);
    const VerifyRun run(options, memory, tracker, parallel, walked->root.get());
    ReportCollector collector;
    if (auto verified = verify_files(run, files, collector); !verified) {
        return std::unexpected(std::move(verified.error()));
    }

    const ChainIndex index(files, collector, options.jobs, parallel);

    // The issues of each file in file order, each followed by its link's.
    VerifyReport result;
    result.files_checked = file_count;
    std::vector<FileIssues> file_issues = collector.take_issues();
    auto next = file_issues.begin();
    for (size_t i = 0; i < file_count; ++i) {
        if (next != file_issues.end() && next->index == i) {
            for (Issue& issue : next->issues) result.issues.push_back(std::move(issue));
            ++next;
        }
        if (index.link_is_broken(i))
            result.issues.push_back(parent_link_issue(collector.report(i), files.path(i), index, root));
    }
    file_issues = {};
    for (size_t i = 0; i < file_count; ++i) {
        if (index.is_orphan(i, chain_tips))
            result.issues.emplace_back(Issue::FileNotReferenced{files.path(i)});
    }
    for (const FileId& id : chain_tips) {
        if (is_missing_tip(files, id)) {
            result.issues.emplace_back(
                Issue::ChainTipNotFound{tip_dir / id.to_hex(), format::store_path_of(root, id), id});
        }
    }
    auto aggregate = check_aggregate(root, std::move(*tip_names), options.hooks);
    if (!aggregate) return std::unexpected(std::move(aggregate.error()));
    if (*aggregate) result.issues.push_back(std::move(**aggregate));
    return result;
} catch (const std::bad_alloc&) {
    return std::unexpected(VerifyError::io(VERIFYING_STORE, options.root, base::IoError::out_of_memory()));
}

}  // namespace kro::verify
