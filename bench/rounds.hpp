#pragma once
// What the benchmarks that time whole cases in interleaved rounds share: every case once a round
// in an order shuffled per round (a busy spell of a shared machine then spreads over all of them),
// medians over the rounds, whole processes timed from their start to their reaping, and the drop
// of the page cache before a cold case. Header only; each function may be called from any thread
// except where it says otherwise.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace kro::bench {

using Clock = std::chrono::steady_clock;

// Reports what went wrong under the program's name and ends it.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline double seconds_since(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Calls run(round, case) for every case once a round, in an order shuffled per round. The
// shuffle's seed is fixed, so that two runs of a benchmark take the cases in the same orders.
template <typename Run>
void interleaved_rounds(size_t cases, int rounds, Run&& run) {
    std::mt19937 shuffle(12345);
    std::vector<size_t> order(cases);
    for (int round = 0; round < rounds; ++round) {
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), shuffle);
        for (const size_t i : order) run(round, i);
    }
}

// Calls on(name, value) for every option of the command line, value() taking the argument after
// it as its value; the options that the runner of every benchmark passes to all of them
// (--benchmark_...) are left out.
template <typename On>
void for_each_option(int argc, char** argv, On&& on) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name.starts_with("--benchmark_")) continue;
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value of " + name);
            return argv[++i];
        };
        on(name, value);
    }
}

// Writes back every dirty page and drops the whole page cache, dentries and inodes included.
// False without the right to (not root).
inline bool try_drop_page_cache() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool dropped = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    return dropped;
}

inline void drop_page_cache() {
    if (!try_drop_page_cache()) fail("dropping the page cache (needs root)");
}

// Runs the program argv[0] (a path) with `argv`, its output and errors thrown away, and waits
// for it. Returns the wall seconds from its start to its reaping; a program that cannot start
// or exits other than with 0 ends the benchmark.
inline double run_process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) fail("cannot start " + argv[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waiting for " + argv[0]);
    }
    const double seconds = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
        fail("command failed: " + command);
    }
    return seconds;
}

// A shell command line, the same way.
inline double run_command(const std::string& command) {
    return run_process({"/bin/sh", "-c", command});
}

}  // namespace kro::bench
