// Single-worker verification throughput against the bare cost of the same work:
// - one 1 GiB v3 file (page cache hot): verify_store with one job against regenerating, comparing
//   and leaf-hashing the same blocks from memory;
// - one 1 GiB v2 file: verify_store with one job against BLAKE2b-160 over memory;
// - 20,000 files of 4096 bytes: files per second against a loop that only opens, reads and closes
//   them, against one that also lists the shard directories to find them, and against one that
//   lists them and does the checks themselves (metadata, header, content compare, file ID).
// Each benchmark alternates the bare loops with verify_store and keeps the best time of each, so
// that load on a shared machine hits both alike; the ratios are printed after the runs. The
// stores are generated on first use into a scratch directory that is removed at the end.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/errors/error.hpp"
#include "base/fd.hpp"
#include "base/fs/file_io.hpp"
#include "format/content.hpp"
#include "format/digest.hpp"
#include "format/file_id.hpp"
#include "format/header.hpp"
#include "gen/generate.hpp"
#include "gen/sizes/size_spec.hpp"
#include "rate_reporter.hpp"
#include "verify/store_walk.hpp"
#include "verify/verify_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kro;
using format::FILE_BLOCK_SIZE;
using format::FormatVersion;
using kro::bench::RateReporter;

constexpr uint64_t LARGE_FILE = uint64_t{1} << 30;
constexpr uint64_t SMALL_FILE = 4096;
constexpr uint64_t SMALL_COUNT = 20000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
    std::exit(1);
}

void generate_store(const fs::path& root, FormatVersion version, uint64_t size, uint64_t count) {
    auto sampler = gen::SizeSampler::from_entropy(gen::SizeSpec{gen::SizeSpec::Fixed{size}});
    if (!sampler) fail("no size sampler");
    auto summary = gen::generate({
        .root = root,
        .max_files = count,
        .sampler = std::move(*sampler),
        .jobs = 8,
        .version = version,
    });
    if (!summary) fail(base::error_chain(summary.error()));
}

std::vector<uint8_t> read_whole(const fs::path& path) {
    std::vector<uint8_t> bytes(fs::file_size(path));
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    auto got = base::read_full(fd.get(), bytes);
    if (!got || *got != bytes.size()) fail("cannot read " + path.native());
    return bytes;
}

