// `kro verify` end to end: stores made with `kro gen`, damaged here, verified by the built binary.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "content_fixture.hpp"
#include "format/file_id.hpp"
#include "format/header.hpp"
#include "format/hex.hpp"
#include "format/store_path.hpp"
#include "kro_process.hpp"

namespace kro::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The rule is 32 copies of "─" on each side of " Error Analysis ", with a blank line before it;
// the report prints this once, ahead of the first file's analysis.
const std::string TITLE = [] {
    std::string rule;
    for (int i = 0; i < 32; ++i) rule += "─";
    return "\n" + rule + " Error Analysis " + rule + "\n";
}();
// The scale line under every map: "0%", 56 spaces and "100%".
const std::string SCALE = "0%" + std::string(56, ' ') + "100%\n";
// Matches any SGR escape sequence (ESC, '[', digits and semicolons, 'm'); the colour tests use it
// to show that no colour reached a stream.
const std::regex SGR("\x1b\\[[0-9;]*m");

// Joins `n` copies of `piece`; n of 0 gives an empty string, which map_line relies on when a range
// touches either edge.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The map line of one damaged range [first, last] of cells, colour off.
std::string map_line(std::size_t first, std::size_t last) {
    // Always 60 cells, numbered 0 to 59; first must not exceed last and last must not exceed 59,
    // or the counts wrap around as size_t. Example: map_line(24, 49) is 24 "━", 26 "█" and 10 "━",
    // which is 4,096–8,192 of a 10,000-byte file scaled to 60 cells.
    return repeat("━", first) + repeat("█", last - first + 1) + repeat("━", 59 - last) + "\n";
}

// The content seed of a file's header, as the report prints it.
std::string seed_hex(const fs::path& path) {
    // The whole file is read, and the seed is taken from byte 20 of the header for
    // ContentSeed::LEN bytes, then hex-encoded.
    const std::vector<uint8_t> bytes = read_file(path);
    return format::encode_hex(std::span(bytes).subspan(20, format::ContentSeed::LEN));
}

// The path must be a content path of the store: the parsed optional is dereferenced unchecked.
format::FileId id_of_path(const fs::path& path) {
    return *format::parse_content_path(path);
}

// The v3 file ID of a file as it is on disk.
format::FileId v3_id_on_disk(const fs::path& path) {
    // Computed from the bytes as they are now, so after damage it is the "actual" ID kro reports,
    // not the one the path names.
    return file_id_of(read_file(path), format::FormatVersion::V3);
}

// Each test gets its own scratch directory, so stores never carry over between tests; within a
// test, each generate() call adds one more chain to the same store.
class VerifyCommand : public ::testing::Test {
  protected:
    // A v3 store of `count` files of `size` bytes, one chain, reproducible from `seed`.
    void generate(int count, std::string_view size, std::string_view seed = "render") {
        kro_gen_store(store_, count, size, seed);
    }

    // The content files of each chain in the order they were generated (a chain's first file has
    // no parent); chains in the order of their markers' names.
    std::vector<fs::path> chain() const {
        // Each marker in .metadata/roots is named by the hex ID of a chain's tip.
        std::vector<fs::path> markers;
        for (const fs::directory_entry& marker : fs::directory_iterator(store_ / ".metadata" / "roots")) {
            markers.push_back(marker.path());
        }
        // Sorting the marker names makes the chain order, and so every index a test uses, the same
        // on every run.
        std::sort(markers.begin(), markers.end());
        std::vector<fs::path> files;
        for (const fs::path& marker : markers) {
            std::vector<fs::path> chain;
            // Walks from the tip back to the chain's first file; a zero ID ends the walk.
            format::FileId id = *format::decode_hex_20(marker.filename().string());
            while (!id.is_zero()) {
                const fs::path path = format::store_path_of(store_, id);
                // Inserting at the front reverses the walk, so the chain's first file comes first
                // and its tip last; for a three-file chain, [0] is the first file and [2] the tip.
                chain.insert(chain.begin(), path);
                const std::vector<uint8_t> bytes = read_file(path);
                // A content file begins with its parent's file ID, so this step moves to the
                // parent. Every file on the way is read, so chain() must be called before a file
                // of the chain is removed or moved.
                std::copy_n(bytes.begin(), format::FileId::LEN, id.bytes.begin());
            }
            files.insert(files.end(), chain.begin(), chain.end());
        }
        return files;
    }

