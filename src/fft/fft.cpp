#include "fft/fft.hpp"

#include <cstdlib>
#include <new>

namespace zentrova {

void* fft_alloc_aligned(std::uint64_t bytes) noexcept {
    (void)bytes;
    return nullptr;
}

void fft_free_aligned(void* /*block*/) noexcept {}

FftBlock fft_alloc_floats(std::uint64_t count) {
    float* block = static_cast<float*>(fft_alloc_aligned(count * sizeof(float)));
    if (block == nullptr) throw std::bad_alloc();
    return FftBlock(block);
}

void FftSetupDeleter::operator()(FftSetup* setup) const noexcept {
    if (setup == nullptr) return;
    fft_free_aligned(setup->storage);
    delete setup;
}

FftSetupPtr create_fft_setup(std::int32_t /*size*/, std::int32_t /*kind*/) { return nullptr; }

void fft_forward(const FftSetup& /*setup*/, const float* /*input*/, float* /*output*/, float* /*work*/) {}

const FftSetup* get_fft_setup(std::int32_t /*size*/, std::int32_t /*kind*/) { return nullptr; }

}  // namespace zentrova
