/*
 * Tests how a store records chain tips and writes their aggregate. Each tip becomes an empty
 * marker under `.metadata/roots`, named by the tip's hex id. The aggregate `.metadata/all` holds
 * the 40-character hex BLAKE2b-160 of every entry name in that directory, joined in byte-wise
 * order with no separator. Two helpers run a run's steps on their own: record_chain_tip creates
 * the root before entering ChainTipRecords, and write_chain_tip_aggregate enters the records of a
 * root that must already exist. The remaining tests cover failure messages, marker modes under the
 * umask, refusal of a fifo, the rights a run needs under another file-system identity, and
 * ChainTipRecords::check, which must find obstacles without creating anything.
 */
#include "gen/chain_tip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/fs/directory.hpp"
#include "format/digest.hpp"
#include "format/hex.hpp"
#include "format/store_layout.hpp"
#include "support/scratch_dir.hpp"

namespace kro::gen {
namespace {

namespace fs = std::filesystem;

// Reference digest: hashes the bytes of `text` with Blake2b160 and hex-encodes the result, so each
// expected aggregate is computed apart from the code under test.
std::string blake2b160_hex(std::string_view text) {
    format::Blake2b160 h;
    h.update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    return format::encode_hex(h.finalize());
}

// Reads a whole file as text, so the aggregate file can be compared with a hex string.
std::string read_text(const fs::path& path) {
    const auto bytes = testing::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// A run's chain-tip steps on their own: the store root and its marker directory are made as
// needed, then one marker is recorded or the aggregate is written.
std::expected<void, GenerateError> record_chain_tip(const fs::path& root, const format::FileId& tip) {
    // A failure here is reported against the marker directory's path (format::roots_path), not the
    // root itself; FailuresNameTheirActionAndPath expects `.metadata/roots` in the message.
    auto dir = base::Directory::create_root(root);
    if (!dir) {
        return std::unexpected(
            GenerateError::io("creating the chain-tip directory", format::roots_path(root), dir.error()));
    }
    // Entering the records can fail on its own, and that error is passed through unchanged.
    auto records = ChainTipRecords::enter(*dir);
    if (!records) return std::unexpected(std::move(records.error()));
    return records->record(tip);
}

std::expected<AggregateDigest, GenerateError> write_chain_tip_aggregate(const fs::path& root) {
    // The root must already exist: `.value()` throws std::bad_expected_access otherwise, which
    // fails the test.
    const auto dir = base::Directory::open_root(root).value();
    auto records = ChainTipRecords::enter(dir);
    if (!records) return std::unexpected(std::move(records.error()));
    // Every test in this file calls write_aggregate with two null pointers.
    return records->write_aggregate(nullptr, nullptr);
}

// Ids differ only in their first byte, so the byte-wise order of two such hex names follows
// `first`: 0x01 gives "01…" and sorts before 0xf0's "f0…".
format::FileId id_of(uint8_t first) {
    format::FileId id;
    id.bytes[0] = first;
    id.bytes[19] = 0x5a;
    return id;
}

TEST(StoreChainTipTest, OneMarkerHashesItsFortyCharacterName) {
    testing::ScratchDir root;
    const auto tip = id_of(0xc3);
    ASSERT_TRUE(record_chain_tip(root.path(), tip).has_value());
    ASSERT_TRUE(record_chain_tip(root.path(), tip).has_value());  // recorded twice: still one marker
    const auto marker = root / ".metadata" / "roots" / tip.to_hex();
    // A marker carries no content: only its name counts.
    EXPECT_EQ(fs::file_size(marker), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / ".metadata" / "roots"), fs::directory_iterator()),
              1);