    // The extra flags go after the directory, so callers add only --jobs, --chunk-size and the
    // like.
    KroResult verify(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"verify", "--directory", store_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_kro(args);
    }

    // "4,096" is the default chunk size as the report prints it; tests that pass --chunk-size give
    // its printed form here.
    std::string header_lines(std::string_view chunk = "4,096") const {
        return test::header_lines(store_.string(), chunk);
    }

    ScratchDir scratch_;
    // dir_ is a reference into scratch_, and store_ is built from dir_; both depend on the members
    // being declared, and so initialised, in this order.
    const fs::path& dir_ = scratch_.path();
    const fs::path store_ = dir_ / "store";
};

// The clean report is exactly the header lines and the verdict, with nothing on standard error.
TEST_F(VerifyCommand, CleanStorePrintsTheHeaderAndTheSuccessVerdict) {
    generate(4, "5000");
    const KroResult clean = verify();
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, header_lines() + std::string(VERIFY_PASSED));
    EXPECT_EQ(clean.err, "");

    // The user's chunk size is shown as given, before it is clamped to 64 MiB.
    const KroResult large = verify({"--chunk-size", "100000000", "--jobs", "3"});
    EXPECT_EQ(large.status, 0);
    EXPECT_EQ(large.out, header_lines("100,000,000") + std::string(VERIFY_PASSED));
}

// With no --directory, the header shows the current directory fully resolved, which is why
// fs::canonical is applied to the expected path.
TEST_F(VerifyCommand, DefaultDirectoryIsTheCurrentOne) {
    generate(2, "5000");
    KroRun run;
    run.args = {"verify"};
    run.env = {{"TERM", std::nullopt}, {"NO_COLOR", std::nullopt}};
    run.cwd = store_.string();
    const KroResult result = run_kro(run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, fmt::format("Verifying file contents in: {}\nAnalysis chunk size: 4,096 bytes\n{}",
                                      fs::canonical(store_).string(), VERIFY_PASSED));
}

// Unlike the test above, --directory is passed but empty; the header then shows an empty path
// instead of the resolved current directory.
TEST_F(VerifyCommand, EmptyDirectoryIsTheCurrentOneWithPathsAsTyped) {
    // gen writes into the current directory when given an empty one; verify reads it back.
    fs::create_directories(store_);
    const auto in_store = [&](std::vector<std::string> args) {
        KroRun run;
        run.args = std::move(args);
        run.env = {{"TERM", std::nullopt}, {"NO_COLOR", std::nullopt}};
        run.cwd = store_.string();
        return run_kro(run);
    };
    const KroResult generated = in_store({"gen", "--directory", "", "--max-files", "3", "--seed", "empty"});
    ASSERT_EQ(generated.status, 0) << generated.err;
    const KroResult clean = in_store({"verify", "--directory", ""});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, test::header_lines("") + std::string(VERIFY_PASSED));
    EXPECT_EQ(clean.err, "");

    // The paths of findings are relative, as the empty directory joins them.
    write_file(store_ / "stray", "x");
    // One job keeps the single finding's lines in a fixed order.
    const KroResult stray = in_store({"verify", "--directory", "", "--jobs", "1"});
    EXPECT_EQ(stray.status, 1);
    EXPECT_EQ(stray.out, test::header_lines("") + std::string(VERIFY_FAILED));
    // A stray file yields two findings: its name is not a content path, and no file references it;
    // with an empty directory, both name it as "stray".
    EXPECT_EQ(stray.err,
              "ERROR: Invalid KRO path layout: stray\nORPHAN: File not referenced by any files: stray\n");
}

