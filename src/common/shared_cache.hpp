// The process-wide cache of what calls build once and share: filter banks
// and FFT setups.  A value is built once per key, outside the cache's lock:
// a thread asking for a key being built waits for it (answering stop
// requests while it waits), and threads asking for other keys go on.  A
// build that fails or is interrupted leaves no entry; a waiter then builds
// the value itself.
//
// Values are handed out as shared pointers, so a call or a stream owns what
// it uses for as long as it uses it.  The cache holds at most the bound its
// caller gives (RunSettings::cache_bytes) of values nobody else holds:
// after every insertion the least recently used of those are dropped until
// the total fits.  Values in use are never dropped for room, so eviction can
// never change a result; the total can pass the bound by what is in use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zentrova {

struct CacheInfo {
    std::uint64_t entries = 0;  // values kept (refusals remembered included)
    std::uint64_t bytes = 0;    // what they hold
    std::uint64_t hits = 0;     // requests answered by a kept value or by waiting for a build
    std::uint64_t misses = 0;   // requests that built
    std::uint64_t evictions = 0;
};

// A built value and the bytes it holds; a null value (a refusal) is kept too.
struct CacheValue {
    std::shared_ptr<const void> value;
    std::uint64_t bytes = 0;
};

// The value kept for `key`, or the one build() makes for it (on this thread,
// the cache's lock not held), kept from then on within `bound_bytes`.
// build's exceptions, and Interrupted while waiting, reach the caller.
std::shared_ptr<const void> cached_value(const std::string& key, std::uint64_t bound_bytes,
                                         const std::function<CacheValue()>& build);

// Whether a request for `key` now would find a value kept or being built.
bool cache_holds(const std::string& key);

// Entries whose key starts with `prefix`.
std::uint64_t cache_entries_with_prefix(const std::string& prefix);

CacheInfo cache_info();

// Drops every entry and zeroes the counters: values not in use are freed
// now, the others when their last user lets them go.  Builds under way keep
// going and are kept.
void cache_clear();

// The typed face of cached_value for values of type T.
template <class T, class Build>
std::shared_ptr<const T> cached(const std::string& key, std::uint64_t bound_bytes, const Build& build) {
    return std::static_pointer_cast<const T>(cached_value(key, bound_bytes, [&build]() -> CacheValue {
        auto [value, bytes] = build();
        return CacheValue{std::shared_ptr<const void>(std::move(value)), bytes};
    }));
}

// A key's bytes: the tag, then each field's object representation in turn
// (never a record's, whose padding is unspecified).
template <class... Fields>
std::string cache_key(char tag, const Fields&... fields) {
    std::string key(1, tag);
    (key.append(reinterpret_cast<const char*>(&fields), sizeof(Fields)), ...);
    return key;
}

}  // namespace zentrova
