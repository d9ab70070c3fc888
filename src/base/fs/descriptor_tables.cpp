/*
 * Sizes each worker's share of open descriptors. `for_run` raises the soft limit, then counts what
 * the calling thread's table already holds. `enter` first tries to give the thread a private copy
 * of the table, whose room is the limit less what was copied. Failing that, it carves a share out
 * of the shared room. Shares leave `shared_left_` by compare-and-swap and return when their Seat
 * is destroyed.
 */
#include "base/fs/descriptor_tables.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

namespace kro::base {

namespace {

// Descriptors counted where /proc cannot tell: the three standard streams and a few more.
constexpr uint64_t OPEN_UNKNOWN = 16;

// The descriptors open in the calling thread's table, the listing's own included.
uint64_t open_descriptors() {
    DIR* dir = ::opendir("/proc/thread-self/fd");
    if (dir == nullptr) return OPEN_UNKNOWN;
    uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Descriptor entries are numeric, so only "." and ".." are skipped; the count includes
        // this listing's own descriptor.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

void raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

uint64_t descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// Example: limit 1024, open 10, reserved 14 leaves 1000 for seats; at or above the limit the room
// is 0 rather than wrapping around.
DescriptorTables::DescriptorTables(uint64_t limit, uint64_t open, uint64_t reserved)
    : limit_(limit),
      taken_(open + reserved),
      shared_room_(limit > open + reserved ? limit - open - reserved : 0),
      shared_left_(shared_room_) {}

DescriptorTables DescriptorTables::for_run(uint64_t reserved) {
    raise_descriptor_limit();
    return DescriptorTables(descriptor_limit(), open_descriptors(), reserved);
}

DescriptorTables::Seat::Seat(Seat&& other) noexcept : tables_(other.tables_), room_(other.room_) {
    other.tables_ = nullptr;
    // A moved-from seat gives nothing back when destroyed.
    other.room_ = 0;
}

DescriptorTables::Seat::~Seat() {
    if (tables_ != nullptr) tables_->leave(room_);
}

std::optional<DescriptorTables::Seat> DescriptorTables::enter(uint64_t need, uint64_t want) {
    if (::unshare(CLONE_FILES) == 0) {
        // The copy holds what the shared table held at this moment.
        const uint64_t open = open_descriptors();
        return Seat(nullptr, limit_ > open ? limit_ - open : 0);
    }
    return enter_shared(need, want);
}

std::optional<DescriptorTables::Seat> DescriptorTables::enter_shared(uint64_t need, uint64_t want) {
    want = std::max(need, want);
    uint64_t left = shared_left_.load();
    uint64_t taken = 0;
    do {
        // Example: need 8, want 64, left 40 takes all 40; a failed exchange reloads `left`, and
        // the check is redone.
        if (left < need) return std::nullopt;
        taken = std::min(want, left);
    } while (!shared_left_.compare_exchange_weak(left, left - taken));
    return Seat(this, taken);
}

void DescriptorTables::leave(uint64_t room) {
    shared_left_.fetch_add(room);
}

}  // namespace kro::base