// 4,096 zero bytes at offset 4,096 of a 10,000-byte middle file: 4,096 / 10,000 = 40.96%, and the
// map marks cells 24 to 49. The header before offset 4,096 is untouched, so header validation
// passes.
TEST_F(VerifyCommand, ZeroedBlockIsAnalysed) {
    generate(3, "10000");
    // The middle file of three has both a parent and a child.
    const fs::path damaged = chain()[1];
    overwrite(damaged, 4096, std::string(4096, '\0'));
    // Taken after the damage, so it is the ID kro computes from the zeroed file.
    const format::FileId actual = v3_id_on_disk(damaged);

    const KroResult result = verify();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              fmt::format("CORRUPTION: Invalid file ID for file \"{}\": actual KRO-Merkle-BLAKE3-160 {}\n",
                          damaged.string(), actual));
    const std::string analysis = fmt::format(
        "\n"
        "File: {path}\n"
        "Status: CONTENT CORRUPTED\n"
        "Actual Size          10,000 bytes\n"
        "Header Size          10,000 bytes\n"
        "Expected v3 file ID  {expected}\n"
        "Actual v3 file ID    {actual}\n"
        "\n"
        "Header Validation: PASSED\n"
        "Content Seed: {seed}\n"
        "\n"
        "Corruption Analysis\n"
        "  Analysis size: 10,000\n"
        "  Bytes corrupted: 4,096 (40.96%)\n"
        "  Regions: 1\n"
        "\n"
        "  Region 1: Offset 4,096–8,192 (4,096 bytes)\n"
        "    Pattern: zero-filled\n"
        "    Details: All bytes are 0x00\n"
        "\n"
        "Visualization:\n"
        "{map}{scale}",
        fmt::arg("path", damaged.string()), fmt::arg("expected", id_of_path(damaged)),
        fmt::arg("actual", actual), fmt::arg("seed", seed_hex(damaged)), fmt::arg("map", map_line(24, 49)),
        fmt::arg("scale", SCALE));
    // One analysis per damaged file, after the title and before a blank line and the verdict.
    EXPECT_EQ(result.out, header_lines() + TITLE + analysis + "\n" + std::string(VERIFY_FAILED));
}

// One file is cut from 10,000 to 7,000 bytes and another grows to 10,100. Truncated: 3,000 missing
// of 10,000 = 30.00%, mapped from cell 42 (7,000 × 60 / 10,000) to 59. Extended: 100 of 10,100 ≈
// 0.99%, and the region starts at cell 59 (10,000 × 60 / 10,100 ≈ 59.4).
TEST_F(VerifyCommand, TruncatedAndExtendedFilesReportSizeAndTail) {
    generate(3, "10000");
    const std::vector<fs::path> files = chain();
    fs::resize_file(files[0], 7000);
    append(files[2], std::string(100, 'x'));
    const KroResult result = verify();
    EXPECT_EQ(result.status, 1);

    // Issue lines follow file order, each file's size finding before its content finding.
    std::vector<fs::path> sorted = {files[0], files[2]};
    // Findings come in path order, not chain order, so the expected text is built over the two
    // paths sorted.
    std::sort(sorted.begin(), sorted.end());
    std::string err;
    std::string analyses;
    for (const fs::path& file : sorted) {
        // Analysis size is the larger of the two sizes: the header's 10,000 for the cut file and
        // the actual 10,100 for the grown one.
        const bool truncated = file == files[0];
        err += fmt::format("CORRUPTION: File size mismatch in {}: expected 10000, got {}\n", file.string(),
                           truncated ? 7000 : 10100);
        err += fmt::format("CORRUPTION: Invalid file ID for file \"{}\": actual KRO-Merkle-BLAKE3-160 {}\n",
                           file.string(), v3_id_on_disk(file));
        analyses += fmt::format(
            "\n"
            "File: {path}\n"
            "Status: CONTENT CORRUPTED\n"
            "Actual Size          {actual_size} bytes\n"
            "Header Size          10,000 bytes\n"
            "Expected v3 file ID  {expected}\n"
            "Actual v3 file ID    {actual}\n"
            "\n"
            "Header Validation: PASSED\n"
            "Content Seed: {seed}\n"
            "\n"
            "Corruption Analysis\n"
            "  Analysis size: {total}\n"
            "  Bytes corrupted: {corrupted}\n"
            "  Regions: 1\n"
            "\n"
            "  Region 1: Offset {region}\n"
            "    Pattern: {pattern}\n"
            "    Details: {details}\n"
            "\n"
            "Visualization:\n"
            "{map}{scale}",
            fmt::arg("path", file.string()), fmt::arg("actual_size", truncated ? "7,000" : "10,100"),
            fmt::arg("expected", id_of_path(file)), fmt::arg("actual", v3_id_on_disk(file)),
            fmt::arg("seed", seed_hex(file)), fmt::arg("total", truncated ? "10,000" : "10,100"),
            fmt::arg("corrupted", truncated ? "3,000 (30.00%)" : "100 (0.99%)"),
            fmt::arg("region", truncated ? "7,000–10,000 (3,000 bytes)" : "10,000–10,100 (100 bytes)"),
            fmt::arg("pattern", truncated ? "truncated" : "extra-bytes"),
            fmt::arg("details",
                     truncated ? "Missing 3,000 bytes at end of file" : "Unexpected 100 extra bytes"),
            fmt::arg("map", truncated ? map_line(42, 59) : map_line(59, 59)), fmt::arg("scale", SCALE));
    }
    // Both files get two lines each: the size mismatch, then the file ID mismatch.
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.out, header_lines() + TITLE + analyses + "\n" + std::string(VERIFY_FAILED));
}