    const auto digest = write_chain_tip_aggregate(root.path());
    ASSERT_TRUE(digest.has_value());
    const std::string all = read_text(root / ".metadata" / "all");
    EXPECT_EQ(all.size(), 40u);
    // With one marker, the aggregate is the hash of that marker's 40-character name and nothing
    // else.
    EXPECT_EQ(all, blake2b160_hex(tip.to_hex()));
    // The returned digest and the file agree once the digest is hex-encoded.
    EXPECT_EQ(format::encode_hex(*digest), all);
}

TEST(StoreChainTipTest, EveryEntryCountsInByteWiseOrderWithoutSeparators) {
    testing::ScratchDir root;
    const auto high = id_of(0xf0);
    const auto low = id_of(0x01);
    ASSERT_TRUE(record_chain_tip(root.path(), high).has_value());
    ASSERT_TRUE(record_chain_tip(root.path(), low).has_value());
    ASSERT_TRUE(write_chain_tip_aggregate(root.path()).has_value());
    // `high` was recorded first, yet `low`'s name comes first in the hashed input, with nothing
    // between the two names.
    EXPECT_EQ(read_text(root / ".metadata" / "all"), blake2b160_hex(low.to_hex() + high.to_hex()));

    // A stray file with a non-UTF-8 name, and a directory, change the aggregate.
    const std::string stray = "\xff stray";
    testing::write_file(root / ".metadata" / "roots" / stray, "ignored content");
    fs::create_directory(root / ".metadata" / "roots" / "sub");
    ASSERT_TRUE(write_chain_tip_aggregate(root.path()).has_value());
    // Entries count whatever their type or content, and only their names are hashed. In byte-wise
    // order the hex names ('0'–'9', 'a'–'f') precede "sub" ('s' is above 'f'), and "\xff stray"
    // comes last because 0xff is above every ASCII byte.
    EXPECT_EQ(read_text(root / ".metadata" / "all"),
              blake2b160_hex(low.to_hex() + high.to_hex() + "sub" + stray));
}

TEST(StoreChainTipTest, NoMarkersHashTheEmptyInput) {
    testing::ScratchDir root;
    // The roots directory is made directly, so the aggregate runs over an empty listing.
    fs::create_directories(root / ".metadata" / "roots");
    ASSERT_TRUE(write_chain_tip_aggregate(root.path()).has_value());
    EXPECT_EQ(read_text(root / ".metadata" / "all"), blake2b160_hex(""));
}

// A marker is made with mode 0666 before the umask, as any file a user's program creates.
TEST(StoreChainTipTest, MarkerModeIsWhatTheUmaskLeaves) {
    // Each pair is a umask and the mode it leaves of 0666. For example, 0666 & ~0022 = 0644 and
    // 0666 & ~0077 = 0600.
    const std::vector<std::pair<mode_t, mode_t>> cases = {{0022, 0644}, {0077, 0600}, {0, 0666}};
    for (const auto& [mask, mode] : cases) {
        testing::ScratchDir root;
        // The umask is process-wide, so it is restored right after the call and before any
        // assertion can return early.
        const mode_t previous = ::umask(mask);
        const auto recorded = record_chain_tip(root.path(), id_of(4));
        ::umask(previous);
        ASSERT_TRUE(recorded.has_value()) << base::error_chain(recorded.error());
        struct stat st {};
        ASSERT_EQ(::stat((root / ".metadata" / "roots" / id_of(4).to_hex()).c_str(), &st), 0);
        // The mask 07777 keeps the permission and special bits and drops the file-type bits.
        EXPECT_EQ(st.st_mode & 07777, mode) << "umask " << std::oct << mask;
    }
}

TEST(StoreChainTipTest, FailuresNameTheirActionAndPath) {
    testing::ScratchDir root;
    // A regular file at `.metadata` makes creating `roots` beneath it fail with ENOTDIR.
    testing::write_file(root / ".metadata", "a file where the directory belongs");
    const auto recorded = record_chain_tip(root.path(), id_of(1));
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(base::error_chain(recorded.error()), "creating the chain-tip directory at " +
                                                       (root / ".metadata" / "roots").string() +
                                                       ": Not a directory");

    // The marker directory is gone by the time the markers are listed.
    testing::ScratchDir gone;
    const auto gone_root = base::Directory::open_root(gone.path()).value();
    // The records are entered while `roots` still exists; removing it afterwards means the failure
    // comes from the listing inside write_aggregate.
    const auto records = ChainTipRecords::enter(gone_root).value();
    fs::remove(gone / ".metadata" / "roots");
    const auto listed = records.write_aggregate(nullptr, nullptr);
    ASSERT_FALSE(listed.has_value());
    // message() holds only the action and the path; the cause is left to error_chain.
    EXPECT_EQ(listed.error().message(),
              "listing the chain-tip markers at " + (gone / ".metadata" / "roots").string());

    testing::ScratchDir other;
    // A non-empty directory occupies the marker's name, so the marker cannot be written there.
    fs::create_directories(other / ".metadata" / "roots" / id_of(2).to_hex() / "occupied");
    const auto marker = record_chain_tip(other.path(), id_of(2));
    ASSERT_FALSE(marker.has_value());
    EXPECT_EQ(marker.error().message(), "writing the chain-tip marker at " +
                                            (other / ".metadata" / "roots" / id_of(2).to_hex()).string());
}

// A fifo at the marker's name is refused, not written to or waited for, whether a reader holds
// it open (the open goes through, and what it opened is not a regular file) or not (the open
// would wait for one).
TEST(StoreChainTipTest, AFifoAtTheMarkersNameIsRefusedWithoutWaiting) {
    for (const bool with_reader : {true, false}) {
        testing::ScratchDir root;
        const auto dir = base::Directory::open_root(root.path()).value();
        auto records = ChainTipRecords::enter(dir).value();
        const auto marker = root / ".metadata" / "roots" / id_of(7).to_hex();
        ASSERT_EQ(::mkfifo(marker.c_str(), 0666), 0);
        base::UniqueFd reader;
        // O_NONBLOCK lets the reader's open return at once, though no writer exists yet.
        if (with_reader) reader = base::UniqueFd(::open(marker.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        // This guards that a reader is open exactly in the case meant to have one.
        ASSERT_EQ(reader.valid(), with_reader);
        const auto recorded = records.record(id_of(7));
        ASSERT_FALSE(recorded.has_value()) << "with reader " << with_reader;
        EXPECT_EQ(base::error_chain(recorded.error()),
                  "writing the chain-tip marker at " + marker.string() + ": not a regular file")
            << "with reader " << with_reader;
        // The fifo is left in place rather than replaced.
        EXPECT_TRUE(fs::is_fifo(marker)) << "with reader " << with_reader;
    }
}

// Runs as another user, whose file-system identity is taken for the call when this is root (who
// may read and write anything).
template <typename Call>
auto as_another_user(Call call) {
    // Only root switches identity; any other user already lacks root's rights and runs the call as
    // it is.
    const bool as_root = ::geteuid() == 0;
    // setfsuid and setfsgid change only the identity used for file-system permission checks. The
    // group is set before the user and restored after it.
    if (as_root) {
        ::setfsgid(65534);
        ::setfsuid(65534);
    }
    auto result = call();
    if (as_root) {
        ::setfsuid(0);
        ::setfsgid(0);
    }
    // The result is returned only after the identity has been restored.
    return result;
}

// The records need no right to read `.metadata`: a run lists and locks `roots`, and only writes
// and searches `.metadata`. A `roots` that cannot be listed is refused before a run's first file.
TEST(StoreChainTipTest, RecordsNeedToListRootsButNotTheMetadataDirectory) {
    testing::ScratchDir root;
    const auto dir = base::Directory::open_root(root.path()).value();
    // Entering once as the test's own user creates `.metadata` and `roots`.
    ASSERT_TRUE(ChainTipRecords::enter(dir).has_value());
    // As root, the scratch root itself is opened to everyone, so the other identity can search
    // through it.
    if (::geteuid() == 0) fs::permissions(root.path(), fs::perms::all);
    fs::permissions(root / ".metadata" / "roots", fs::perms::all);
    // `.metadata` keeps write and search for everyone but loses read.
    fs::permissions(root / ".metadata", fs::perms::all & ~fs::perms::owner_read & ~fs::perms::group_read &
                                            ~fs::perms::others_read);
    // Under the other identity, a full run must succeed: enter, lock, record and write the
    // aggregate.
    const auto turn = as_another_user([&]() -> std::expected<void, GenerateError> {
        auto records = ChainTipRecords::enter(dir);
        if (!records) return std::unexpected(std::move(records.error()));
        auto lock = records->lock();
        if (!lock) return std::unexpected(std::move(lock.error()));
        if (auto recorded = records->record(id_of(6)); !recorded) return recorded;
        auto aggregate = records->write_aggregate(nullptr, nullptr);
        if (!aggregate) return std::unexpected(std::move(aggregate.error()));
        return {};
    });
    EXPECT_TRUE(turn.has_value()) << base::error_chain(turn.error());

    fs::permissions(root / ".metadata", fs::perms::all);
    // Now `roots` loses read while `.metadata` is whole again, so only the listing can fail.
    fs::permissions(root / ".metadata" / "roots", fs::perms::all & ~fs::perms::owner_read &
                                                      ~fs::perms::group_read & ~fs::perms::others_read);
    const auto checked = as_another_user([&] { return ChainTipRecords::check(dir); });
    // Rights are restored before the assertions, so an early return from ASSERT does not leave
    // `roots` unreadable.
    fs::permissions(root / ".metadata" / "roots", fs::perms::owner_all);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(base::error_chain(checked.error()), "listing the chain-tip markers at " +
                                                      (root / ".metadata" / "roots").string() +
                                                      ": Permission denied");
}

// What is in the way of the last steps is found before anything is created.
TEST(StoreChainTipTest, CheckRefusesWhatTheLastStepsWouldAndCreatesNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        std::string expected;  // with {meta} for the metadata directory
    };
    // An empty expected message means check succeeds. The first two cases, with nothing or only
    // `.metadata` present, must pass without anything being made.
    const std::vector<Case> cases = {
        {"nothing yet", [](const fs::path&) {}, ""},
        {"metadata without roots", [](const fs::path& r) { fs::create_directory(r / ".metadata"); }, ""},
        {"a file at .metadata", [](const fs::path& r) { testing::write_file(r / ".metadata", ""); },
         "creating the chain-tip directory at {meta}/roots: Not a directory"},
        {"a link at .metadata",
         [](const fs::path& r) {
             fs::create_directories(r / "elsewhere" / "roots");
             // A symlink at `.metadata` is refused with ENOTDIR even though its target holds a
             // `roots` directory: the link is not followed.
             fs::create_directory_symlink(r / "elsewhere", r / ".metadata");
         },
         "creating the chain-tip directory at {meta}/roots: Not a directory"},
        {"a link at roots",
         [](const fs::path& r) {
             fs::create_directories(r / "elsewhere");
             fs::create_directory(r / ".metadata");
             fs::create_directory_symlink(r / "elsewhere", r / ".metadata" / "roots");
         },
         "creating the chain-tip directory at {meta}/roots: Not a directory"},
        {"a directory at the aggregate",
         [](const fs::path& r) { fs::create_directories(r / ".metadata" / "all"); },
         "replacing the aggregate at {meta}/all: Is a directory"},
    };
    for (const Case& c : cases) {
        testing::ScratchDir root;
        c.arrange(root.path());
        std::vector<std::string> before;
        // All paths under the root are snapshotted before check, to be compared afterwards.
        for (const auto& e : fs::recursive_directory_iterator(root.path())) before.push_back(e.path());
        const auto dir = base::Directory::open_root(root.path()).value();
        const auto checked = ChainTipRecords::check(dir);
        std::string meta = (root / ".metadata").string();
        std::string expected = c.expected;
        // The number 6 is the length of "{meta}".
        if (auto at = expected.find("{meta}"); at != std::string::npos) expected.replace(at, 6, meta);
        // A successful check is shown as the empty string, to match the cases that expect none.
        EXPECT_EQ(checked ? std::string() : base::error_chain(checked.error()), expected) << c.name;
        std::vector<std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(root.path())) after.push_back(e.path());
        // check created nothing: the same paths are present afterwards.
        EXPECT_EQ(after, before) << c.name;
    }
}

// Directories that may not be written are refused by the message of the step that would meet
// them first. Only a user without root's rights meets them.
TEST(StoreChainTipTest, CheckRefusesDirectoriesThatCannotBeWritten) {
    // Everything except the three write bits.
    const fs::perms read_only =
        fs::perms::all & ~fs::perms::owner_write & ~fs::perms::group_write & ~fs::perms::others_write;
    struct Case {
        const char* name;
        bool with_roots;
        const char* locked;  // relative to the root
        const char* expected;
    };
    // Each message names the first step that meets the locked directory. Without `roots`, that
    // step is creating it. With `roots`, it is the aggregate's temporary file in `.metadata`. A
    // locked `roots` first refuses the marker.
    const std::vector<Case> cases = {
        {"metadata without roots", false, ".metadata",
         "creating the chain-tip directory at {root}/.metadata/roots"},
        {"metadata with roots", true, ".metadata",
         "creating the aggregate temporary file at {root}/.metadata"},
        {"roots", true, ".metadata/roots", "writing the chain-tip marker at {root}/.metadata/roots"},
    };
    for (const Case& c : cases) {
        testing::ScratchDir root;
        fs::create_directories(root / (c.with_roots ? ".metadata/roots" : ".metadata"));
        // Everything made is opened to all, so only the locked directory refuses the other
        // identity.
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            fs::permissions(e.path(), fs::perms::all);
        if (::geteuid() == 0) fs::permissions(root.path(), fs::perms::all);
        fs::permissions(root / c.locked, read_only);
        const auto dir = base::Directory::open_root(root.path()).value();
        const auto checked = as_another_user([&] { return ChainTipRecords::check(dir); });
        // owner_all is restored before the assertion, so the scratch directory can be removed.
        fs::permissions(root / c.locked, fs::perms::owner_all);
        std::string expected = std::string(c.expected) + ": Permission denied";
        // The number 6 is the length of "{root}".
        expected.replace(expected.find("{root}"), 6, root.path().string());
        EXPECT_EQ(checked ? std::string() : base::error_chain(checked.error()), expected) << c.name;
    }
}

TEST(StoreChainTipTest, FailedRenameKeepsTheOldAggregateAndNoTemporaryFile) {
    testing::ScratchDir root;
    ASSERT_TRUE(record_chain_tip(root.path(), id_of(3)).has_value());
    // A non-empty directory at `all` cannot be replaced by the rename of the new aggregate.
    fs::create_directories(root / ".metadata" / "all" / "occupied");
    const auto written = write_chain_tip_aggregate(root.path());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(),
              "replacing the aggregate at " + (root / ".metadata" / "all").string());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / ".metadata")) names.push_back(e.path().filename());
    std::ranges::sort(names);
    // After the failed rename only `all` and `roots` remain in `.metadata`: the temporary file was
    // removed.
    EXPECT_EQ(names, (std::vector<std::string>{"all", "roots"}));
}

}  // namespace
}  // namespace kro::gen
