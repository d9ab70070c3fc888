// Whole-process `kro verify` over stores of different shapes, each figure a ratio to its
// yardstick measured in the same rounds. The stores (made once by `kro gen`, seeded):
// - pareto: a heavy-tailed store of about 5,500 files from 64 KiB to 321 MiB, 3 GiB in all;
// - onebig: 60 files of 1 MiB and one of 1 GiB;
// - eight: 8 files of 256 MiB;
// - small: --small-files files of 4 KiB (100,000 by default).
// Hot, on a memory file system: `kro verify --jobs 8` against the floor of the same files on 8
// threads (every block of every file read, checked and hashed, the blocks of the whole store
// handed out from one counter, the file list and sizes given), target at least 0.85 of its
// speed; for the small store also against a floor that walks the store itself, and --jobs 8
// against --jobs 1, target 5 times the speed. Cold, on a disk file system, after a drop of the
// page cache before every case: `kro verify --jobs 8` of the small store against a walk that
// reads every file whole on 8 and on 32 threads, target at least 0.8 of the faster one's speed.
// With --baseline, every kro case runs with that binary too, in the same rounds.
//
// Rounds run every case once in an order shuffled per round; the table gives each case's median
// and extremes over the rounds and the median over rounds of its yardstick's time divided by
// its own.
//
// usage: store_shapes_bench --kro PATH [--baseline PATH] [--rounds N] [--small-files N]
//                           [--hot-dir DIR] [--cold-dir DIR]
// The hot stores go to --hot-dir, else to $KRO_BENCH_DIR when it is on a memory file system,
// and are kept there for the next run; else to a directory under /dev/shm removed at the end.
// The cold store goes to --cold-dir, else to $KRO_BENCH_DIR when it is on a disk file system,
// and is kept; without either, or without root, the cold cases are skipped.

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bare_verify.hpp"
#include "base/fd.hpp"
#include "base/page_buffer.hpp"
#include "format/content.hpp"
#include "format/file_id.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kro;
using namespace kro::bench;

constexpr uint64_t MIB = 1 << 20;
constexpr uint64_t GIB = MIB << 10;
constexpr unsigned FLOOR_THREADS = 8;

// ---------------------------------------------------------------------------------------------
// Stores

struct Shape {
    std::string name;  // and, after "shapes-", that of its directory
    // One `kro gen` run into the store per entry, its arguments after --directory.
    std::vector<std::vector<std::string>> gens;
    uint64_t bytes;  // about what it takes, for the check of free space
};

std::vector<Shape> hot_shapes(uint64_t small_files) {
    const std::string count = std::to_string(small_files);
    return {
        // This seed's largest file is 321 MiB, about a tenth of the store.
        {"pareto",
         {{"--file-size", "Type=pareto,Min=64KB,Max=1GB,Alpha=1", "--max-disk-usage", "3GB", "--seed",
           "pareto-1", "--jobs", "8"}},
         3 * GIB},
        {"onebig",
         {{"--max-files", "60", "--file-size", "1MB", "--seed", "onebig-small"},
          {"--max-files", "1", "--file-size", "1GB", "--seed", "onebig-large", "--jobs", "8"}},
         GIB + 60 * MIB},
        {"eight", {{"--max-files", "8", "--file-size", "256MB", "--seed", "eight", "--jobs", "8"}}, 2 * GIB},
        {"small-" + count,
         {{"--max-files", count, "--file-size", "4KB", "--seed", "small"}},
         small_files * 8192},
    };
}

bool on_memory_file_system(const fs::path& dir) {
    struct statfs st {};
    return ::statfs(dir.c_str(), &st) == 0 && (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC);
}

