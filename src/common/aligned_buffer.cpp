// AlignedFloatBuffer's storage: blocks from malloc, over-allocated by one
// alignment and shifted up to the next 64-byte boundary, with malloc's own
// address kept just below the aligned start.  Plain malloc (rather than
// aligned operator new) keeps every engine allocation on the one allocator
// that tools and fault-injection shims see.  Very large blocks ask the
// kernel for its large pages.
#include "common/aligned_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zentrova {

namespace {

// Blocks from this size up (transforms of millions of points) are asked to
// live in 2 MiB pages where the kernel allows: it then fills and releases
// them many times faster (a gigabyte released in milliseconds rather than a
// fifth of a second, which a call stopped by Ctrl-C spends unwinding), and
// the transforms walking them miss the TLB less.  Only advice: whatever the
// kernel makes of it, the block is the same.
constexpr std::uint64_t large_page_block_bytes = std::uint64_t{32} << 20;

void advise_large_pages([[maybe_unused]] void* heap, [[maybe_unused]] std::uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(heap);
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + bytes) & ~(page - 1);
    if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

float* allocate_floats(std::uint64_t count) {
    constexpr std::uint64_t alignment = AlignedFloatBuffer::alignment;
    // count <= max_size, so the byte count cannot overflow 64 bits.
    const std::uint64_t bytes = count * sizeof(float);
    if (bytes > SIZE_MAX - alignment) throw std::bad_alloc();
    void* heap = std::malloc(static_cast<std::size_t>(bytes + alignment));
    if (heap == nullptr) throw std::bad_alloc();
    if (bytes >= large_page_block_bytes) advise_large_pages(heap, bytes + alignment);
    const std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(heap) & ~std::uintptr_t{alignment - 1}) + alignment;
    void* block = reinterpret_cast<void*>(aligned);
    std::memcpy(static_cast<char*>(block) - sizeof(void*), &heap, sizeof(void*));
    return static_cast<float*>(block);
}

void release_floats(float* block) noexcept {
    if (block == nullptr) return;
    void* heap = nullptr;
    std::memcpy(&heap, reinterpret_cast<char*>(block) - sizeof(void*), sizeof(void*));
    std::free(heap);
}

}  // namespace

AlignedFloatBuffer::AlignedFloatBuffer(std::uint64_t n) {
    if (n > max_size) throw std::length_error("vector too long");
    data_ = allocate_floats(std::max<std::uint64_t>(n, 1));
    size_ = n;
    capacity_ = std::max<std::uint64_t>(n, 1);
}

AlignedFloatBuffer::~AlignedFloatBuffer() { release_floats(data_); }

AlignedFloatBuffer::AlignedFloatBuffer(AlignedFloatBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AlignedFloatBuffer& AlignedFloatBuffer::operator=(AlignedFloatBuffer&& other) noexcept {
    if (this != &other) {
        release_floats(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void AlignedFloatBuffer::resize(std::uint64_t n) {
    if (n > max_size) throw std::length_error("vector too long");
    if (n <= capacity_) {
        size_ = n;
        return;
    }
    const std::uint64_t grown = capacity_ > max_size - capacity_ / 2 ? max_size : capacity_ + capacity_ / 2;
    const std::uint64_t new_capacity = std::max<std::uint64_t>({n, grown, 1});
    float* block = allocate_floats(new_capacity);
    if (size_ > 0) std::memcpy(block, data_, static_cast<std::size_t>(size_) * sizeof(float));
    release_floats(data_);
    data_ = block;
    size_ = n;
    capacity_ = new_capacity;
}

}  // namespace zentrova
