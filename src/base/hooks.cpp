/*
 * Default behaviour of every Hooks member, plus free functions that take a Hooks pointer that may
 * be null. Each default member makes the plain system call or asks the operating system's random
 * source. Each free function asks the hooks when the pointer is set and otherwise makes that same
 * call itself. A null pointer and a Hooks with no overrides therefore give the same answers for
 * each of these calls.
 */
#include "base/hooks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/os_random.hpp"

namespace kro::base {

// No thread start is refused, so every stage starts its threads as it would without hooks.
bool Hooks::refuse_spawn(StageName, size_t) const {
    return false;
}

// No error is injected, so the item runs as usual.
std::optional<IoError> Hooks::before_item(StageName, uint64_t) const {
    return std::nullopt;
}

void Hooks::on_found(StageName, std::string_view) const {}

void Hooks::on_reservation(int64_t) const {}

// An offset past the signed range of off_t is left for the kernel to refuse.
ssize_t Hooks::pread(int fd, void* buf, size_t count, uint64_t offset) const {
    return ::pread(fd, buf, count, static_cast<off_t>(offset));
}

int Hooks::openat(int dir, const char* path, int flags) const {
    return ::openat(dir, path, flags);
}

ssize_t Hooks::pwrite(int fd, const void* buf, size_t count, uint64_t offset) const {
    return ::pwrite(fd, buf, count, static_cast<off_t>(offset));
}

int Hooks::close(int fd) const {
    return ::close(fd);
}

// posix_fadvise answers with an error number or 0, not with -1 and errno, and the override keeps
// that convention; both offset and length are narrowed to off_t in the same way as in pread.
int Hooks::fadvise(int fd, uint64_t offset, uint64_t length, int advice) const {
    return ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), advice);
}

std::expected<void, IoError> Hooks::fill_random(std::span<uint8_t> out) const {
    return fill_os_random(out);
}

// False by default, so that a Hooks object that overrides pread also sees every read.
bool Hooks::reads_through_ring() const {
    return false;
}

// The kernel's answer is passed on unchanged, so an override that only watches can end by calling
// this.
std::expected<size_t, IoError> Hooks::ring_read(int, uint64_t, std::expected<size_t, IoError> read) const {
    return read;
}

// The null branch casts exactly as Hooks::pread does, so that answers do not depend on whether
// hooks are set.
ssize_t pread(const Hooks* hooks, int fd, void* buf, size_t count, uint64_t offset) {
    return hooks != nullptr ? hooks->pread(fd, buf, count, offset)
                            : ::pread(fd, buf, count, static_cast<off_t>(offset));
}

int openat(const Hooks* hooks, int dir, const char* path, int flags) {
    return hooks != nullptr ? hooks->openat(dir, path, flags) : ::openat(dir, path, flags);
}

ssize_t pwrite(const Hooks* hooks, int fd, const void* buf, size_t count, uint64_t offset) {
    return hooks != nullptr ? hooks->pwrite(fd, buf, count, offset)
                            : ::pwrite(fd, buf, count, static_cast<off_t>(offset));
}

int close(const Hooks* hooks, int fd) {
    return hooks != nullptr ? hooks->close(fd) : ::close(fd);
}

int fadvise(const Hooks* hooks, int fd, uint64_t offset, uint64_t length, int advice) {
    return hooks != nullptr
               ? hooks->fadvise(fd, offset, length, advice)
               : ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), advice);
}

std::expected<void, IoError> fill_random(const Hooks* hooks, std::span<uint8_t> out) {
    return hooks != nullptr ? hooks->fill_random(out) : fill_os_random(out);
}

std::expected<size_t, IoError> ring_read(const Hooks* hooks, int fd, uint64_t offset,
                                         std::expected<size_t, IoError> read) {
    // Without hooks the reader takes the kernel's answer as it came.
    if (hooks == nullptr) return read;
    return hooks->ring_read(fd, offset, std::move(read));
}

}  // namespace kro::base
