// Reading the machine's limits: /proc/meminfo, the cgroup's memory files and
// the address-space limit.  Anything that cannot be read imposes no limit.
#include "common/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "common/errors.hpp"

namespace zentrova {

namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

// The first number of the first line of `path` that starts with `key`,
// times `unit`; unlimited when there is none.
std::uint64_t read_number(const char* path, const std::string& key, std::uint64_t unit) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream rest(line.substr(key.size()));
        std::uint64_t value = 0;
        if (rest >> value) return multiply_bytes(value, unit);
        return unlimited;  // "max"
    }
    return unlimited;
}

std::uint64_t system_available_bytes() {
    const std::uint64_t reported = read_number("/proc/meminfo", "MemAvailable:", 1024);
    if (reported != unlimited) return reported;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return unlimited;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t room_below(std::uint64_t limit, std::uint64_t used) {
    if (limit == unlimited) return unlimited;
    return limit > used ? limit - used : 0;
}

// cgroup v2 at the root of the process's own hierarchy (as in a container).
std::uint64_t cgroup_room_bytes() {
    return room_below(read_number("/sys/fs/cgroup/memory.max", "", 1),
                      read_number("/sys/fs/cgroup/memory.current", "", 1));
}

std::uint64_t address_space_room_bytes() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited;
    const long page_size = sysconf(_SC_PAGE_SIZE);
    const std::uint64_t mapped = read_number("/proc/self/statm", "", page_size > 0 ? page_size : 4096);
    return room_below(static_cast<std::uint64_t>(limit.rlim_cur), mapped == unlimited ? 0 : mapped);
}

}  // namespace

std::uint64_t available_memory_bytes() {
    return std::min({system_available_bytes(), cgroup_room_bytes(), address_space_room_bytes()});
}

void require_memory(std::uint64_t bytes, const std::string& what) {
    if (bytes <= unchecked_request_bytes) return;
    const std::uint64_t available = available_memory_bytes();
    if (bytes <= available) return;
    throw MemoryRefusal(what + " needs " + std::to_string(bytes / mib) + " MiB of memory, more than the " +
                        std::to_string(available / mib) + " MiB this machine can give");
}

}  // namespace zentrova
