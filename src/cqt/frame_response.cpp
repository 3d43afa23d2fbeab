#include "cqt/frame_response.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fft/fft.hpp"

namespace zentrova {

namespace {

// Below this many frames an octave is not worth a thread; above it every
// thread gets at least this many.
constexpr std::int32_t frames_per_thread = 512;
constexpr std::int32_t max_frame_threads = 24;

// What every worker reads (shared, read only) and where it writes (its own
// columns).  Workers get copies; a copy owns nothing.
struct FrameJob {
    const float* signal;
    std::int32_t length;
    std::int32_t hop;
    std::int32_t n_fft;
    std::int32_t n_rows;
    std::int32_t cols;
    const std::int32_t* row_offsets;
    const std::int32_t* bins;
    const float* values;  // interleaved (re, im) weights
    float* real;
    float* imag;
};

// The FFT refuses no power of two from min_filter_bank_fft up to its largest
// size, so a refusal can only mean a bank too long to hold.
const FftSetup& real_setup(std::int32_t n_fft) {
    const FftSetup* setup = get_fft_setup(n_fft, Real);
    if (setup == nullptr) throw std::length_error("vector too long");
    return *setup;
}

// One worker's transform blocks.  The output block has two floats more than
// the transform writes, so that the packed real spectrum can be unpacked in
// place into half + 1 interleaved complex bins.
struct WorkerScratch {
    FftBlock input;
    FftBlock spectrum;
    FftBlock work;

    explicit WorkerScratch(std::int32_t n_fft)
        : input(fft_alloc_floats(static_cast<std::uint64_t>(n_fft))),
          spectrum(fft_alloc_floats(static_cast<std::uint64_t>(n_fft) + 2)),
          work(fft_alloc_floats(static_cast<std::uint64_t>(n_fft))) {}
};

// Frame t is centred on sample t * hop; outside the signal there are zeros.
void load_frame(const FrameJob& job, std::int32_t t, float* frame) {
    const std::int64_t n_fft = job.n_fft;
    const std::int64_t offset = std::int64_t{t} * job.hop - n_fft / 2;
    if (offset >= 0 && offset + n_fft <= job.length) {
        std::memcpy(frame, job.signal + offset, static_cast<std::size_t>(n_fft) * sizeof(float));
        return;
    }
    const std::int64_t from = std::max<std::int64_t>(offset, 0);
    const std::int64_t to = std::min<std::int64_t>(offset + n_fft, job.length);
    std::memset(frame, 0, static_cast<std::size_t>(n_fft) * sizeof(float));
    if (from < to) {
        std::memcpy(frame + (from - offset), job.signal + from, static_cast<std::size_t>(to - from) * sizeof(float));
    }
}

// The real transform packs X[n/2] into the imaginary slot of X[0]; move it to
// the end so that bin b is at floats 2b and 2b + 1 for every b.
void unpack_spectrum(float* spectrum, std::int32_t n_fft) {
    spectrum[n_fft] = spectrum[1];
    spectrum[n_fft + 1] = 0.0f;
    spectrum[1] = 0.0f;
}

// Each sum adds one rounded product at a time in stored order, so a frame's
// values do not depend on where it is computed.
void multiply_rows(const FrameJob& job, const float* spectrum, std::int32_t t) {
    const std::size_t cols = static_cast<std::size_t>(job.cols);
    for (std::int32_t r = 0; r < job.n_rows; ++r) {
        float sum_re = 0.0f;
        float sum_im = 0.0f;
        const std::int32_t end = job.row_offsets[r + 1];
        for (std::int32_t e = job.row_offsets[r]; e < end; ++e) {
            const float* bin = spectrum + 2 * static_cast<std::size_t>(job.bins[e]);
            const float wr = job.values[2 * static_cast<std::size_t>(e)];
            const float wi = job.values[2 * static_cast<std::size_t>(e) + 1];
            const float re = bin[0];
            const float im = bin[1];
            const float product_re = re * wr - im * wi;
            const float product_im = im * wr + re * wi;
            sum_re += product_re;
            sum_im += product_im;
        }
        const std::size_t at = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(t);
        job.real[at] = sum_re;
        job.imag[at] = sum_im;
    }
}

void process_frames(const FrameJob& job, std::int32_t first, std::int32_t last) {
    const FftSetup& setup = real_setup(job.n_fft);
    WorkerScratch scratch(job.n_fft);
    for (std::int32_t t = first; t < last; ++t) {
        load_frame(job, t, scratch.input.get());
        fft_forward(setup, scratch.input.get(), scratch.spectrum.get(), scratch.work.get());
        unpack_spectrum(scratch.spectrum.get(), job.n_fft);
        multiply_rows(job, scratch.spectrum.get(), t);
    }
}

// Joins, in start order, whatever threads were started, also when leaving by
// an exception, so that no worker outlives the call.
struct JoinedThreads {
    std::vector<std::thread> threads;

    void join_all() {
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }
    ~JoinedThreads() { join_all(); }
};

// Contiguous ranges of ceil(n_frames / count) frames, one thread each.  A
// worker's failure is carried back and rethrown here once all are joined.
void run_on_threads(const FrameJob& job, std::int32_t n_frames, std::int32_t count) {
    const std::int32_t chunk = (n_frames + count - 1) / count;
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    {
        JoinedThreads workers;
        workers.threads.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) {
            const std::int32_t first = i * chunk;
            const std::int32_t last = std::min(first + chunk, n_frames);
            if (first >= last) continue;
            std::exception_ptr* failure = &failures[static_cast<std::size_t>(i)];
            workers.threads.emplace_back([job, first, last, failure] {
                try {
                    process_frames(job, first, last);
                } catch (...) {
                    *failure = std::current_exception();
                }
            });
        }
        workers.join_all();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// The requested thread count: ZENTROVA_THREADS read now, converted as by atoi
// (but saturating instead of overflowing), or the hardware thread count.
std::int64_t requested_thread_count() {
    const char* text = std::getenv("ZENTROVA_THREADS");
    if (text == nullptr) return static_cast<std::int64_t>(std::thread::hardware_concurrency());
    return std::strtoll(text, nullptr, 10);
}

}  // namespace

std::int32_t frame_thread_count(std::int32_t n_frames) {
    if (n_frames < 2 * frames_per_thread) return 1;
    const std::int64_t requested = requested_thread_count();
    const std::int32_t cap = std::min(n_frames / frames_per_thread, max_frame_threads);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(requested, 1, cap));
}

FrameResponse compute_frame_response(const float* signal, std::int32_t length, std::int32_t hop,
                                     const SparseFilterBank& bank) {
    FrameResponse response;
    response.rows = bank.n_rows;
    response.cols = length / hop + 1;
    const std::uint64_t total = static_cast<std::uint64_t>(response.rows) * static_cast<std::uint64_t>(response.cols);
    response.real.resize(total);
    response.imag.resize(total);

    const FrameJob job{signal,
                       length,
                       hop,
                       bank.n_fft,
                       bank.n_rows,
                       response.cols,
                       bank.row_offsets.data(),
                       bank.bins.data(),
                       reinterpret_cast<const float*>(bank.values.data()),
                       response.real.data(),
                       response.imag.data()};
    const std::int32_t count = frame_thread_count(response.cols);
    if (count == 1) {
        process_frames(job, 0, response.cols);
    } else {
        run_on_threads(job, response.cols, count);
    }
    return response;
}

}  // namespace zentrova