uint64_t free_bytes(const fs::path& dir) {
    struct statvfs st {};
    return ::statvfs(dir.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

// Marks a store as completely generated, so that a kept store is not made again. Beside the
// store, not in it: a stray file would be one more file to verify.
fs::path ready_marker(const fs::path& root) {
    return root.parent_path() / (root.filename().native() + ".ready");
}

fs::path store_root(const fs::path& parent, const Shape& shape) {
    return parent / ("shapes-" + shape.name);
}

bool is_ready(const fs::path& parent, const Shape& shape) {
    return fs::exists(ready_marker(store_root(parent, shape)));
}

// Makes the store unless a run before made it; returns its root.
fs::path make_store(const std::string& kro, const fs::path& parent, const Shape& shape) {
    const fs::path root = store_root(parent, shape);
    if (is_ready(parent, shape)) return root;
    std::fprintf(stderr, "generating %s ...\n", root.c_str());
    fs::remove_all(root);
    for (const auto& args : shape.gens) {
        std::vector<std::string> argv = {kro, "gen", "--directory", root.native()};
        argv.insert(argv.end(), args.begin(), args.end());
        run_process(argv);
    }
    std::ofstream(ready_marker(root)).put('1');
    return root;
}

// A store's files as the floor is given them: path, length and the ID their name says, and
// where each file's blocks start in the blocks of the whole store.
struct StoreList {
    struct File {
        fs::path path;
        uint64_t length;
        format::FileId id;
    };
    std::vector<File> files;
    std::vector<uint64_t> first_block;  // one more than files: the last is the store's block count
    uint64_t bytes = 0;
    uint64_t largest = 0;
};

StoreList list_store(const fs::path& root) {
    StoreList list;
    list.first_block.push_back(0);
    for (const auto& path : content_files(root)) {
        const uint64_t length = fs::file_size(path);
        list.files.push_back({path, length, *format::parse_content_path(path)});
        list.first_block.push_back(list.first_block.back() + format::v3_leaf_count(length));
        list.bytes += length;
        list.largest = std::max(list.largest, length);
    }
    return list;
}

// 100000 as "100,000".
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string size_text(uint64_t bytes) {
    char text[32];
    const auto b = static_cast<double>(bytes);
    if (bytes >= GIB)
        std::snprintf(text, sizeof text, "%.2f GiB", b / GIB);
    else if (bytes >= MIB)
        std::snprintf(text, sizeof text, "%.0f MiB", b / MIB);
    else
        std::snprintf(text, sizeof text, "%.0f KiB", b / 1024);
    return text;
}

std::string describe(const StoreList& list) {
    return grouped(list.files.size()) + " files, " + size_text(list.bytes) + ", largest " +
           size_text(list.largest);
}

// ---------------------------------------------------------------------------------------------
// The floor from a file list: the blocks of all files handed out from one counter, file after
// file, so that no thread idles while a block is left. A thread opens each file it takes a block
// of (a large file on every thread); whoever checks a file's last block makes its ID.

double floor_from_list(const StoreList& list, unsigned threads) {
    const uint64_t blocks = list.first_block.back();
    std::vector<format::MerkleHash> leaves(blocks);
    std::vector<std::atomic<uint64_t>> left(list.files.size());
    for (size_t f = 0; f < list.files.size(); ++f) left[f] = list.first_block[f + 1] - list.first_block[f];
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> bad{0};
    const auto work = [&] {
        BareLane lane;
        size_t f = 0;
        size_t opened = list.files.size();
        base::UniqueFd fd;
        format::ContentSeed seed;
        for (uint64_t g; (g = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            while (list.first_block[f + 1] <= g) ++f;
            const auto& file = list.files[f];
            const uint64_t first = list.first_block[f];
            const uint64_t b = g - first;
            if (opened != f) {
                fd = base::UniqueFd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
                if (!fd.valid()) fail("opening " + file.path.native());
                opened = f;
                if (b != 0) seed = read_seed(fd.get(), lane);
            }
            const auto bytes = read_file_block(fd.get(), file.length, b, lane);
            if (b == 0) seed = seed_of(bytes);
            bool equal = true;
            leaves[g] = lane.checker.check(bytes, seed, b, equal);
            if (!equal) bad.fetch_add(1, std::memory_order_relaxed);
            if (left[f].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::vector<format::MerkleHash> own(
                    leaves.begin() + static_cast<ptrdiff_t>(first),
                    leaves.begin() + static_cast<ptrdiff_t>(list.first_block[f + 1]));
                if (format::merkle_file_id(std::move(own), file.length) != file.id)
                    bad.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };
    const auto start = Clock::now();
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    }
    const double seconds = seconds_since(start);
    if (bad != 0) fail("the floor found damaged files");
    return seconds;
}

// ---------------------------------------------------------------------------------------------
// A parallel walk: the store's top directories (its shards, the metadata left out) handed out
// from one queue, each walked depth first with openat and getdents64 by whichever thread takes
// it. Every regular file is handed to visit(lane, directory fd, name, hex), hex being the names
// of its directories below the root and its own run together: in a store, the file's ID.

constexpr size_t DIRENT_BUFFER = 32 * 1024;

// Calls each(name, type) for every entry of an open directory but "." and "..".
template <typename Each>
void for_each_entry(int dirfd, base::PageBuffer& buffer, Each&& each) {
    while (true) {
        const ssize_t n = ::getdents64(dirfd, buffer.data(), buffer.size());
        if (n < 0) fail("listing a directory of the walk");
        if (n == 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("stat in the walk");
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            each(entry->d_name, type);
        }
    }
}

template <typename Lane, typename Visit>
void walk_below(int dirfd, std::string& hex, size_t depth, std::deque<base::PageBuffer>& buffers, Lane& lane,
                Visit& visit) {
    // A buffer per level: the one of this level is still being read when a subdirectory is.
    if (buffers.size() <= depth) buffers.emplace_back(DIRENT_BUFFER);
    for_each_entry(dirfd, buffers[depth], [&](const char* name, unsigned char type) {
        const size_t mark = hex.size();
        hex += name;
        if (type == DT_DIR) {
            const base::UniqueFd sub(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!sub.valid()) fail("opening a directory of the walk");
            walk_below(sub.get(), hex, depth + 1, buffers, lane, visit);
        } else if (type == DT_REG) {
            visit(lane, dirfd, name, std::string_view(hex));
        }
        hex.resize(mark);
    });
}

template <typename Lane, typename Visit>
void parallel_walk(const fs::path& root, unsigned threads, Visit visit) {
    const base::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid()) fail("opening " + root.native());
    std::vector<std::string> shards;
    base::PageBuffer buffer(DIRENT_BUFFER);
    for_each_entry(top.get(), buffer, [&](const char* name, unsigned char type) {
        if (type == DT_DIR && std::string_view(name) != ".metadata") shards.emplace_back(name);
    });
    std::atomic<size_t> next{0};
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            Lane lane;
            std::deque<base::PageBuffer> buffers;
            std::string hex;
            for (size_t s; (s = next.fetch_add(1, std::memory_order_relaxed)) < shards.size();) {
                const base::UniqueFd dir(
                    ::openat(top.get(), shards[s].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!dir.valid()) fail("opening a shard of the walk");
                hex = shards[s];
                walk_below(dir.get(), hex, 0, buffers, lane, visit);
            }
        });
    }
}

// The floor with its own walk: every file found is verified whole by the thread that found it
// (in a store of small files a file is a block).
double floor_with_walk(const fs::path& root, unsigned threads) {
    std::atomic<uint64_t> bad{0};
    const auto start = Clock::now();
    parallel_walk<BareLane>(
        root, threads, [&](BareLane& lane, int dirfd, const char* name, std::string_view hex) {
            const base::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (!fd.valid() || ::fstat(fd.get(), &st) != 0) fail("opening a file of the walk");
            const auto id = format::decode_hex_20(hex);
            if (!id || !bare_verify_file(fd.get(), static_cast<uint64_t>(st.st_size), *id, lane))
                bad.fetch_add(1, std::memory_order_relaxed);
        });
    const double seconds = seconds_since(start);
    if (bad != 0) fail("the floor with its walk found damaged or stray files");
    return seconds;
}

struct ReadLane {
    base::PageBuffer buffer{MIB};
};

// What the device can give a verification of a store: every file read whole, nothing checked.
double walk_and_read(const fs::path& root, unsigned threads) {
    const auto start = Clock::now();
    parallel_walk<ReadLane>(root, threads, [](ReadLane& lane, int dirfd, const char* name, std::string_view) {
        const base::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) fail("opening a file of the walk");
        while (true) {
            const ssize_t n = ::read(fd.get(), lane.buffer.data(), lane.buffer.size());
            if (n < 0) fail("reading a file of the walk");
            if (static_cast<size_t>(n) < lane.buffer.size()) break;
        }
    });
    return seconds_since(start);
}

