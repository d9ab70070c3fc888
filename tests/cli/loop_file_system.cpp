#include "loop_file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "base/fd.hpp"
#include "base/page_buffer.hpp"

namespace kro::test {
namespace {

// The output of a shell command and its exit status.
struct Shell {
    std::string out;
    int status;
};

Shell shell(const std::string& command) {
    Shell result{"", -1};
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[512];
    while (::fgets(chunk, sizeof chunk, pipe) != nullptr) result.out += chunk;
    result.status = ::pclose(pipe);
    return result;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Each kind's image: as small as its mkfs takes (btrfs asks for about 110 MiB, xfs for 300 MiB)
// with room for the cases' stores. Sparse, so only what is written takes space.
uint64_t image_size(const std::string& type) {
    if (type == "xfs") return uint64_t{300} << 20;
    if (type == "btrfs") return uint64_t{256} << 20;
    return uint64_t{128} << 20;
}

std::string mkfs_command(const std::string& type, const fs::path& image) {
    const std::string force = type == "ext4" ? "-F" : "-f";
    return "mkfs." + type + " -q " + force + " " + quoted(image);
}

// Whether the running kernel knows `type`; a mount loads its module first if it can.
bool kernel_knows(const std::string& type) {
    std::ifstream known("/proc/filesystems");
    std::string line;
    while (std::getline(known, line)) {
        if (line.substr(line.find('\t') + 1) == type) return true;
    }
    return false;
}

// The number after `word` in `text`, if any.
std::optional<uint64_t> number_after(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        if (token == word && in >> token) return std::stoull(token);
    }
    return std::nullopt;
}

}  // namespace

std::optional<LoopFileSystem> LoopFileSystem::make(const fs::path& dir, const std::string& type,
                                                   std::string& why, const std::string& options) {
    if (::geteuid() != 0) {
        why = "loop devices and mounts need root";
        return std::nullopt;
    }
    if (shell("command -v mkfs." + type).status != 0) {
        why = "mkfs." + type + " is not installed (scripts/install-deps installs it)";
        return std::nullopt;
    }
    const fs::path image = dir / (type + ".img");
    const fs::path mount_point = dir / "mnt";
    fs::create_directory(mount_point);
    {
        std::ofstream(image).close();
        fs::resize_file(image, image_size(type));
    }
    if (const Shell mkfs = shell(mkfs_command(type, image)); mkfs.status != 0) {
        ADD_FAILURE() << "mkfs." << type << " failed: " << mkfs.out;
        return std::nullopt;
    }
    const Shell loop = shell("losetup --find --show " + quoted(image));
    if (loop.status != 0 || loop.out.empty()) {
        why = "no loop device: " + loop.out;
        return std::nullopt;
    }
    LoopFileSystem made(type, image, mount_point, loop.out.substr(0, loop.out.find('\n')));
    const std::string with = options.empty() ? "" : " -o " + options;
    if (const Shell mount = shell("mount -t " + type + with + " " + made.device_ + " " + quoted(mount_point));
        mount.status != 0) {
        if (!kernel_knows(type)) {
            why = "the kernel has no " + type + " driver: " + mount.out;
        } else {
            ADD_FAILURE() << "mounting " << type << " on a loop device failed: " << mount.out;
        }
        return std::nullopt;
    }
    made.mounted_ = true;
    return made;
}

LoopFileSystem::LoopFileSystem(LoopFileSystem&& other) noexcept
    : type_(std::move(other.type_)),
      image_(std::move(other.image_)),
      mount_point_(std::move(other.mount_point_)),
      device_(std::exchange(other.device_, "")),
      mounted_(std::exchange(other.mounted_, false)) {}

LoopFileSystem::~LoopFileSystem() {
    // A lazy unmount where something still holds the file system; the device then goes when it
    // is let go.
    if (mounted_) shell("umount " + quoted(mount_point_) + " || umount -l " + quoted(mount_point_));
    if (!device_.empty()) shell("losetup -d " + device_);
}

void LoopFileSystem::remount_read_only() const {
    ASSERT_EQ(shell("mount -o remount,ro " + quoted(mount_point_)).status, 0);
}

void LoopFileSystem::damage_beneath(const fs::path& file, uint64_t offset, size_t length) const {
    const uint64_t at = physical_offset(file, offset);
    base::PageBuffer bytes(length);
    std::mt19937 random(7);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<uint8_t>(random()); });
    base::UniqueFd device(::open(device_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
    if (!device.valid()) device = base::UniqueFd(::open(image_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
    ASSERT_TRUE(device.valid()) << device_ << ": " << std::strerror(errno);
    ASSERT_EQ(::pwrite(device.get(), bytes.data(), length, static_cast<off_t>(at)),
              static_cast<ssize_t>(length));
}

uint64_t LoopFileSystem::physical_offset(const fs::path& file, uint64_t offset) const {
    // The file's data is written out first: otherwise it may have no place on the device yet.
    const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << file;
    constexpr uint32_t MAX_EXTENTS = 64;
    std::vector<uint64_t> room((sizeof(struct fiemap) + MAX_EXTENTS * sizeof(struct fiemap_extent)) / 8 + 1);
    auto* map = reinterpret_cast<struct fiemap*>(room.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = MAX_EXTENTS;
    EXPECT_EQ(::ioctl(fd.get(), FS_IOC_FIEMAP, map), 0) << std::strerror(errno);
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
        const struct fiemap_extent& extent = map->fm_extents[i];
        if (offset < extent.fe_logical || offset >= extent.fe_logical + extent.fe_length) continue;
        const uint64_t at = extent.fe_physical + (offset - extent.fe_logical);
        if (type_ != "btrfs") return at;
        // btrfs places extents in an address space of its own, which its chunks map onto the
        // device; the map is read from the device once everything is committed there.
        EXPECT_EQ(::syncfs(fd.get()), 0) << std::strerror(errno);
        const Shell mapped = shell("btrfs-map-logical -l " + std::to_string(at) + " -b 4096 " + device_);
        const auto physical = number_after(mapped.out, "physical");
        EXPECT_TRUE(mapped.status == 0 && physical) << mapped.out;
        return physical.value_or(0);
    }
    ADD_FAILURE() << "no extent holds byte " << offset << " of " << file;
    return 0;
}

}  // namespace kro::test
