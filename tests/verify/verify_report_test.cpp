/*
 * Tests the report types: how a CorruptionReport sums and compares its regions, which class each
 * Issue alternative maps to and how classes format, how ChainIndex links files to parents and
 * decides orphans and canonical versions for any worker count, when a chain tip counts as missing,
 * and the text VerifyError gives. The helpers build the inputs directly. report_with lays out
 * zero-filled regions. Reported turns relative paths and their FileReports into a sorted FileList
 * under "/r", plus a ReportCollector holding each report at its file's index, which is the pair
 * ChainIndex reads.
 */
#include "verify/verify_report.hpp"
#include "verify/chain_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "base/errors/error.hpp"
#include "verify/verify_error.hpp"

namespace kro::verify {
namespace {

using format::FileId;
using format::FormatVersion;

// Never all zero: a parent of all zero bytes is no parent.
FileId id_with(uint8_t first) {
    FileId id;
    id.bytes[0] = first;
    id.bytes[FileId::LEN - 1] = 1;
    return id;
}

// Lays the regions out from offset 60, each one byte past the end of the one before, so no two
// touch: lengths {10, 30} give 60+10 and 71+30. The two lengths are stored as given and do not
// depend on the regions.
CorruptionReport report_with(std::vector<uint64_t> lengths, uint64_t expected_len, uint64_t actual_len) {
    CorruptionReport report{};
    uint64_t offset = 60;
    for (uint64_t length : lengths) {
        report.regions.push_back(CorruptRegion{CorruptionPattern::ZeroFilled{}, offset, length});
        offset += length + 1;
    }
    report.expected_len = expected_len;
    report.actual_len = actual_len;
    return report;
}

TEST(VerifyCorruptionReportTest, BytesPercentAndIntact) {
    // 40 damaged bytes against the expected length of 1000 give 4.0 percent; the actual length of
    // 800 plays no part in the ratio.
    const auto damaged = report_with({10, 30}, 1000, 800);
    EXPECT_EQ(damaged.corrupted_bytes(), 40u);
    EXPECT_DOUBLE_EQ(damaged.percent_corrupted(), 4.0);
    EXPECT_FALSE(damaged.is_intact());

    // With an expected length of 0 the percentage is 0 instead of a division by zero, whatever the
    // regions hold.
    EXPECT_EQ(report_with({5, 7}, 0, 0).percent_corrupted(), 0.0);
    // Intact needs both no region and equal lengths; each of the next two checks breaks one of the
    // two conditions.
    EXPECT_TRUE(report_with({}, 100, 100).is_intact());
    EXPECT_FALSE(report_with({}, 100, 99).is_intact());
    EXPECT_FALSE(report_with({1}, 100, 100).is_intact());
    // Division first, then the factor 100.
    EXPECT_EQ(report_with({1}, 3, 3).percent_corrupted(), 1.0 / 3.0 * 100.0);
    // The sum wraps rather than saturates.
    EXPECT_EQ(report_with({UINT64_MAX, 2}, 10, 10).corrupted_bytes(), 1u);
}

TEST(VerifyIssueTest, ClassesFollowTheVariant) {
    const std::filesystem::path p = "p";
    const format::HeaderError header_error(format::HeaderError::Truncated{10});
    // The cases are listed in variant order and the loop checks each index against its position,
    // so inserting or reordering an alternative shifts the indices and fails here until the list
    // follows.
    const std::vector<std::pair<Issue, IssueClass>> cases = {
        {Issue::InvalidPathLayout{p}, IssueClass::Error},
        {Issue::HeaderCorrupted{p, header_error}, IssueClass::Corruption},
        {Issue::FileSizeMismatch{p, 1, 2}, IssueClass::Corruption},
        {Issue::ContentCorrupted{CorruptionReport{}}, IssueClass::Corruption},
        {Issue::ParentHashNotFound{p, p, FileId{}}, IssueClass::Corruption},
        {Issue::ChainTipNotFound{p, p, FileId{}}, IssueClass::Corruption},
        {Issue::ChainFormatMismatch{p, p, FileId{}, FormatVersion::V3, FormatVersion::V2}, IssueClass::Error},
        {Issue::FileNotReferenced{p}, IssueClass::Orphan},
        {Issue::RootHashInvalid{p, {}, {}}, IssueClass::Corruption},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first.index(), i);
        EXPECT_EQ(cases[i].first.issue_class(), cases[i].second) << i;
    }
    EXPECT_EQ(fmt::format("{}|{}|{}", IssueClass::Error, IssueClass::Corruption, IssueClass::Orphan),
              "ERROR|CORRUPTION|ORPHAN");
    // The width in the format spec is not applied: the class prints as its bare name.
    EXPECT_EQ(fmt::format("[{:>12}]", IssueClass::Orphan), "[ORPHAN]");
}

// The files at `relative` below "/r" and their reports, placed by path.
struct Reported {
    // All paths go into one part rooted at "/r", sorted before the merge. The collector is sized
    // for the merged list, then each report is placed at the index of its full path. index.at
    // throws for a path the list does not hold, and a path given twice keeps a single index.
    Reported(const std::vector<std::pair<std::string, FileReport>>& reports) {
        std::vector<FileList::Part> parts;
        parts.emplace_back("/r");
        for (const auto& [path, report] : reports) parts.back().push_back(path);
        parts.back().sort();
        files = FileList::merge("/r", std::move(parts));
        collector.make_room(files);
        std::map<std::string, size_t> index;
        for (size_t i = 0; i < files.size(); ++i) index[files.native(i)] = i;
        for (const auto& [path, report] : reports) collector.place(index.at("/r/" + path), report);
    }