// The first file keeps its content but moves to a path one hex digit away, so the path names a
// different ID.
TEST_F(VerifyCommand, FileMovedToAnotherContentPath) {
    generate(3, "10000");
    const std::vector<fs::path> files = chain();
    const fs::path original = files[0];
    fs::path moved = original;
    std::string name = moved.filename().string();
    // A last character of '0' becomes '1'; any other becomes '0', so the new name always differs
    // from the old.
    name.back() = name.back() == '0' ? '1' : '0';
    moved.replace_filename(name);
    fs::rename(original, moved);
    const KroResult result = verify();
    EXPECT_EQ(result.status, 1);

    // The moved file is sound but misplaced; its child lost its parent; nothing names the new path.
    const std::string moved_line =
        fmt::format("CORRUPTION: Invalid file ID for file \"{}\": actual KRO-Merkle-BLAKE3-160 {}\n",
                    moved.string(), id_of_path(original));
    const std::string parent_line = fmt::format("CORRUPTION: Parent hash not found: {}\n", original.string());
    // The child (files[1]) reports its missing parent, and the findings follow path order, so
    // which line comes first depends on how the moved path compares with the child's path.
    const std::string err =
        moved.string() < files[1].string() ? moved_line + parent_line : parent_line + moved_line;
    EXPECT_EQ(result.err,
              err + fmt::format("ORPHAN: File not referenced by any files: {}\n", moved.string()));
    EXPECT_EQ(result.out, header_lines() + TITLE +
                              fmt::format("\n"
                                          "File: {}\n"
                                          "Status: PATH MISMATCH (content valid)\n"
                                          "File Size       10,000 bytes\n"
                                          "Path indicates  {}\n"
                                          "Actual file ID  {}\n"
                                          "\n"
                                          "The file content is valid but stored at an incorrect path.\n",
                                          moved.string(), id_of_path(moved), id_of_path(original)) +
                              "\n" + std::string(VERIFY_FAILED));
}

