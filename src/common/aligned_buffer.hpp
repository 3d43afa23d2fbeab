// AlignedFloatBuffer: the one owning float storage of the engine, used for
// signals, FFT setups and work areas alike.  Its storage starts on a 64-byte
// boundary, it is move-only, and grown elements are left uninitialised, so
// every user writes an element before reading it.  Storage never shrinks
// before the buffer is destroyed.
//
// Growth: a larger size beyond the capacity allocates
// max(n, capacity + capacity / 2) elements (at least 1), copies the old
// elements and releases the old block.  A size above max_size throws
// std::length_error("vector too long"); a failed allocation throws
// std::bad_alloc and leaves the buffer unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentrova {

class AlignedFloatBuffer {
public:
    static constexpr std::size_t alignment = 64;
    static constexpr std::uint64_t max_size = (std::uint64_t{1} << 62) - 1;

    AlignedFloatBuffer() noexcept = default;
    // A buffer of n uninitialised elements, allocated exactly.
    explicit AlignedFloatBuffer(std::uint64_t n);
    ~AlignedFloatBuffer();
    AlignedFloatBuffer(AlignedFloatBuffer&& other) noexcept;
    AlignedFloatBuffer& operator=(AlignedFloatBuffer&& other) noexcept;
    AlignedFloatBuffer(const AlignedFloatBuffer&) = delete;
    AlignedFloatBuffer& operator=(const AlignedFloatBuffer&) = delete;

    void resize(std::uint64_t n);

    float* data() noexcept { return data_; }
    const float* data() const noexcept { return data_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    float& operator[](std::uint64_t i) noexcept { return data_[i]; }
    const float& operator[](std::uint64_t i) const noexcept { return data_[i]; }

private:
    float* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
};

}  // namespace zentrova