    // Linear search over the full native paths; an unknown path records a test failure and falls
    // back to index 0 so the caller can carry on.
    size_t index_of(const std::string& path) const {
        for (size_t i = 0; i < files.size(); ++i) {
            if (files.native(i) == "/r/" + path) return i;
        }
        ADD_FAILURE() << path;
        return 0;
    }

    FileList files;
    ReportCollector collector;
};

std::string shard(const FileId& id) {
    return id.shard_path().native();
}

TEST(VerifyChainIndexTest, ParentsAndCanonicalVersionsForEveryWorkerCount) {
    // File i names ID i % 256, at its canonical path when i % 3 != 0 unless a file already sits
    // there, elsewhere otherwise.
    std::vector<std::pair<std::string, FileReport>> reports;
    std::vector<bool> placed(256, false);
    // 300 files over 256 IDs: IDs 0 to 43 occur twice, as file i and as file i + 256.
    for (size_t i = 0; i < 300; ++i) {
        FileReport report;
        const FileId id = id_with(static_cast<uint8_t>(i));  // ids repeat every 256
        report.file_id = id;
        // Every fifth file's version is left unknown.
        report.version = i % 5 == 0 ? std::nullopt : std::optional(format::FormatVersion::V3);
        // Even files name parent i / 2, so the parents are IDs 0 to 149 (file 298 names 149), and
        // IDs 150 to 255 are never named.
        if (i % 2 == 0) report.parent = id_with(static_cast<uint8_t>(i / 2));
        // placed keeps a second file with the same ID off the canonical path once the first has
        // taken it.
        const bool canonical = i % 3 != 0 && !placed[i % 256];
        if (canonical) placed[i % 256] = true;
        report.at_canonical_path = canonical;
        reports.emplace_back(canonical ? shard(id) : "x" + std::to_string(i) + "/" + shard(id), report);
    }
    const Reported reported(reports);
    // The same index is built for several worker counts, up to one per ID, and each count must
    // give the same answers.
    for (uint64_t jobs : {1, 2, 8, 256}) {
        const ChainIndex index(reported.files, reported.collector, jobs, base::ParallelRun(nullptr));
        for (size_t i = 0; i < 256; ++i) {
            const FileId id = id_with(static_cast<uint8_t>(i));
            // Parents 0..149; files at their canonical paths unless i % 3 == 0, also as file i + 256.
            EXPECT_EQ(index.is_referenced(id), i < 150) << i << " jobs " << jobs;
            // Worked: ID 0 has file 0 off its path (0 % 3 == 0) but file 256 on it (256 % 3 == 1);
            // ID 45 has only file 45, off its path; ID 44 has only file 44, on it. A value is
            // expected even where that file's version is unknown (i % 5 == 0), so presence at the
            // path decides, not the version.
            const bool canonical = i % 3 != 0 || (i + 256 < 300 && (i + 256) % 3 != 0);
            ASSERT_EQ(index.canonical_version(id).has_value(), canonical) << i << " jobs " << jobs;
        }
    }
}

// The links and orphans of a small store, and of many files that name one parent, for every
// worker count: parents at canonical paths, only elsewhere, or nowhere; formats that differ; IDs
// at several paths; a chain tip.
TEST(VerifyChainIndexTest, LinksAndOrphans) {
    using V = format::FormatVersion;
    const auto report = [](std::optional<FileId> id, std::optional<V> version, std::optional<FileId> parent) {
        FileReport r;
        r.file_id = id;
        r.version = version;
        r.parent = parent;
        return r;
    };
    const FileId a = id_with(0xA0), b = id_with(0xB0), c = id_with(0xC0), d = id_with(0xD0);
    const FileId e = id_with(0xE0), f = id_with(0xF0), g = id_with(0x10), h = id_with(0x11);
    const FileId z = id_with(0x20), u = id_with(0xAB), missing = id_with(0x40);
    struct Expected {
        std::string path;
        bool broken;
        bool orphan;
    };
    std::vector<std::pair<std::string, FileReport>> reports = {
        {shard(a), report(a, V::V2, std::nullopt)},
        {shard(b), report(b, V::V2, a)},
        {shard(c), report(c, V::V3, a)},         // a v3 child of a v2 parent
        {shard(d), report(d, std::nullopt, b)},  // a bad header of its own
        {shard(e), report(e, V::V3, z)},         // the parent only at other paths
        {"x/" + shard(z), report(z, V::V3, std::nullopt)},
        {"y/" + shard(z), report(z, V::V3, std::nullopt)},
        {shard(f), report(f, V::V3, missing)},  // the parent nowhere
        {shard(g), report(g, V::V2, h)},        // the parent's header is bad
        {shard(h), report(h, std::nullopt, std::nullopt)},
        {"stray", report(std::nullopt, std::nullopt, std::nullopt)},
        {"AB" + shard(u).substr(2), report(u, V::V3, std::nullopt)},  // upper case, a chain tip
        {"w/" + shard(c), report(c, V::V3, a)},                       // a copy elsewhere, its link broken too
        {"v/" + shard(h), report(h, std::nullopt, std::nullopt)},     // a copy of a named parent
    };
    // Broken means the file's own link to its parent fails; orphan means no file names its ID and
    // it is not a tip. A link counts as naming even when it is broken, as e's does for z. h's file
    // sits at its canonical path, so g's link holds although h's header is bad. The copy w/c gets
    // the same verdicts as c, and v/h is no orphan because g names h.
    const std::vector<Expected> expected = {
        {shard(a), false, false},        {shard(b), false, false},
        {shard(c), true, true},          {shard(d), false, true},
        {shard(e), true, true},          {"x/" + shard(z), false, false},
        {"y/" + shard(z), false, false}, {shard(f), true, true},
        {shard(g), false, true},         {shard(h), false, false},
        {"stray", false, true},          {"AB" + shard(u).substr(2), false, false},
        {"w/" + shard(c), true, true},   {"v/" + shard(h), false, false},
    };
    // Many more children of b, over several pieces of the workers.
    for (uint32_t k = 0; k < 10000; ++k) {
        // Byte 0 set to 0x50 keeps these apart from the IDs above, and k in bytes 1 and 2 makes
        // each of the 10000 distinct.
        FileId child = id_with(0x50);
        child.bytes[1] = static_cast<uint8_t>(k >> 8);
        child.bytes[2] = static_cast<uint8_t>(k);
        reports.emplace_back(shard(child), report(child, V::V2, b));
    }
    const Reported reported(reports);
    const std::vector<FileId> tips = {u};
    for (uint64_t jobs : {1, 2, 8}) {
        const ChainIndex index(reported.files, reported.collector, jobs, base::ParallelRun(nullptr));
        for (const Expected& file : expected) {
            const size_t i = reported.index_of(file.path);
            EXPECT_EQ(index.link_is_broken(i), file.broken) << file.path << " jobs " << jobs;
            EXPECT_EQ(index.is_orphan(i, tips), file.orphan) << file.path << " jobs " << jobs;
        }
        size_t orphans = 0;
        for (size_t i = 0; i < reported.files.size(); ++i) orphans += index.is_orphan(i, tips) ? 1 : 0;
        // The 10000 children of b, which no file names, plus c, d, e, f, g, stray and w/c.
        EXPECT_EQ(orphans, 10000u + 7) << "jobs " << jobs;
        // z counts as referenced although e's link to it is broken; u, a tip that no file names,
        // does not.
        EXPECT_TRUE(index.is_referenced(z));
        EXPECT_FALSE(index.is_referenced(u));
    }
}

TEST(VerifyReportTest, MissingTip) {
    const FileList empty;
    EXPECT_FALSE(is_missing_tip(empty, FileId{}));
    // Against an empty list, a nonzero ID is missing.
    EXPECT_TRUE(is_missing_tip(empty, id_with(1)));
    // Present with an unreadable header still counts; not at its canonical path: missing.
    const Reported files({{shard(id_with(1)), FileReport{}}, {"x/" + shard(id_with(2)), FileReport{}}});
    // is_missing_tip is given only the file list, so the default FileReports, which hold no ID, do
    // not affect it.
    EXPECT_FALSE(is_missing_tip(files.files, id_with(1)));
    EXPECT_TRUE(is_missing_tip(files.files, id_with(2)));
}

TEST(VerifyErrorTest, DisplaysSourcesAndDebug) {
    // The root holds a byte that is not valid UTF-8; the message and the debug text show it
    // replaced, not raw.
    const VerifyError not_a_store(VerifyErrorKind::NotAStore{"/data/st\xff"});
    EXPECT_EQ(not_a_store.message(),
              "/data/st\xEF\xBF\xBD is not a valid KRO store (missing .metadata/roots directory)");
    // NotAStore carries no source, so error_chain gives its message alone.
    EXPECT_EQ(not_a_store.source(), nullptr);
    EXPECT_EQ(not_a_store.debug(),
              "VerifyError { inner: VerifyErrorInner { kind: NotAStore { root: \"/data/st\xEF\xBF\xBD\" }, "
              "backtrace: <disabled> } }");

    // An Io error reads as its action followed by "at" and the path. The IoError built from ENOENT
    // becomes its source, and error_chain joins the message and the source with ": ".
    const auto io = VerifyError::io("opening a data file", "/s/ab/cd", base::IoError::from_errno(ENOENT));
    EXPECT_EQ(io.message(), "opening a data file at /s/ab/cd");
    ASSERT_NE(io.source(), nullptr);
    EXPECT_EQ(io.source()->message(), "No such file or directory");
    EXPECT_EQ(base::error_chain(io), "opening a data file at /s/ab/cd: No such file or directory");
    // The debug text nests the kind with all its fields, shows the source with ENOENT's value 2
    // beside its text, and reports the backtrace as disabled.
    EXPECT_EQ(io.debug(),
              "VerifyError { inner: VerifyErrorInner { kind: Io { action: \"opening a data file\", path: "
              "\"/s/ab/cd\", source: Os { code: 2, message: \"No such file or directory\" } }, backtrace: "
              "<disabled> } }");

    const VerifyError nesting(VerifyErrorKind::ExcessiveNesting{"s/a/b"});
    // The limit of 64 is part of the fixed message text.
    EXPECT_EQ(nesting.message(), "store directories nest more than 64 levels deep at s/a/b");
    EXPECT_EQ(nesting.source(), nullptr);
    EXPECT_EQ(
        nesting.debug(),
        "VerifyError { inner: VerifyErrorInner { kind: ExcessiveNesting { path: \"s/a/b\" }, backtrace: "
        "<disabled> } }");
}

}  // namespace
}  // namespace kro::verify