// ---------------------------------------------------------------------------------------------
// Cases, rounds and the table

struct Case {
    std::string name;
    std::function<double()> run;  // the case's seconds
};

using Samples = std::map<std::string, std::vector<double>>;

Samples run_rounds(const std::vector<Case>& cases, int rounds, bool cold) {
    Samples samples;
    interleaved_rounds(cases.size(), rounds, [&](int round, size_t i) {
        const Case& c = cases[i];
        if (cold) drop_page_cache();
        const double s = c.run();
        samples[c.name].push_back(s);
        std::fprintf(stderr, "round %d  %-40s %8.3f s\n", round + 1, c.name.c_str(), s);
    });
    return samples;
}

// What a row is measured against, and the ratio it should reach.
struct Ratio {
    std::vector<std::string> against;
    std::string label;
    double target;  // 0: shown for the reader, no target
};

struct Row {
    std::string label;
    std::string sample;
    std::vector<Ratio> ratios;
};

struct Section {
    std::string title;
    std::vector<Row> rows;
};

// A row's ratio: the time of the fastest of its yardstick's cases in each round divided by the
// row's time in the same round, the median over rounds.
double median_ratio(const Ratio& ratio, const std::vector<double>& times, const Samples& samples) {
    std::vector<double> per_round;
    for (size_t r = 0; r < times.size(); ++r) {
        double yardstick = samples.at(ratio.against.at(0))[r];
        for (const auto& a : ratio.against) yardstick = std::min(yardstick, samples.at(a)[r]);
        per_round.push_back(yardstick / times[r]);
    }
    return median(per_round);
}

