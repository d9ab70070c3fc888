#pragma once
// Opening a path for reading without ever opening anything but a regular file. Opening a device
// can act by itself (a terminal is allocated, a serial line raised, a watchdog armed, a tape
// rewound), a fifo or socket holds no stored bytes, and a file a store points at is hostile
// input. So the path is first resolved without opening anything for I/O (an O_PATH descriptor,
// links followed as a plain open follows them), its metadata is taken from that descriptor, and
// only a regular file is then opened for reading, through that same descriptor, so that nothing
// can be swapped in between. A path longer than the system's limit is resolved piece by piece.
// Keeps no state.

#include <sys/stat.h>

#include <cstdint>
#include <expected>

#include "base/errors/io_error.hpp"
#include "base/fd.hpp"
#include "base/hooks.hpp"

namespace kro::base {

struct FileForReading {
    struct stat metadata {};  // of what the path names, links followed
    UniqueFd fd;              // open for reading when, and only when, that is a regular file

    bool is_regular() const { return fd.valid(); }
};

// Which call failed: resolving or opening the path, or taking its metadata.
enum class OpenStep : uint8_t { Opening, ReadingMetadata };

struct OpenFailure {
    OpenStep step;
    IoError error;
};

std::expected<FileForReading, OpenFailure> open_regular_for_reading(const char* path);

// The same for many files: the directory of the thread's descriptors in /proc, through which a
// regular file is opened for reading, is looked up once, not once a file. It names the table of
// the thread that made the opener: use it on that thread only, or on threads that share its table.
// Its opens go through `hooks` (none: null).
class RegularFileOpener {
  public:
    explicit RegularFileOpener(const Hooks* hooks = nullptr);
    std::expected<FileForReading, OpenFailure> open(const char* path) const;
    // The same for `path` resolved from the directory `start` (AT_FDCWD: the working directory):
    // a path below a directory opened once costs the lookup of its own components only.
    std::expected<FileForReading, OpenFailure> open_at(int start, const char* path) const;

  private:
    const Hooks* hooks_;
    UniqueFd descriptors_;  // /proc/thread-self/fd; invalid where there is none
};

}  // namespace kro::base
