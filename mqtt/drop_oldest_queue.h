// A FIFO of at most `capacity` entries that makes room for a new entry by dropping the oldest.
// Not synchronised: its owner guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

template <class T>
class DropOldestQueue {
public:
    // A capacity of 0 is taken as 1.
    explicit DropOldestQueue(std::size_t capacity) : limit(capacity == 0 ? 1 : capacity) {}

    // Appends `entry`; when the queue was full, the oldest entry comes back (the caller disposes
    // of it, for example outside its lock).
    std::optional<T> push(T entry) {
        std::optional<T> dropped;
        if (entries.size() >= limit) {
            dropped = std::move(entries.front());
            entries.pop_front();
        }
        entries.push_back(std::move(entry));
        return dropped;
    }

    // Every entry, oldest first; the queue is empty afterwards.
    std::deque<T> take_all() { return std::exchange(entries, {}); }

    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    std::size_t capacity() const { return limit; }

private:
    std::size_t limit;
    std::deque<T> entries;
};