// Each case breaks only the chain structure or the metadata, never a file's content, so no
// analysis section is printed.
TEST_F(VerifyCommand, ChainFindingsWithoutContentDamage) {
    struct Case {
        std::string name;
        // Damages the store; returns the expected standard error.
        std::function<std::string(const fs::path& store, const std::vector<fs::path>& chain)> damage;
    };
    // Each lambda damages the store and returns the exact standard error expected for that damage.
    const std::vector<Case> cases = {
        {"stray file",
         [](const fs::path& store, const std::vector<fs::path>&) {
             write_file(store / "stray.txt", "x");
             const std::string stray = (store / "stray.txt").string();
             return fmt::format(
                 "ERROR: Invalid KRO path layout: {0}\nORPHAN: File not referenced by any files: {0}\n",
                 stray);
         }},
        {"removed parent",
         [](const fs::path&, const std::vector<fs::path>& chain) {
             // Removing the first file leaves the second pointing at a parent that is gone.
             fs::remove(chain[0]);
             return fmt::format("CORRUPTION: Parent hash not found: {}\n", chain[0].string());
         }},
        {"removed chain tip",
         [](const fs::path&, const std::vector<fs::path>& chain) {
             // Removing the tip (chain[2]) leaves its parent chain[1] unreferenced while the
             // marker still names the missing tip; the orphan line comes first.
             fs::remove(chain[2]);
             return fmt::format(
                 "ORPHAN: File not referenced by any files: {}\nCORRUPTION: Chain tip not found: {}\n",
                 chain[1].string(), chain[2].string());
         }},
        {"rewritten aggregate",
         [](const fs::path& store, const std::vector<fs::path>&) {
             write_file(store / ".metadata" / "all", std::string(40, '0'));
             return std::string("CORRUPTION: Root hash is not valid, roots are missing.\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // generate() adds a chain to whatever store exists, so each case starts from an empty
        // store to keep exactly three files in chain().
        fs::remove_all(store_);
        generate(3, "2000");
        // chain() is evaluated as an argument before the lambda runs, so it reads the files while
        // all of them still exist.
        const std::string err = c.damage(store_, chain());
        const KroResult result = verify();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, err);
        // Findings without a content mismatch print no analysis.
        EXPECT_EQ(result.out, header_lines() + std::string(VERIFY_FAILED));
    }
}

// Errors that stop the run print the header, one ERROR line, and the failure verdict.
TEST_F(VerifyCommand, RunErrorsPrintTheWholeChain) {
    fs::create_directories(store_);
    const KroResult not_store = verify();
    EXPECT_EQ(not_store.status, 1);
    EXPECT_EQ(not_store.err,
              fmt::format("ERROR: {} is not a valid KRO store (missing .metadata/roots directory)\n",
                          store_.string()));
    EXPECT_EQ(not_store.out, header_lines() + std::string(VERIFY_FAILED));

    // Failures of the operating system: the action, the path and the system's text.
    fs::remove_all(store_);
    generate(2, "2000");
    const fs::path aggregate = store_ / ".metadata" / "all";
    // With the aggregate gone, the run stops with the system's text for the failed read.
    fs::remove(aggregate);
    const KroResult missing = verify();
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              fmt::format("ERROR: reading the chain-tip aggregate at {}: No such file or directory\n",
                          aggregate.string()));
    EXPECT_EQ(missing.out, header_lines() + std::string(VERIFY_FAILED));

    const fs::path roots = store_ / ".metadata" / "roots";
    fs::remove_all(roots);
    // The relative symlink "roots" inside .metadata points at itself, so resolving it loops until
    // the system gives up.
    fs::create_symlink("roots", roots);
    const KroResult loop = verify();
    EXPECT_EQ(loop.status, 1);
    EXPECT_EQ(loop.err,
              fmt::format("ERROR: reading the chain-tip directory at {}: Too many levels of symbolic links\n",
                          roots.string()));
    EXPECT_EQ(loop.out, header_lines() + std::string(VERIFY_FAILED));
}

// remove_cwd deletes the working directory after kro starts in it, so the current directory cannot
// be resolved.
TEST_F(VerifyCommand, UnresolvableCurrentDirectory) {
    const fs::path gone = dir_ / "gone";
    fs::create_directory(gone);
    KroRun run;
    run.args = {"verify"};
    run.env = {{"TERM", std::nullopt}, {"NO_COLOR", std::nullopt}};
    run.cwd = gone.string();
    run.remove_cwd = true;
    const KroResult result = run_kro(run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ERROR: resolving the current directory: No such file or directory\n");
    // With no directory resolved there is no header at all, only the verdict.
    EXPECT_EQ(result.out, std::string(VERIFY_FAILED));
}

// A store with findings of most kinds, one file large enough to be split into lanes.
class VerifyManyFindings : public VerifyCommand {
  protected:
    // Seven files in two chains: one 6MB chain and a chain of six 9000-byte files.
    void SetUp() override {
        VerifyCommand::SetUp();
        generate(1, "6MB", "large");
        generate(6, "9000", "small");
        std::vector<fs::path> files = chain();
        ASSERT_EQ(files.size(), 7u);
        // The only file above 9000 bytes is the 6MB one, whatever the sorted position of its
        // chain.
        const auto large = std::find_if(files.begin(), files.end(),
                                        [](const fs::path& f) { return fs::file_size(f) > 9000; });
        ASSERT_NE(large, files.end());
        // Two separate damaged ranges in the large file, at 3 MiB + 100 and at 5 MiB.
        overwrite(*large, 3 * 1048576 + 100, std::string(20000, '\0'));
        overwrite(*large, 5 * 1048576, std::string(4096, '\x5a'));
        // After the erase, files holds only the six small files in their chain order, so the
        // indices below refer to those.
        files.erase(large);
        overwrite(files[0], 100, "xyz");
        overwrite(files[1], 2048, std::string(2048, '\x01'));
        fs::resize_file(files[2], 8000);
        write_file(store_ / "stray.txt", "x");
        // The removal comes last, after every chain() read, and leaves files[3] without its
        // parent.
        fs::remove(files[4]);
    }
};

// The run with one job is the reference; with two and eight jobs, standard output and standard
// error must match it byte for byte.
TEST_F(VerifyManyFindings, OutputDoesNotDependOnTheWorkerBudget) {
    const KroResult one = verify({"--jobs", "1"});
    EXPECT_EQ(one.status, 1);
    EXPECT_THAT(one.out, HasSubstr("Status: CONTENT CORRUPTED"));
    for (const std::string jobs : {"2", "8"}) {
        const KroResult many = verify({"--jobs", jobs});
        EXPECT_EQ(many.status, 1);
        EXPECT_EQ(many.out, one.out) << "--jobs " << jobs;
        EXPECT_EQ(many.err, one.err) << "--jobs " << jobs;
    }
}

// A store of many small files and a few large ones, some damaged, verified under a low limit of
// open files with far more workers than it holds descriptors for in one table.
class VerifyUnderALowLimit : public VerifyCommand {
  protected:
    void SetUp() override {
        VerifyCommand::SetUp();
        generate(10, "3MB", "large");
        generate(2000, "4KB", "small");
        // 2,010 files in chain order; the sorted marker names decide whether files[3] and
        // files[500] fall in the large chain or the small one.
        std::vector<fs::path> files = chain();
        overwrite(files[3], 2 * 1048576 + 7, std::string(5000, '\0'));
        overwrite(files[500], 100, "xyz");
        write_file(store_ / "stray.txt", "x");
    }

    // Under `open_files` open files; with `shared_table`, every thread of kro keeps to the one
    // table of the process, as where the system refuses a thread a table of its own.
    KroResult verify_limited(uint64_t open_files, std::string jobs, bool shared_table = false) const {
        // open_files_limit caps the open files of the kro process, well below the 64 workers asked
        // for.
        KroRun run;
        run.args = {"verify", "--directory", store_.string(), "--jobs", std::move(jobs)};
        // The shim makes the call named "unshare" fail, standing in for a system that refuses a
        // thread its own descriptor table.
        run.env = shared_table ? shim_env({{"KRO_FAILING_CALLS", "unshare"}})
                               : std::map<std::string, std::optional<std::string>>{
                                     {"TERM", std::nullopt}, {"NO_COLOR", std::nullopt}};
        run.open_files_limit = open_files;
        return run_kro(run);
    }
};

// The reference run has one job and no limit; three limited runs and one with the shared table
// must each reproduce it exactly.
TEST_F(VerifyUnderALowLimit, TheReportIsThatOfOneWorkerEveryTime) {
    const KroResult one = verify({"--jobs", "1"});
    EXPECT_EQ(one.status, 1);
    EXPECT_THAT(one.out, HasSubstr("Status: CONTENT CORRUPTED"));
    for (int round = 0; round < 4; ++round) {
        // Only the last of the four rounds uses the shared table.
        const bool shared_table = round == 3;
        const KroResult many = verify_limited(40, "64", shared_table);
        EXPECT_EQ(many.status, 1) << round;
        EXPECT_EQ(many.out, one.out) << round;
        EXPECT_EQ(many.err, one.err) << round;
    }
}

// A limit too low for even one worker is one error line, before any file is read.
TEST_F(VerifyUnderALowLimit, ALimitTooLowForOneWorkerIsOneError) {
    // With a limit of 8 and four jobs, the run reports the error with the header and verdict and
    // reads no file.
    const KroResult none = verify_limited(8, "4");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, header_lines() + std::string(VERIFY_FAILED));
    EXPECT_THAT(none.err,
                ::testing::MatchesRegex("ERROR: the limit of open files \\(8\\) is too low to verify "
                                        "with: at least [0-9]+ are needed\n"));
}

// Runs verify with TERM set to xterm, chooses which streams are terminals, and optionally sets
// NO_COLOR.
class VerifyColour : public VerifyCommand {
  protected:
    KroResult run(bool stdout_tty, bool stderr_tty,
                  std::optional<std::string> no_color = std::nullopt) const {
        KroRun run;
        run.args = {"verify", "--directory", store_.string()};
        run.env = {{"TERM", "xterm"}, {"NO_COLOR", no_color}};
        run.stdout_tty = stdout_tty;
        run.stderr_tty = stderr_tty;
        return run_kro(run);
    }
};

// Both streams are terminals and NO_COLOR is not set, so each fragment must appear with its escape
// codes. The 26 red cells match zeroing 4,096–8,192 of a 10,000-byte file, as in
// ZeroedBlockIsAnalysed.
TEST_F(VerifyColour, TerminalGetsTheColours) {
    generate(2, "10000");
    overwrite(chain()[0], 4096, std::string(4096, '\0'));
    const KroResult result = run(true, true);
    EXPECT_EQ(result.status, 1);
    const std::string rule = "\x1b[31m" + repeat("─", 32) + "\x1b[0m";
    for (const std::string& piece : std::vector<std::string>{
             fmt::format("Verifying file contents in: \x1b[1m{}\x1b[0m\n", store_.string()),
             "\x1b[2mAnalysis chunk size: 4,096 bytes\x1b[0m",
             "\x1b[31m✗\x1b[0m Verify   \x1b[31m" + repeat("━", 16) + "\x1b[0m 100%",
             "\x1b[1;31mCORRUPTION:\x1b[0m Invalid file ID",
             rule + " Error Analysis " + rule,
             "\x1b[1mFile:\x1b[0m",
             repeat("\x1b[31m█\x1b[0m", 26),
             "\x1b[2m━\x1b[0m",
             "\x1b[31m✗\x1b[0m Verification failed.",
         }) {
        EXPECT_THAT(result.out, HasSubstr(piece));
    }
}

// On a clean store, both the finished progress line and the verdict show a green check mark.
TEST_F(VerifyColour, CleanStoreFinishesTheProgressLineWithACheckMark) {
    generate(2, "5000");
    const KroResult result = run(true, true);
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out,
                HasSubstr("\x1b[32m✓\x1b[0m Verify   \x1b[32m" + repeat("━", 16) + "\x1b[0m 100%"));
    EXPECT_THAT(result.out, HasSubstr("\x1b[32m✓\x1b[0m All files successfully verified."));
}

