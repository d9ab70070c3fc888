#include "base/fs/regular_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kro::base {
namespace {

// Non-blocking and no controlling terminal, should a regular file ever be something that
// could block or take one; a lease held on it then fails the open instead of stalling it.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int PATH_FLAGS = O_PATH | O_CLOEXEC;

std::expected<UniqueFd, IoError> opened(int fd) {
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return UniqueFd(fd);
}

// openat(start, path, flags) for a path of any length. The kernel refuses a path of PATH_MAX bytes
// or more; such a path is walked a piece of whole components at a time, each piece resolved from
// the directory the one before reached, links followed within and at the end of every piece,
// which is how one call would resolve it.
std::expected<UniqueFd, IoError> open_any_length(const Hooks* hooks, int start, const char* path, int flags) {
    auto whole = opened(base::openat(hooks, start, path, flags));
    if (whole || whole.error().code() != ENAMETOOLONG) return whole;
    std::string_view rest(path);
    UniqueFd dir;
    const auto at = [&dir, start] { return dir.valid() ? dir.get() : start; };
    while (rest.size() >= PATH_MAX) {
        const size_t cut = rest.rfind('/', PATH_MAX - 2);
        if (cut == std::string_view::npos) return whole;
        const std::string piece(cut == 0 ? std::string_view("/") : rest.substr(0, cut));
        auto next = opened(base::openat(hooks, at(), piece.c_str(), PATH_FLAGS | O_DIRECTORY));
        if (!next) return next;
        dir = std::move(*next);
        rest.remove_prefix(cut);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    }
    // What is left may be empty, as for a path that ends in a separator: it names the directory.
    const std::string last(rest.empty() ? std::string_view(".") : rest);
    return opened(base::openat(hooks, at(), last.c_str(), flags));
}

// Opens the file that `path_fd` resolved for reading, through the descriptor itself: its entry
// in /proc names exactly that file, whatever the path names by now; `descriptors` is that
// directory when it is open already. The directory is the calling thread's own, since a thread
// may keep a table of descriptors of its own, where the process's would name another file. Where
// /proc is missing the path is opened again and must still name the same file.
std::expected<UniqueFd, IoError> reopen_for_reading(const Hooks* hooks, int path_fd, int start,
                                                    const char* path, const struct stat& metadata,
                                                    int descriptors) {
    std::expected<UniqueFd, IoError> fd;
    if (descriptors >= 0) {
        std::array<char, 16> name{};
        std::to_chars(name.data(), name.data() + name.size() - 1, path_fd);
        fd = opened(base::openat(hooks, descriptors, name.data(), READ_FLAGS));
    } else {
        fd = opened(base::openat(hooks, AT_FDCWD, fmt::format("/proc/thread-self/fd/{}", path_fd).c_str(),
                                 READ_FLAGS));
    }
    if (fd || fd.error().code() != ENOENT) return fd;
    fd = open_any_length(hooks, start, path, READ_FLAGS);
    if (!fd) return fd;
    struct stat now {};
    if (::fstat(fd->get(), &now) != 0) return std::unexpected(IoError::last_os_error());
    if (now.st_dev != metadata.st_dev || now.st_ino != metadata.st_ino) {
        return std::unexpected(
            IoError::with_message(IoErrorKind::Other, "the file was replaced while it was being opened"));
    }
    return fd;
}

std::expected<FileForReading, OpenFailure> open_regular(const Hooks* hooks, int start, const char* path,
                                                        int descriptors) {
    auto resolved = open_any_length(hooks, start, path, PATH_FLAGS);
    if (!resolved) return std::unexpected(OpenFailure{OpenStep::Opening, std::move(resolved.error())});
    FileForReading file;
    if (::fstat(resolved->get(), &file.metadata) != 0) {
        return std::unexpected(OpenFailure{OpenStep::ReadingMetadata, IoError::last_os_error()});
    }
    if (!S_ISREG(file.metadata.st_mode)) return file;
    auto fd = reopen_for_reading(hooks, resolved->get(), start, path, file.metadata, descriptors);
    if (!fd) return std::unexpected(OpenFailure{OpenStep::Opening, std::move(fd.error())});
    file.fd = std::move(*fd);
    return file;
}

}  // namespace

std::expected<FileForReading, OpenFailure> open_regular_for_reading(const char* path) {
    return open_regular(nullptr, AT_FDCWD, path, -1);
}

RegularFileOpener::RegularFileOpener(const Hooks* hooks)
    : hooks_(hooks),
      descriptors_(base::openat(hooks, AT_FDCWD, "/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

std::expected<FileForReading, OpenFailure> RegularFileOpener::open(const char* path) const {
    return open_regular(hooks_, AT_FDCWD, path, descriptors_.get());
}

std::expected<FileForReading, OpenFailure> RegularFileOpener::open_at(int start, const char* path) const {
    return open_regular(hooks_, start, path, descriptors_.get());
}

}  // namespace kro::base
