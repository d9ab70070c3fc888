#include "base/fs/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/file_io.hpp"
#include "support/scratch_dir.hpp"

namespace kro::base {
namespace {

namespace fs = std::filesystem;

// `levels` nested directories of 200-byte names below `top`, made through descriptors since
// their path soon outgrows what one call resolves. Returns the deepest one's path and leaves a
// descriptor of it in `deepest`.
std::string make_deep_dirs(const fs::path& top, int levels, UniqueFd& deepest) {
    deepest = UniqueFd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string path = top.string();
    for (int level = 0; level < levels; ++level) {
        const std::string name(200, static_cast<char>('a' + level));
        EXPECT_EQ(::mkdirat(deepest.get(), name.c_str(), 0755), 0);
        deepest = UniqueFd(::openat(deepest.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        path += "/" + name;
    }
    return path;
}

TEST(OpenRegularForReading, OpensOnlyRegularFiles) {
    const testing::ScratchDir dir;
    testing::write_file(dir / "file", "stored bytes");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink("/dev/null", dir / "device");
    fs::create_symlink(dir / "missing", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "sub");
    struct Case {
        std::string name;
        bool regular;
        mode_t type;
    };
    // A fifo with no writer would block a plain open for reading; here it is never opened. The
    // function and an opener of many files open the same.
    const RegularFileOpener opener;
    const std::vector<std::function<std::expected<FileForReading, OpenFailure>(const char*)>> opens = {
        open_regular_for_reading, [&opener](const char* path) { return opener.open(path); }};
    for (size_t way = 0; way < opens.size(); ++way) {
        for (const Case& c :
             {Case{"file", true, S_IFREG}, Case{"link", true, S_IFREG}, Case{"device", false, S_IFCHR},
              Case{"fifo", false, S_IFIFO}, Case{"sub", false, S_IFDIR}}) {
            auto file = opens[way]((dir / c.name).c_str());
            ASSERT_TRUE(file.has_value()) << c.name << " " << way;
            EXPECT_EQ(file->is_regular(), c.regular) << c.name << " " << way;
            EXPECT_EQ(file->metadata.st_mode & S_IFMT, c.type) << c.name << " " << way;
            if (!c.regular) continue;
            std::vector<uint8_t> bytes(64);
            const auto got = read_full(file->fd.get(), bytes);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(*got)),
                      "stored bytes");
            // Open for reading only.
            EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
        }
        for (const std::string name : {"dangling", "missing"}) {
            auto file = opens[way]((dir / name).c_str());
            ASSERT_FALSE(file.has_value()) << name << " " << way;
            EXPECT_EQ(file.error().step, OpenStep::Opening) << name;
            EXPECT_EQ(file.error().error.message(), "No such file or directory") << name;
        }
    }
}

// Another file renamed over the listed one between the open that resolves the path and the open
// for reading: through /proc the resolved file is read; without /proc the path is opened again,
// and names the other file by then, which is never read as the listed one.
TEST(OpenRegularForReading, AFileReplacedBetweenTheTwoOpensIsNeverReadInItsPlace) {
    struct Opens : Hooks {
        Opens(bool hide_proc, std::function<void()> before_reading)
            : hide_proc(hide_proc), before_reading(std::move(before_reading)) {}
        int openat(int dir, const char* path, int flags) const override {
            if (hide_proc && std::string_view(path).starts_with("/proc/")) {
                errno = ENOENT;
                return -1;
            }
            if ((flags & O_PATH) == 0 && !reading.exchange(true)) before_reading();
            return Hooks::openat(dir, path, flags);
        }
        const bool hide_proc;  // as where /proc is not mounted
        const std::function<void()> before_reading;
        mutable std::atomic<bool> reading{false};
    };
    struct Case {
        const char* name;
        bool hide_proc;
        bool replaced;
        std::string outcome;  // the bytes read, or the error
    };
    for (const Case& c :
         {Case{"through /proc", false, true, "stored bytes"},
          Case{"without /proc", true, false, "stored bytes"},
          Case{"without /proc, replaced", true, true, "the file was replaced while it was being opened"}}) {
        const testing::ScratchDir dir;
        testing::write_file(dir / "listed", "stored bytes");
        testing::write_file(dir / "other", "other bytes");
        const Opens hooks(c.hide_proc, [&] {
            if (c.replaced) fs::rename(dir / "other", dir / "listed");
        });
        const RegularFileOpener opener(&hooks);
        auto file = opener.open((dir / "listed").c_str());
        std::string outcome;
        if (!file) {
            EXPECT_EQ(file.error().step, OpenStep::Opening) << c.name;
            outcome = file.error().error.message();
        } else {
            std::vector<uint8_t> bytes(64);
            const auto got = read_full(file->fd.get(), bytes);
            ASSERT_TRUE(got.has_value()) << c.name;
            outcome.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(*got));
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_TRUE(hooks.reading.load()) << c.name;
    }
}

TEST(OpenRegularForReading, PathsLongerThanTheSystemLimit) {
    const testing::ScratchDir dir;
    testing::write_file(dir / "target", "far away");
    UniqueFd at;
    const std::string deep = make_deep_dirs(dir.path(), 30, at);
    ASSERT_GT(deep.size(), size_t{PATH_MAX});
    // A file, a link and a detour at the bottom, each reached through its whole path.
    const UniqueFd out(::openat(at.get(), "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(out.valid());
    ASSERT_TRUE(write_all(out.get(), testing::as_bytes("deep bytes")).has_value());
    ASSERT_EQ(::symlinkat((dir / "target").c_str(), at.get(), "link"), 0);

    ASSERT_EQ(::mkdirat(at.get(), "dir", 0755), 0);
    // Files whose paths are one byte shorter than the limit, which one call resolves, and exactly
    // as long, which the kernel refuses: 200-byte names down to where a file name can make up the
    // rest.
    const fs::path top = dir / "exact";
    fs::create_directory(top);
    UniqueFd near;
    const std::string shallow =
        make_deep_dirs(top, static_cast<int>((PATH_MAX - 256 - top.native().size()) / 201 + 1), near);
    std::vector<std::pair<std::string, std::string>> cases = {
        {deep + "/file", "deep bytes"}, {deep + "/link", "far away"}, {deep + "/dir/../file", "deep bytes"}};
    for (const size_t length : {size_t{PATH_MAX} - 1, size_t{PATH_MAX}}) {
        const std::string name(length - shallow.size() - 1, 'x');
        const std::string text = fmt::format("{} bytes of path", length);
        const UniqueFd made(
            ::openat(near.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(made.valid()) << length;
        ASSERT_TRUE(write_all(made.get(), testing::as_bytes(text)).has_value());
        cases.emplace_back(shallow + "/" + name, text);
        ASSERT_EQ(cases.back().first.size(), length);
    }
    for (const auto& [path, text] : cases) {
        const std::string name =
            fmt::format("{} bytes, ending {}", path.size(), path.substr(path.size() - 12));
        auto file = open_regular_for_reading(path.c_str());
        ASSERT_TRUE(file.has_value()) << name << ": " << file.error().error.message();
        ASSERT_TRUE(file->is_regular()) << name;
        std::vector<uint8_t> bytes(64);
        const auto got = read_full(file->fd.get(), bytes);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(*got)), text) << name;
    }
    const std::string missing = deep + "/missing";
    auto file = open_regular_for_reading(missing.c_str());
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().error.message(), "No such file or directory");
}

}  // namespace
}  // namespace kro::base