std::string formatted(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string trimmed(const std::string& line) {
    return line.substr(0, line.find_last_not_of(' ') + 1);
}

void print_table(const std::vector<Section>& sections, const Samples& samples) {
    std::printf("\n%-34s %8s  %-17s %6s  %-28s %s\n", "case", "median s", "min-max s", "ratio", "against",
                "target");
    for (const auto& section : sections) {
        std::printf("%s\n", section.title.c_str());
        for (const auto& row : section.rows) {
            const auto& v = samples.at(row.sample);
            const auto [min, max] = std::minmax_element(v.begin(), v.end());
            // The case's times, then each ratio on a line of its own under the first.
            std::string line = formatted("  %-32s %8.3f  %-17s", row.label.c_str(), median(v),
                                         formatted("%.3f-%.3f", *min, *max).c_str());
            const size_t indent = line.size();
            for (size_t i = 0; i < row.ratios.size(); ++i) {
                const Ratio& ratio = row.ratios[i];
                const double m = median_ratio(ratio, v, samples);
                if (i > 0) line = std::string(indent, ' ');
                line += formatted(" %6.2f  %-28s", m, ratio.label.c_str());
                if (ratio.target > 0)
                    line += formatted(" >= %.2f %s", ratio.target, m >= ratio.target ? "ok" : "BELOW");
                std::printf("%s\n", trimmed(line).c_str());
            }
            if (row.ratios.empty()) std::printf("%s\n", trimmed(line).c_str());
        }
    }
}

// The kro binaries measured: the one under test and the baseline, if any.
struct Kro {
    std::string label;
    std::string path;
};

double verify(const std::string& kro, const fs::path& root, unsigned jobs) {
    return run_process({kro, "verify", "--directory", root.native(), "--jobs", std::to_string(jobs)});
}

struct Options {
    std::vector<Kro> kros;
    int rounds = 5;
    uint64_t small_files = 100000;
    std::optional<fs::path> hot_dir;
    std::optional<fs::path> cold_dir;
};

Options parse(int argc, char** argv) {
    Options o;
    std::string kro, baseline;
    for_each_option(argc, argv, [&](const std::string& a, const auto& value) {
        if (a == "--kro")
            kro = value();
        else if (a == "--baseline")
            baseline = value();
        else if (a == "--rounds")
            o.rounds = std::stoi(value());
        else if (a == "--small-files")
            o.small_files = std::stoull(value());
        else if (a == "--hot-dir")
            o.hot_dir = value();
        else if (a == "--cold-dir")
            o.cold_dir = value();
        else
            fail("unknown argument " + a);
    });
    if (!kro.empty()) o.kros.push_back({"kro", fs::absolute(kro)});
    if (!baseline.empty()) o.kros.push_back({"baseline", fs::absolute(baseline)});
    if (o.rounds < 1) fail("--rounds must be at least 1");
    // Fewer files would measure the start of a run more than its work.
    if (o.small_files < 50000) fail("--small-files must be at least 50000");
    return o;
}

// A directory of the run's own under /dev/shm. Its stores hold gigabytes of a shared machine's
// memory, so a guardian process removes it once the run has ended in whatever way, interrupted or
// killed included: it waits for the end of a pipe that the run and every program the run starts
// hold open, and ignores the interrupts that end them. Made before any thread starts.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = "/dev/shm/kro-shapes-bench.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a directory under /dev/shm");
        path_ = pattern;
        int ends[2];
        if (::pipe(ends) != 0) fail("cannot make the guardian's pipe");
        const pid_t guardian = ::fork();
        if (guardian < 0) fail("cannot start the guardian of " + path_.native());
        if (guardian == 0) guard(ends[0], ends[1]);
        ::close(ends[0]);
        held_ = base::UniqueFd(ends[1]);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    [[noreturn]] void guard(int read_end, int write_end) const {
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_IGN);
        ::close(write_end);
        char byte;
        while (::read(read_end, &byte, 1) < 0 && errno == EINTR) {
        }
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        ::_exit(0);
    }

    fs::path path_;
    base::UniqueFd held_;  // the pipe's write end; programs started inherit it
};