TEST_F(VerifyColour, NoColorAndRedirectedStreamsGetNone) {
    generate(2, "10000");
    overwrite(chain()[0], 4096, std::string(4096, '\0'));

    // NO_COLOR: the progress line is still drawn, with no colour.
    const KroResult plain = run(true, true, "1");
    EXPECT_EQ(plain.status, 1);
    // NO_COLOR removes every SGR sequence from standard output, yet the progress line is still
    // drawn there because it is a terminal.
    EXPECT_FALSE(std::regex_search(plain.out, SGR)) << plain.out;
    EXPECT_THAT(plain.out, HasSubstr("✗ Verify   " + repeat("━", 16) + " 100%"));

    // Standard output redirected: its text is plain while standard error stays coloured.
    const KroResult redirected = run(false, true);
    EXPECT_EQ(redirected.status, 1);
    // Redirected standard output carries no escape byte at all, while standard error, still a
    // terminal, keeps its colour.
    EXPECT_EQ(redirected.out.find('\x1b'), std::string::npos) << redirected.out;
    EXPECT_THAT(redirected.err, HasSubstr("\x1b[1;31mCORRUPTION:\x1b[0m"));

    // No terminal at all: no escape sequence anywhere, no progress line.
    const KroResult piped = run(false, false);
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
    EXPECT_THAT(piped.err, ::testing::StartsWith("CORRUPTION: Invalid file ID"));
    EXPECT_EQ(piped.err.find('\x1b'), std::string::npos);
}

