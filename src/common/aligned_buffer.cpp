#include "common/aligned_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace zentrova {

namespace {

float* allocate_floats(std::uint64_t count) {
    // count <= max_size, so the byte count cannot overflow 64 bits.
    const std::uint64_t bytes = count * sizeof(float);
    if (bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    void* block = ::operator new(static_cast<std::size_t>(bytes),
                                 std::align_val_t{AlignedFloatBuffer::alignment}, std::nothrow);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<float*>(block);
}

void release_floats(float* block) noexcept {
    if (block != nullptr) ::operator delete(block, std::align_val_t{AlignedFloatBuffer::alignment});
}

}  // namespace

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
