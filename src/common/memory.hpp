// What the machine can give a call: requests are counted before anything is
// allocated and refused with MemoryRefusal when they exceed it.  With
// overcommitted memory an allocation beyond the machine succeeds and the
// process is killed when the pages are touched, so the count, not the
// allocation, is what keeps the process alive.
#pragma once

#include <cstdint>
#include <string>

namespace zentrova {

inline constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// Requests up to this size are granted without looking: no machine this runs
// on lacks that much, and reading the limits costs tens of microseconds.
inline constexpr std::uint64_t unchecked_request_bytes = 64 * mib;

// The least of: the memory the system reports available, the room left
// under this process's cgroup limit, and the room left under its
// address-space limit (where one is set).
std::uint64_t available_memory_bytes();

// Throws MemoryRefusal "<what> needs N MiB of memory, more than the A MiB
// this machine can give" when `bytes` exceeds what is available.
void require_memory(std::uint64_t bytes, const std::string& what);

// a + b, or the largest value where that overflows.
constexpr std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// a * b, or the largest value where that overflows.
constexpr std::uint64_t multiply_bytes(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace zentrova