// The stores, each generated on first use into one scratch directory that goes at exit.
class Stores {
  public:
    Stores() {
        std::string pattern = (fs::temp_directory_path() / "kro-verify-bench-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
        base_ = pattern;
    }
    ~Stores() {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    const fs::path& store(FormatVersion version, uint64_t size, uint64_t count) {
        const std::string name = fmt::format("v{}-{}x{}", version == FormatVersion::V3 ? 3 : 2, count, size);
        auto found = roots_.find(name);
        if (found != roots_.end()) return found->second;
        const fs::path root = base_ / name;
        generate_store(root, version, size, count);
        return roots_.emplace(name, root).first->second;
    }

    // The only file of a one-file store, read into memory.
    const std::vector<uint8_t>& only_file_bytes(const fs::path& root) {
        auto found = bytes_.find(root);
        if (found != bytes_.end()) return found->second;
        const auto walked = verify::walk_store(root);
        if (!walked || walked->files.size() != 1) fail("the store holds one file");
        return bytes_.emplace(root, read_whole(walked->files.path(0))).first->second;
    }

    const std::vector<fs::path>& files_of(const fs::path& root) {
        auto found = files_.find(root);
        if (found != files_.end()) return found->second;
        auto walked = verify::walk_store(root);
        if (!walked) fail(base::error_chain(walked.error()));
        const verify::FileList& files = walked->files;
        std::vector<fs::path> paths;
        for (size_t i = 0; i < files.size(); ++i) paths.push_back(files.path(i));
        return files_.emplace(root, std::move(paths)).first->second;
    }

  private:
    fs::path base_;
    std::map<std::string, fs::path> roots_;
    std::map<fs::path, std::vector<uint8_t>> bytes_;
    std::map<fs::path, std::vector<fs::path>> files_;
};

Stores& stores() {
    static Stores s;
    return s;
}

const fs::path& large_store(FormatVersion version) {
    return stores().store(version, LARGE_FILE, 1);
}
const fs::path& small_store(FormatVersion version) {
    return stores().store(version, SMALL_FILE, SMALL_COUNT);
}

void verify_clean(const fs::path& root) {
    auto report = verify::verify_store(verify::VerifyOptions{.root = root, .jobs = 1});
    if (!report) fail(base::error_chain(report.error()));
    if (!report->issues.empty()) fail("the bench store has issues: " + root.native());
    benchmark::DoNotOptimize(report->files_checked);
}

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the bare loops and verify_store alternately, so that a load spike on a shared machine hits
// both, and reports the best time of each as a rate together with the ratio of the rates.
void run_pair(benchmark::State& state, double units,
              const std::vector<std::pair<std::string, std::function<void()>>>& bare,
              const std::function<void()>& measured) {
    std::vector<double> best_bare(bare.size(), std::numeric_limits<double>::infinity());
    double best_measured = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        for (size_t i = 0; i < bare.size(); ++i)
            best_bare[i] = std::min(best_bare[i], seconds_of(bare[i].second));
        best_measured = std::min(best_measured, seconds_of(measured));
    }
    state.counters["verify/s"] = units / best_measured;
    for (size_t i = 0; i < bare.size(); ++i) {
        state.counters[bare[i].first + "/s"] = units / best_bare[i];
        state.counters["ratio_" + bare[i].first] = best_bare[i] / best_measured;
    }
}

void BM_V3Large(benchmark::State& state) {
    const fs::path& root = large_store(FormatVersion::V3);
    const std::vector<uint8_t>& file = stores().only_file_bytes(root);
    const auto header = format::Header::parse(file).value();
    format::Shake128 sponge;
    std::vector<uint8_t> expected(FILE_BLOCK_SIZE);
    const auto bare = [&] {
        bool equal = true;
        for (uint64_t b = 0; b < format::v3_leaf_count(file.size()); ++b) {
            const uint64_t start = b * FILE_BLOCK_SIZE;
            const uint64_t len = format::file_block_len(file.size(), b);
            const uint64_t skip = b == 0 ? format::HEADER_LEN : 0;
            const auto want = std::span(expected).first(len - skip);
            format::fill_content_block(sponge, FormatVersion::V3, header.seed(), b, want);
            equal = equal && std::memcmp(file.data() + start + skip, want.data(), want.size()) == 0;
            benchmark::DoNotOptimize(format::leaf_hash(b, std::span(file).subspan(start, len)));
        }
        if (!equal) fail("the in-memory v3 file differs from its content");
    };
    run_pair(state, LARGE_FILE / 1e6, {{"fill_compare_leaf_MB", bare}}, [&] { verify_clean(root); });
}

void BM_V2Large(benchmark::State& state) {
    const fs::path& root = large_store(FormatVersion::V2);
    const std::vector<uint8_t> block(FILE_BLOCK_SIZE, 0x5A);
    const auto bare = [&] {
        format::Blake2b160 hasher;
        for (uint64_t done = 0; done < LARGE_FILE; done += block.size()) hasher.update(block);
        benchmark::DoNotOptimize(hasher.finalize());
    };
    run_pair(state, LARGE_FILE / 1e6, {{"blake2b_MB", bare}}, [&] { verify_clean(root); });
}

void open_read_close(const std::vector<fs::path>& files, std::vector<uint8_t>& buffer) {
    for (const fs::path& path : files) {
        const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) fail("cannot open " + path.native());
        benchmark::DoNotOptimize(base::read_full(fd.get(), buffer));
    }
}

// The files below `dir`, found with nothing but opendir and readdir.
void list_files(const fs::path& dir, std::vector<fs::path>& files) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) fail("cannot list " + dir.native());
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == ".metadata") continue;
        if (entry->d_type == DT_DIR) {
            list_files(dir / name, files);
        } else {
            files.push_back(dir / name);
        }
    }
    ::closedir(handle);
}