// Writing to a closed standard output ends the run with status 101 and a message on standard
// error.
TEST_F(VerifyCommand, ClosedStandardOutputStopsTheProgram) {
    generate(2, "5000");
    KroRun run;
    run.args = {"verify", "--directory", store_.string()};
    run.env = {{"TERM", std::nullopt}, {"NO_COLOR", std::nullopt}};
    run.stdout_closed = true;
    const KroResult result = run_kro(run);
    EXPECT_EQ(result.status, 101);
    EXPECT_THAT(result.err, HasSubstr("failed printing to stdout: Broken pipe"));
}

// Address-space limits are unusable when sanitizers reserve more than the limit, so the test is
// skipped then.
TEST_F(VerifyCommand, MemoryThatRunsOutIsAnErrorNotACrash) {
    if (!address_space_limits_work()) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
    // 17 MiB of noise analysed in one-byte chunks: millions of regions, on one thread and on
    // several (three units of 8 MiB), far more than 160 MiB of address space holds.
    generate(1, "17825792");
    const fs::path damaged = chain()[0];
    std::mt19937 rng(7);
    // The noise replaces everything after the header, so the header and the file size stay as gen
    // wrote them.
    std::string noise(17825792 - format::HEADER_LEN, '\0');
    // A fixed seed of 7 makes the noise, and so the failing run, the same every time.
    for (char& c : noise) c = static_cast<char>(rng());
    overwrite(damaged, format::HEADER_LEN, noise);

    for (const char* jobs : {"1", "8"}) {
        KroRun run;
        run.args = {"verify", "--directory", store_.string(), "--chunk-size", "1", "--jobs", jobs};
        // One malloc arena: threads would each reserve 64 MiB of address space for their own.
        run.env = {{"TERM", std::nullopt}, {"NO_COLOR", std::nullopt}, {"MALLOC_ARENA_MAX", "1"}};
        // 160 MiB of address space is far too little for the regions found in 17 MiB analysed in
        // one-byte chunks, so the analysis fails while allocating.
        run.address_space_limit = 160 * 1048576;
        const KroResult result = run_kro(run);
        EXPECT_EQ(result.status, 1) << jobs;
        EXPECT_EQ(result.err,
                  fmt::format("ERROR: analyzing a corrupted file at {}: out of memory\n", damaged.string()))
            << jobs;
        // The out-of-memory failure stops the run with one ERROR line and no analysis; the header
        // shows the chunk size as "1".
        EXPECT_EQ(result.out, header_lines("1") + std::string(VERIFY_FAILED)) << jobs;
    }
}

}  // namespace
}  // namespace kro::test
