#pragma once
// The error of the lowest failing item of a parallel stage, so that the outcome never depends on
// the number of workers or on the order in which they fail. Items are known by an index, or by
// another key whose order decides (a path, whose error is that of the directory that sorts first).
// Thread-safe; `fails_at_or_below` is a lock-free look for workers that skip items past a failure,
// and costs no lock either while nothing has failed for other keys.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace kro::base {

template <typename E, typename Key = uint64_t>
class LowestError {
  public:
    // Keeps `error` unless an error of a lower or equal key is held; true when kept.
    bool record(const Key& key, E error) {
        const std::lock_guard lock(mutex_);
        if (error_ && !(key < error_->first)) return false;
        error_.emplace(key, std::move(error));
        if constexpr (INDEXED) {
            index_.store(key, std::memory_order_release);
        } else {
            failed_.store(true, std::memory_order_release);
        }
        return true;
    }
    // True when an item at or below `key` has failed.
    bool fails_at_or_below(const Key& key) const {
        if constexpr (INDEXED) {
            return index_.load(std::memory_order_acquire) <= key;
        } else {
            if (!failed_.load(std::memory_order_acquire)) return false;
            const std::lock_guard lock(mutex_);
            return !(key < error_->first);
        }
    }
    // The key of the kept error, if any.
    std::optional<Key> index() const {
        if constexpr (INDEXED) {
            const uint64_t at = index_.load(std::memory_order_acquire);
            return at == NONE ? std::nullopt : std::optional<Key>(at);
        } else {
            const std::lock_guard lock(mutex_);
            return error_ ? std::optional<Key>(error_->first) : std::nullopt;
        }
    }
    // The kept error, moved out. Call once every worker that records has ended.
    std::optional<E> take() {
        const std::lock_guard lock(mutex_);
        if (!error_) return std::nullopt;
        return std::move(error_->second);
    }

  private:
    static constexpr bool INDEXED = std::same_as<Key, uint64_t>;
    static constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();
    mutable std::mutex mutex_;
    std::optional<std::pair<Key, E>> error_;
    std::atomic<uint64_t> index_{NONE};  // for an index: the kept one's
    std::atomic<bool> failed_{false};    // for other keys: whether any is kept
};

}  // namespace kro::base
