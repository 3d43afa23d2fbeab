// The cache's index: entries by key, the kept ones also on a recency list
// (most recent first); one mutex guards both and the counters, and is never
// held while a value is built or freed.
#include "common/shared_cache.hpp"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/interruption.hpp"

namespace zentrova {

namespace {

struct Entry {
    bool built = false;  // false while its first requester builds it
    CacheValue kept;
    std::list<std::string>::iterator recency;  // valid once built
};

struct Cache {
    std::mutex mutex;
    std::condition_variable build_ended;  // every build's end, for every waiter
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> recency;
    CacheInfo info;
};

// Built on first use and never destroyed: threads still running at exit
// (and values freed then) find it intact.
Cache& the_cache() {
    static Cache* const cache = new Cache();
    return *cache;
}

// Only the cache itself holds the value (or it is a refusal).
bool unused(const Entry& entry) { return entry.kept.value.use_count() <= 1; }

// Unlinks a built entry; its value goes to `freed`, to be let go of once
// the lock is released.
void drop(Cache& cache, std::unordered_map<std::string, Entry>::iterator entry,
          std::vector<std::shared_ptr<const void>>& freed) {
    cache.info.bytes -= entry->second.kept.bytes;
    --cache.info.entries;
    cache.recency.erase(entry->second.recency);
    freed.push_back(std::move(entry->second.kept.value));
    cache.entries.erase(entry);
}

// Least recently used first, skipping values in use.
void evict_beyond(Cache& cache, std::uint64_t bound_bytes, std::vector<std::shared_ptr<const void>>& freed) {
    auto key = cache.recency.end();
    while (cache.info.bytes > bound_bytes && key != cache.recency.begin()) {
        --key;
        const auto entry = cache.entries.find(*key);
        if (!unused(entry->second)) continue;
        ++key;  // the next more recent entry's position survives the drop
        drop(cache, entry, freed);
        ++cache.info.evictions;
    }
}

// The kept value for `key`, waiting while another thread builds it; false
// (the lock still held) when there is none and this thread must build it.
bool find_or_wait(Cache& cache, std::unique_lock<std::mutex>& lock, const std::string& key,
                  std::shared_ptr<const void>& found) {
    for (;;) {
        const auto entry = cache.entries.find(key);
        if (entry == cache.entries.end()) return false;
        if (entry->second.built) {
            cache.recency.splice(cache.recency.begin(), cache.recency, entry->second.recency);
            ++cache.info.hits;
            found = entry->second.kept.value;
            return true;
        }
        cache.build_ended.wait_for(lock, std::chrono::milliseconds(poll_interval_ms));
        throw_if_interrupted();
    }
}

}  // namespace

std::shared_ptr<const void> cached_value(const std::string& key, std::uint64_t bound_bytes,
                                         const std::function<CacheValue()>& build) {
    Cache& cache = the_cache();
    std::unique_lock<std::mutex> lock(cache.mutex);
    std::shared_ptr<const void> found;
    if (find_or_wait(cache, lock, key, found)) return found;
    ++cache.info.misses;
    cache.entries.emplace(key, Entry{});
    lock.unlock();

    CacheValue made;
    try {
        made = build();
    } catch (...) {
        lock.lock();
        cache.entries.erase(key);
        cache.build_ended.notify_all();
        throw;
    }
    std::vector<std::shared_ptr<const void>> freed;
    lock.lock();
    Entry& entry = cache.entries.at(key);
    entry.built = true;
    entry.kept = made;
    cache.recency.push_front(key);
    entry.recency = cache.recency.begin();
    cache.info.bytes += made.bytes;
    ++cache.info.entries;
    evict_beyond(cache, bound_bytes, freed);
    cache.build_ended.notify_all();
    lock.unlock();
    return made.value;
}

bool cache_holds(const std::string& key) {
    Cache& cache = the_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.entries.contains(key);
}

std::uint64_t cache_entries_with_prefix(const std::string& prefix) {
    Cache& cache = the_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    std::uint64_t count = 0;
    for (const auto& [key, entry] : cache.entries) {
        if (entry.built && key.starts_with(prefix)) ++count;
    }
    return count;
}

CacheInfo cache_info() {
    Cache& cache = the_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.info;
}

void cache_clear() {
    Cache& cache = the_cache();
    std::vector<std::shared_ptr<const void>> freed;
    const std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto entry = cache.entries.begin(); entry != cache.entries.end();) {
        const auto next = std::next(entry);
        if (entry->second.built) drop(cache, entry, freed);
        entry = next;
    }
    cache.info.hits = cache.info.misses = cache.info.evictions = 0;
}

}  // namespace zentrova
