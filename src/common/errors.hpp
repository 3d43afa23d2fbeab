// Failures the engine reports with a message of its own.  They derive from
// the standard exception types, so callers catch them as those (the module
// turns std::bad_alloc into MemoryError, std::invalid_argument into
// ValueError) and still get the message.
#pragma once

#include <new>
#include <string>

namespace zentrova {

// A request refused because it would need more memory than the machine can
// give, before any of it is allocated.
class MemoryRefusal : public std::bad_alloc {
public:
    explicit MemoryRefusal(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace zentrova
