// `gen` into stores whose chain-tip records it could not write at its end, and onto file systems
// without locks, through the built binary. A store the last step would refuse is refused before
// the first content file, with the last step's message, and nothing is written; where there are
// no locks the run goes on without one and leaves a store that verifies clean. An aggregate is
// written only from a listing of the records that shows the run's own marker.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "content_fixture.hpp"
#include "format/hex.hpp"
#include "format/store_layout.hpp"
#include "kro_process.hpp"

namespace kro::test {
namespace {

namespace fs = std::filesystem;

// The user whose rights the file modes bind, where the tests run as root.
constexpr uint32_t NOBODY = 65534;

struct RecordsCase {
    std::string name;     // a valid test name
    bool existing_store;  // a store of two files is there before the run
    std::function<void(const fs::path& dir, const fs::path& store)> plant;
    std::map<std::string, std::string> shim;  // settings of the preloaded shim; none: no shim
    bool unprivileged;                        // run as a user without root's rights
    int status;
    std::string err;  // "{store}" stands for the store's path
};

void PrintTo(const RecordsCase& c, std::ostream* os) {
    *os << c.name;
}

std::string with_store(std::string text, const fs::path& store) {
    for (size_t at; (at = text.find("{store}")) != std::string::npos;) text.replace(at, 7, store.string());
    return text;
}

void set_mode(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Hands the store to the unprivileged user, so that only the modes a case sets stand in its way.
void give_away(const fs::path& dir, const fs::path& store) {
    if (::geteuid() != 0) return;
    set_mode(dir, 0755);
    fs::create_directories(store);
    ASSERT_EQ(::chown(store.c_str(), NOBODY, NOBODY), 0);
    for (const auto& e : fs::recursive_directory_iterator(store))
        ASSERT_EQ(::lchown(e.path().c_str(), NOBODY, NOBODY), 0) << e.path();
}

// A copy of kro in `dir` that the unprivileged user can run: the build tree may sit under a
// directory that only its owner can enter (as root's home is).
std::string reachable_kro(const fs::path& dir) {
    const fs::path copy = dir / "kro";
    fs::copy_file(KRO_BINARY, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy.string();
}

std::vector<RecordsCase> records_cases() {
    const auto no_plant = [](const fs::path&, const fs::path&) {};
    const std::map<std::string, std::string> no_shim;
    // A store that a run left before it made `roots`.
    const auto metadata_only = [](const fs::path&, const fs::path& store) {
        fs::create_directories(store / ".metadata");
    };
    // Every flock answering the error number `code`.
    const auto flock_answers = [](int code) {
        return std::map<std::string, std::string>{{"KRO_FAILING_CALLS", "flock"},
                                                  {"KRO_FLOCK_ERROR", std::to_string(code)}};
    };
    const std::string locks_fail =
        "error: locking the chain-tip records at {store}/.metadata/roots: Input/output error\n";
    return {
        // A store moved with its metadata kept elsewhere: verify accepts it, gen never follows
        // a link below the root.
        {"LinkAtTheMetadataDirectory", true,
         [](const fs::path& dir, const fs::path& store) {
             fs::rename(store / ".metadata", dir / "kept");
             fs::create_directory_symlink(dir / "kept", store / ".metadata");
         },
         no_shim, false, 1,
         "error: creating the chain-tip directory at {store}/.metadata/roots: Not a directory\n"},
        {"NoLocksInAStore", true, no_plant, {{"KRO_FAILING_CALLS", "flock"}}, false, 0, ""},
        {"NoLocksInANewStore", false, no_plant, {{"KRO_FAILING_CALLS", "flock"}}, false, 0, ""},
        {"LocksNotSupported",
         true,
         no_plant,
         {{"KRO_FAILING_CALLS", "flock"}, {"KRO_FLOCK_ERROR", std::to_string(EOPNOTSUPP)}},
         false,
         0,
         ""},
        {"LocksThatFail",
         true,
         no_plant,
         {{"KRO_FAILING_CALLS", "flock"}, {"KRO_FLOCK_ERROR", std::to_string(EIO)}},
         false,
         1,
         "error: locking the chain-tip records at {store}/.metadata/roots: Input/output error\n"},
        {"LocksThatFailInANewStore",
         false,
         no_plant,
         {{"KRO_FAILING_CALLS", "flock"}, {"KRO_FLOCK_ERROR", std::to_string(EIO)}},
         false,
         1,
         "error: locking the chain-tip records at {store}/.metadata/roots: Input/output error\n"},
        // Whatever the records hold so far, a file system without locks takes a run unlocked, and
        // one whose locks fail refuses it before its first file.
        {"LocksNotSupportedInANewStore", false, no_plant, flock_answers(EOPNOTSUPP), false, 0, ""},
        {"LocksRefusedAsInvalidInAStore", true, no_plant, flock_answers(EINVAL), false, 0, ""},
        {"LocksRefusedAsInvalidInANewStore", false, no_plant, flock_answers(EINVAL), false, 0, ""},
        {"NoLocksWithMetadataOnly", false, metadata_only, flock_answers(ENOLCK), false, 0, ""},
        {"LocksNotSupportedWithMetadataOnly", false, metadata_only, flock_answers(EOPNOTSUPP), false, 0, ""},
        {"LocksRefusedAsInvalidWithMetadataOnly", false, metadata_only, flock_answers(EINVAL), false, 0, ""},
        {"LocksThatFailWithMetadataOnly", false, metadata_only, flock_answers(EIO), false, 1, locks_fail},
        // Write and search, but no reading: whether locks work is left to the lock itself.
        {"MetadataThatCannotBeReadWithoutRoots", false,
         [](const fs::path& dir, const fs::path& store) {
             fs::create_directories(store / ".metadata");
             give_away(dir, store);
             set_mode(store / ".metadata", 0333);
         },
         no_shim, true, 0, ""},
        // Write and search, but no listing: no step of a run lists `.metadata` itself.
        {"MetadataThatCannotBeListed", true,
         [](const fs::path& dir, const fs::path& store) {
             give_away(dir, store);
             set_mode(store / ".metadata", 0333);
         },
         no_shim, true, 0, ""},
        {"ChainTipDirectoryThatCannotBeWritten", true,
         [](const fs::path& dir, const fs::path& store) {
             give_away(dir, store);
             set_mode(store / ".metadata" / "roots", 0555);
         },
         no_shim, true, 1,
         "error: writing the chain-tip marker at {store}/.metadata/roots: Permission denied\n"},
    };
}

class GenRecords : public ::testing::TestWithParam<RecordsCase> {};

TEST_P(GenRecords, RefusedBeforeTheFirstFileOrWrittenWithoutLocks) {
    const RecordsCase& c = GetParam();
    ScratchDir scratch;
    const fs::path store = scratch / "store";
    if (c.existing_store) kro_gen_store(store, 2, "4KB", "records");
    c.plant(scratch.path(), store);
    const std::vector<fs::path> before = fs::exists(store) ? content_files(store) : std::vector<fs::path>{};

    KroRun run;
    run.args = {"gen", "--directory", store.string(), "--max-files", "3", "--file-size", "4KB"};
    run.env = c.shim.empty() ? std::map<std::string, std::optional<std::string>>{{"TERM", std::nullopt},
                                                                                 {"NO_COLOR", std::nullopt}}
                             : shim_env(c.shim);
    if (c.unprivileged && ::geteuid() == 0) {
        run.run_as = NOBODY;
        run.binary = reachable_kro(scratch.path());
    }
    const KroResult result = run_kro(run);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, with_store(c.err, store));
    EXPECT_EQ(temporary_files(store), std::vector<std::string>{});

    if (c.status != 0) {
        EXPECT_EQ(content_files(store), before) << "a refused run wrote content files";
        return;
    }
    EXPECT_EQ(content_files(store).size(), before.size() + 3);
    const KroResult verified = run_kro({"verify", "--directory", store.string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
}

INSTANTIATE_TEST_SUITE_P(Stores, GenRecords, ::testing::ValuesIn(records_cases()),
                         [](const ::testing::TestParamInfo<RecordsCase>& info) { return info.param.name; });

std::string read_text(const fs::path& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

// The names in the chain-tip directory of `store`.
std::set<std::string> marker_names(const fs::path& store) {
    std::set<std::string> names;
    const fs::path roots = store / ".metadata" / "roots";
    if (!fs::exists(roots)) return names;
    for (const auto& e : fs::directory_iterator(roots)) names.insert(e.path().filename());
    return names;
}

struct ListingCase {
    std::string name;     // a valid test name
    bool existing_store;  // a store of two files is there before the run
    // How many listings of the chain-tip directory find it empty; none: every one.
    std::optional<int> empty_listings;
    int status;
    std::string verified;  // verify's findings after the run, all of them; "{store}" stands for the store
};

void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

class GenListing : public ::testing::TestWithParam<ListingCase> {};

// A listing of the chain-tip directory that lacks the marker the run has just written (a stale
// listing on a network or FUSE file system ends at once) is taken again; when the marker is still
// missing, the run fails without an aggregate rather than leave one that leaves its marker out. Its
// files and marker are in place and sound: the aggregate over what the directory holds makes the
// store verify clean.
TEST_P(GenListing, AnAggregateAlwaysCoversTheRunsOwnMarker) {
    const ListingCase& c = GetParam();
    ScratchDir scratch;
    const fs::path store = scratch / "store";
    if (c.existing_store) kro_gen_store(store, 2, "4KB", "records");
    const size_t files_before = fs::exists(store) ? content_files(store).size() : 0;
    const std::set<std::string> markers_before = marker_names(store);
    const std::optional<std::string> aggregate_before =
        c.existing_store ? std::optional(read_text(store / ".metadata" / "all")) : std::nullopt;

    std::map<std::string, std::string> shim{{"KRO_FAILING_CALLS", "empty-listing"}};
    if (c.empty_listings) shim.emplace("KRO_EMPTY_LISTINGS", std::to_string(*c.empty_listings));
    KroRun run;
    run.args = {"gen", "--directory", store.string(), "--max-files", "3", "--file-size", "4KB"};
    run.env = shim_env(shim);
    const KroResult result = run_kro(run);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, c.status == 0 ? std::string()
                                        : with_store("error: listing the chain-tip markers at "
                                                     "{store}/.metadata/roots: the listing lacks the "
                                                     "marker just written\n",
                                                     store));
    EXPECT_EQ(temporary_files(store), std::vector<std::string>{});
    EXPECT_EQ(content_files(store).size(), files_before + 3);
    const std::set<std::string> markers = marker_names(store);
    EXPECT_EQ(markers.size(), markers_before.size() + 1) << "the run's marker is not in place";
    std::vector<std::string> metadata;
    for (const auto& e : fs::directory_iterator(store / ".metadata")) metadata.push_back(e.path().filename());
    std::ranges::sort(metadata);
    const std::vector<std::string> expected_metadata = c.existing_store || c.status == 0
                                                           ? std::vector<std::string>{"all", "roots"}
                                                           : std::vector<std::string>{"roots"};
    EXPECT_EQ(metadata, expected_metadata) << "an aggregate or its temporary file";
    if (c.status != 0 && aggregate_before) {
        EXPECT_EQ(read_text(store / ".metadata" / "all"), *aggregate_before) << "a failed run replaced it";
    }

    const std::string shown = store.string();
    const KroResult verified = run_kro({"verify", "--directory", shown});
    EXPECT_EQ(verified.status, c.status == 0 ? 0 : 1) << verified.err;
    EXPECT_EQ(verified.out, header_lines(shown) + std::string(c.status == 0 ? VERIFY_PASSED : VERIFY_FAILED));
    EXPECT_EQ(verified.err, with_store(c.verified, store));
    if (c.status == 0) return;

    std::vector<std::string> names(markers.begin(), markers.end());
    write_file(store / ".metadata" / "all", format::encode_hex(format::chain_tip_aggregate_of(names)));
    const KroResult mended = run_kro({"verify", "--directory", shown});
    EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
    EXPECT_EQ(mended.out, header_lines(shown) + std::string(VERIFY_PASSED));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, GenListing,
    ::testing::Values(
        ListingCase{"EveryListingEmptyInANewStore", false, std::nullopt, 1,
                    "ERROR: reading the chain-tip aggregate at {store}/.metadata/all: No such file or "
                    "directory\n"},
        ListingCase{"EveryListingEmptyInAStore", true, std::nullopt, 1,
                    "CORRUPTION: Root hash is not valid, roots are missing.\n"},
        ListingCase{"FirstListingEmptyInANewStore", false, 1, 0, ""},
        ListingCase{"FirstListingEmptyInAStore", true, 1, 0, ""}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kro::test
