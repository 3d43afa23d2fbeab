#include "cqt/frame_response.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/worker_threads.hpp"
#include "cqt/cqt_kernels.hpp"
#include "fft/fft.hpp"

namespace zentrova {

namespace {

// Below this many frames an octave is not worth a thread; above it every
// thread gets at least this many.
constexpr std::int32_t frames_per_thread = 512;

// One worker's blocks for groups of `lanes` frames.
struct WorkerScratch {
    FftBlock frame;
    FftBlock work;
    FftBlock packed;
    FftBlock spectra;

    WorkerScratch(std::int32_t n_fft, std::int32_t lanes)
        : frame(fft_alloc_floats(2 * static_cast<std::uint64_t>(n_fft))),
          work(fft_alloc_floats(4 * static_cast<std::uint64_t>(n_fft))),
          packed(fft_alloc_floats(static_cast<std::uint64_t>(lanes) * static_cast<std::uint64_t>(n_fft))),
          spectra(fft_alloc_floats(2 * static_cast<std::uint64_t>(lanes) *
                                   (static_cast<std::uint64_t>(n_fft / 2) + 1))) {}

    FrameScratch blocks() const { return {frame.get(), work.get(), packed.get(), spectra.get()}; }
};

}  // namespace

std::int32_t frame_thread_count(std::int32_t n_frames) { return worker_thread_count(n_frames, frames_per_thread); }

void write_frame_response(const float* signal, std::int32_t length, std::int32_t hop, const SparseFilterBank& bank,
                          const ResponseTarget& target) {
    const CqtKernels& kernels = cqt_kernels_for(selected_vector_path());
    const FrameJob job{signal,
                       length,
                       hop,
                       bank.n_fft,
                       bank.n_rows,
                       bank.row_offsets.data(),
                       bank.bins.data(),
                       reinterpret_cast<const float*>(bank.values.data()),
                       &bank_fft_setup(bank.n_fft, Real),
                       target};
    run_in_ranges(target.frames, frame_thread_count(target.frames), [&](std::int64_t first, std::int64_t last) {
        const WorkerScratch scratch(job.n_fft, kernels.frame_lanes);
        kernels.respond(job, scratch.blocks(), static_cast<std::int32_t>(first), static_cast<std::int32_t>(last));
    });
}

FrameResponse compute_frame_response(const float* signal, std::int32_t length, std::int32_t hop,
                                     const SparseFilterBank& bank) {
    FrameResponse response;
    response.rows = bank.n_rows;
    response.cols = length / hop + 1;
    const std::uint64_t total = static_cast<std::uint64_t>(response.rows) * static_cast<std::uint64_t>(response.cols);
    response.real.resize(total);
    response.imag.resize(total);
    const std::vector<float> unscaled(static_cast<std::size_t>(bank.n_rows), 1.0f);
    write_frame_response(signal, length, hop, bank,
                         ResponseTarget{.form = ResponseForm::Split,
                                        .values = response.real.data(),
                                        .imag = response.imag.data(),
                                        .stride = static_cast<std::size_t>(response.cols),
                                        .frames = response.cols,
                                        .row_scales = unscaled.data()});
    return response;
}

}  // namespace zentrova