// What checking one small file cannot do without: open, metadata, the header, the whole file
// from its start, close; then regenerate and compare the content and compute the file ID.
void check_small_file(const fs::path& path, FormatVersion version, format::Shake128& sponge,
                      std::vector<uint8_t>& bytes, std::vector<uint8_t>& expected) {
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) fail("cannot open " + path.native());
    bytes.resize(static_cast<size_t>(st.st_size));
    auto head = base::read_full(fd.get(), std::span(bytes).first(format::HEADER_LEN));
    auto whole = base::read_at_full(fd.get(), bytes, 0, nullptr);
    if (!head || !whole || *whole != bytes.size()) fail("cannot read " + path.native());
    const auto header = format::Header::parse(std::span(bytes).first(format::HEADER_LEN)).value();
    if (version == FormatVersion::V3) {
        expected.resize(bytes.size() - format::HEADER_LEN);
        format::fill_content_block(sponge, version, header.seed(), 0, expected);
        if (std::memcmp(bytes.data() + format::HEADER_LEN, expected.data(), expected.size()) != 0)
            fail("content differs in " + path.native());
        benchmark::DoNotOptimize(format::merkle_file_id({format::leaf_hash(0, bytes)}, bytes.size()));
    } else {
        format::V2FileIdHasher hasher;
        hasher.update(bytes);
        benchmark::DoNotOptimize(hasher.finalize());
    }
}

void small_files(benchmark::State& state, FormatVersion version) {
    const fs::path& root = small_store(version);
    const std::vector<fs::path>& files = stores().files_of(root);
    std::vector<uint8_t> buffer(SMALL_FILE);
    const auto listed_and_read = [&] {
        std::vector<fs::path> found;
        list_files(root, found);
        open_read_close(found, buffer);
    };
    format::Shake128 sponge;
    std::vector<uint8_t> expected;
    const auto required = [&] {
        std::vector<fs::path> found;
        list_files(root, found);
        for (const fs::path& path : found) check_small_file(path, version, sponge, buffer, expected);
    };
    run_pair(state, static_cast<double>(SMALL_COUNT),
             {{"open_read_close_files", [&] { open_read_close(files, buffer); }},
              {"list_open_read_close_files", listed_and_read},
              {"list_and_check_files", required}},
             [&] { verify_clean(root); });
}

void BM_SmallV3(benchmark::State& state) {
    small_files(state, FormatVersion::V3);
}
void BM_SmallV2(benchmark::State& state) {
    small_files(state, FormatVersion::V2);
}

BENCHMARK(BM_V3Large)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_V2Large)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_SmallV3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SmallV2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A target of 0 marks a figure shown for reference only.
void print_ratio(const RateReporter& reporter, const char* what, const std::string& run,
                 const std::string& ratio, double target) {
    const double value = reporter.get(run, ratio);
    if (value == 0) return;  // filtered out
    if (target <= 0) {
        std::printf("%-62s %6.3f\n", what, value);
        return;
    }
    std::printf("%-62s %6.3f (target %.2f) %s\n", what, value, target,
                value >= target ? "ok" : "BELOW TARGET");
}

}  // namespace

int main(int argc, char** argv) {
    format::initialize_crypto();
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    print_ratio(reporter, "v3 1 GiB: verify_store J=1 / fill+compare+leaf-hash", "BM_V3Large",
                "ratio_fill_compare_leaf_MB", 0.85);
    print_ratio(reporter, "v2 1 GiB: verify_store J=1 / BLAKE2b-160", "BM_V2Large", "ratio_blake2b_MB", 0.9);
    print_ratio(reporter, "20,000 v3 files: files/s / open+read+close", "BM_SmallV3",
                "ratio_open_read_close_files", 0.5);
    print_ratio(reporter, "20,000 v3 files: files/s / listing+open+read+close", "BM_SmallV3",
                "ratio_list_open_read_close_files", 0.5);
    print_ratio(reporter, "20,000 v3 files: files/s / listing + the checks themselves", "BM_SmallV3",
                "ratio_list_and_check_files", 0);
    print_ratio(reporter, "20,000 v2 files: files/s / open+read+close", "BM_SmallV2",
                "ratio_open_read_close_files", 0.5);
    print_ratio(reporter, "20,000 v2 files: files/s / listing+open+read+close", "BM_SmallV2",
                "ratio_list_open_read_close_files", 0.5);
    print_ratio(reporter, "20,000 v2 files: files/s / listing + the checks themselves", "BM_SmallV2",
                "ratio_list_and_check_files", 0);
    benchmark::Shutdown();
    return 0;
}