std::optional<fs::path> hot_parent(const Options& o, const char* kept, std::optional<ScratchDir>& scratch) {
    if (o.hot_dir) {
        if (on_memory_file_system(*o.hot_dir)) return o.hot_dir;
        std::printf("hot cases skipped: %s is not on a memory file system\n", o.hot_dir->c_str());
        return std::nullopt;
    }
    if (kept != nullptr && on_memory_file_system(kept)) return fs::path(kept);
    if (!on_memory_file_system("/dev/shm")) {
        std::printf("hot cases skipped: no /dev/shm; give --hot-dir on a memory file system\n");
        return std::nullopt;
    }
    return scratch.emplace().path();
}

std::optional<fs::path> cold_parent(const Options& o, const char* kept) {
    std::optional<fs::path> dir = o.cold_dir;
    if (!dir && kept != nullptr && !on_memory_file_system(kept)) dir = kept;
    if (!dir) {
        std::printf("cold cases skipped: give --cold-dir or $KRO_BENCH_DIR on a disk file system\n");
        return std::nullopt;
    }
    if (on_memory_file_system(*dir)) {
        std::printf("cold cases skipped: %s is on a memory file system\n", dir->c_str());
        return std::nullopt;
    }
    if (!try_drop_page_cache()) {
        std::printf("cold cases skipped: dropping the page cache needs root\n");
        return std::nullopt;
    }
    return dir;
}

// Whether `parent` holds what the stores not yet made there take.
bool room_for(const char* cases, const fs::path& parent, const std::vector<Shape>& shapes) {
    uint64_t need = 0;
    for (const auto& shape : shapes) {
        if (!is_ready(parent, shape)) need += shape.bytes;
    }
    if (need == 0 || need + GIB <= free_bytes(parent)) return true;
    std::printf("%s cases skipped: the stores need %.1f GiB and %s has %.1f GiB free\n", cases,
                static_cast<double>(need + GIB) / GIB, parent.c_str(),
                static_cast<double>(free_bytes(parent)) / GIB);
    return false;
}

