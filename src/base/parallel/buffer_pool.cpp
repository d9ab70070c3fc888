/*
 * PooledBuffer and BufferPool work as a pair. `take` moves a free buffer out under the mutex and
 * wraps it with a pointer back to the pool. When the wrapper is destroyed or assigned over,
 * `give_back` hands the buffer to `put`, which files it and wakes one waiter. `buffers_for_pool`
 * fills a new pool from the spare buffers of an earlier one.
 */
#include "base/parallel/buffer_pool.hpp"

#include <utility>

#include "base/parallel/stoppable_wait.hpp"

namespace kro::base {

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : buf_(std::move(other.buf_)), pool_(std::exchange(other.pool_, nullptr)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
        // The buffer held now goes back to its own pool before this wrapper takes the other one.
        give_back();
        buf_ = std::move(other.buf_);
        pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
}

PooledBuffer::~PooledBuffer() {
    give_back();
}

void PooledBuffer::give_back() {
    if (pool_ == nullptr) return;
    // pool_ is cleared first, so a second call does nothing; buf_ is left as an empty PageBuffer.
    std::exchange(pool_, nullptr)->put(std::exchange(buf_, base::PageBuffer{}));
}

BufferPool::BufferPool(size_t count, size_t length) {
    buffers_.reserve(count);
    for (size_t i = 0; i < count; ++i) buffers_.emplace_back(length);
}

BufferPool::BufferPool(std::vector<base::PageBuffer> buffers) : buffers_(std::move(buffers)) {}

std::optional<PooledBuffer> BufferPool::take(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // When the wait fails, the function returns without touching the free list.
    if (!wait_unless_stopped(available_, lock, stop, [&] { return !buffers_.empty(); })) return std::nullopt;
    // The buffer is taken from the back, so the free list is used last in, first out.
    base::PageBuffer buffer = std::move(buffers_.back());
    buffers_.pop_back();
    return PooledBuffer(std::move(buffer), *this);
}

void BufferPool::put(base::PageBuffer buffer) {
    {
        const std::lock_guard lock(mutex_);
        buffers_.push_back(std::move(buffer));
    }
    // The notify happens after the lock is released, so the woken waiter does not block on the
    // mutex. One buffer wakes one waiter.
    available_.notify_one();
}

size_t BufferPool::free_count() const {
    const std::lock_guard lock(mutex_);
    return buffers_.size();
}

std::vector<base::PageBuffer> BufferPool::release_buffers() {
    const std::lock_guard lock(mutex_);
    return std::exchange(buffers_, {});
}

std::vector<base::PageBuffer> buffers_for_pool(std::vector<base::PageBuffer>& spare, size_t count,
                                               size_t length) {
    std::vector<base::PageBuffer> buffers;
    buffers.reserve(count);
    // Example: with 3 spare buffers and a count of 5, all 3 are reused and 2 empty ones are made.
    // Any spare buffers beyond `count` stay in `spare`.
    while (buffers.size() < count && !spare.empty()) {
        buffers.push_back(std::move(spare.back()));
        spare.pop_back();
    }
    while (buffers.size() < count) buffers.emplace_back();
    // Reused buffers are resized too, because they still have the earlier pool's length.
    for (auto& buffer : buffers) buffer.resize(length);
    return buffers;
}

}  // namespace kro::base
