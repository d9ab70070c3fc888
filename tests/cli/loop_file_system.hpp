#pragma once
// A real file system of one kind (ext4, xfs, btrfs) on a loop device, for the cases that must
// meet what a kernel file system does rather than what the scratch directory's does: when
// listings show new entries, where a file's bytes lie on the device, what reaches the device.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kro::test {

namespace fs = std::filesystem;

// The file systems the device cases run on, by the names mount and mkfs know them by.
inline const std::vector<std::string> LOOP_FILE_SYSTEMS = {"ext4", "xfs", "btrfs"};

// A file system of `type` in a sparse image file of a scratch directory, on a loop device of its
// own, mounted below that directory. Unmounted and detached when it goes, so that a case that
// fails leaves neither behind.
class LoopFileSystem {
  public:
    // Nothing, with `why` set, where this machine cannot do it: not root, no loop device, no mkfs
    // for `type` or no driver for it in the kernel. A step that fails for any other reason fails
    // the case as well. `options` are handed to mount (none when empty).
    static std::optional<LoopFileSystem> make(const fs::path& dir, const std::string& type, std::string& why,
                                              const std::string& options = "");

    LoopFileSystem(LoopFileSystem&& other) noexcept;
    LoopFileSystem& operator=(LoopFileSystem&&) = delete;
    ~LoopFileSystem();

    const fs::path& mount_point() const { return mount_point_; }

    // Keeps every cached page: only a remount, never an unmount.
    void remount_read_only() const;

    // Overwrites `length` bytes of `file` at `offset` (both multiples of 4096) with random bytes,
    // on the device beneath the file system; the file system's cache is not told. Where the
    // kernel refuses writes to a mounted device, the image file under the device takes them.
    void damage_beneath(const fs::path& file, uint64_t offset, size_t length) const;

  private:
    LoopFileSystem(std::string type, fs::path image, fs::path mount_point, std::string device)
        : type_(std::move(type)),
          image_(std::move(image)),
          mount_point_(std::move(mount_point)),
          device_(std::move(device)) {}

    // Where byte `offset` of `file` lies on the device.
    uint64_t physical_offset(const fs::path& file, uint64_t offset) const;

    std::string type_;
    fs::path image_;
    fs::path mount_point_;
    std::string device_;
    bool mounted_ = false;
};

}  // namespace kro::test