std::vector<Section> hot_cases(const Options& o, const fs::path& parent, std::vector<Case>& cases,
                               std::deque<StoreList>& lists) {
    const auto shapes = hot_shapes(o.small_files);
    if (!room_for("hot", parent, shapes)) return {};
    std::vector<Section> sections;
    for (const auto& shape : shapes) {
        const fs::path root = make_store(o.kros.front().path, parent, shape);
        const StoreList& list = lists.emplace_back(list_store(root));
        const bool small = shape.name.starts_with("small");
        const std::string floor = shape.name + "/floor";
        const std::string walked = shape.name + "/floor-walk";
        cases.push_back({floor, [&list] { return floor_from_list(list, FLOOR_THREADS); }});
        Section section{"hot " + shape.name + ": " + describe(list),
                        {{"floor, 8 threads, file list", floor, {}}}};
        if (small) {
            cases.push_back({walked, [root] { return floor_with_walk(root, FLOOR_THREADS); }});
            section.rows.push_back({"floor, 8 threads, own walk", walked, {}});
        }
        for (const auto& kro : o.kros) {
            const std::string eight = shape.name + "/" + kro.label + "-8";
            const std::string one = shape.name + "/" + kro.label + "-1";
            cases.push_back({eight, [kro, root] { return verify(kro.path, root, 8); }});
            Row row{kro.label + " --jobs 8", eight, {{{floor}, "floor, 8 threads, file list", 0.85}}};
            if (small) {
                cases.push_back({one, [kro, root] { return verify(kro.path, root, 1); }});
                row.ratios.push_back({{walked}, "floor, 8 threads, own walk", 0});
                row.ratios.push_back({{one}, kro.label + " --jobs 1", 5});
            }
            section.rows.push_back(row);
            if (small) section.rows.push_back({kro.label + " --jobs 1", one, {}});
        }
        sections.push_back(section);
    }
    return sections;
}

std::vector<Section> cold_cases(const Options& o, const fs::path& parent, std::vector<Case>& cases) {
    const Shape shape = hot_shapes(o.small_files).back();
    if (!room_for("cold", parent, {shape})) return {};
    const fs::path root = make_store(o.kros.front().path, parent, shape);
    Section section{
        "cold " + shape.name + " on " + parent.native() + ": " + grouped(o.small_files) + " files of 4 KiB",
        {}};
    std::vector<std::string> walks;
    for (const unsigned threads : {8u, 32u}) {
        const std::string name = "cold/walk-read-" + std::to_string(threads);
        cases.push_back({name, [root, threads] { return walk_and_read(root, threads); }});
        section.rows.push_back({"walk and read, " + std::to_string(threads) + " threads", name, {}});
        walks.push_back(name);
    }
    for (const auto& kro : o.kros) {
        const std::string name = "cold/" + kro.label + "-8";
        cases.push_back({name, [kro, root] { return verify(kro.path, root, 8); }});
        section.rows.push_back({kro.label + " --jobs 8", name, {{walks, "faster walk and read", 0.8}}});
    }
    return {section};
}

}  // namespace

int main(int argc, char** argv) {
    format::initialize_crypto();
    const Options o = parse(argc, argv);
    if (o.kros.empty()) {
        std::printf("store_shapes_bench: skipped, needs --kro PATH (bench/verify_shapes.sh gives it)\n");
        return 0;
    }
    const char* kept = std::getenv("KRO_BENCH_DIR");
    std::printf("kro verify on stores of several shapes, rounds: %d, kro: %s", o.rounds,
                o.kros[0].path.c_str());
    if (o.kros.size() > 1) std::printf(", baseline: %s", o.kros[1].path.c_str());
    std::printf("\n");

    std::vector<Section> sections;
    Samples samples;
    std::deque<StoreList> lists;  // what the floor cases refer to
    std::optional<ScratchDir> scratch;
    if (const auto parent = hot_parent(o, kept, scratch)) {
        std::vector<Case> cases;
        sections = hot_cases(o, *parent, cases, lists);
        samples = run_rounds(cases, o.rounds, false);
    }
    if (const auto parent = cold_parent(o, kept)) {
        std::vector<Case> cases;
        for (auto& section : cold_cases(o, *parent, cases)) sections.push_back(std::move(section));
        samples.merge(run_rounds(cases, o.rounds, true));
    }
    if (!sections.empty()) print_table(sections, samples);
    return 0;
}
