// The frame stage's driver: the frames shared among worker threads, each
// with work areas of its own kept from one octave and call to the next, and
// computed by the vector path's kernel (frame_kernels.cpp), which writes the
// scaled results (pairs or magnitudes) into the caller's target.
#include "cqt/frame_response.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "common/aligned_buffer.hpp"
#include "common/worker_threads.hpp"
#include "cqt/cqt_kernels.hpp"
#include "fft/fft.hpp"

namespace zentrova {

namespace {

// Every thread gets at least this many frames, so an octave needs twice as
// many (1024) before it is split at all.
constexpr std::int32_t frames_per_thread = 512;

// The most frames one group of the sparse products holds, on any path.
constexpr std::uint64_t widest_frame_group = 8;

// A thread's frame blocks (cqt_kernels.hpp says what each holds), kept
// between octaves and calls and grown to the largest transform seen, so that
// a stage allocates nothing once its threads have met its sizes.  Blocks
// larger than retained_scratch_bytes are released after each chunk: a thread
// that once served a huge transform does not keep its areas for the process's
// life.
constexpr std::uint64_t retained_scratch_bytes = std::uint64_t{16} << 20;

struct WorkerScratch {
    AlignedFloatBuffer frame;
    AlignedFloatBuffer work;
    AlignedFloatBuffer packed;
    AlignedFloatBuffer spectra;

    static void ensure(AlignedFloatBuffer& block, std::uint64_t floats) {
        // Fresh storage rather than resize: the old contents need no copy.
        if (block.capacity() < floats) block = AlignedFloatBuffer(floats);
    }

    FrameScratch blocks(std::int32_t n_fft, std::int32_t lanes) {
        const auto n = static_cast<std::uint64_t>(n_fft);
        const auto l = static_cast<std::uint64_t>(lanes);
        ensure(frame, 2 * n);
        ensure(work, 4 * n);
        ensure(packed, l * n);
        ensure(spectra, 2 * l * (n / 2 + 1));
        return {frame.data(), work.data(), packed.data(), spectra.data()};
    }

    void release_if_large() {
        const std::uint64_t floats = frame.capacity() + work.capacity() + packed.capacity() + spectra.capacity();
        if (floats * sizeof(float) > retained_scratch_bytes) *this = WorkerScratch{};
    }
};

thread_local WorkerScratch thread_scratch;

}  // namespace

std::uint64_t frame_worker_bytes(std::int32_t n_fft) {
    const auto n = static_cast<std::uint64_t>(n_fft);
    return ((6 + widest_frame_group) * n + 2 * widest_frame_group * (n / 2 + 1)) * sizeof(float);
}

RowLanes lay_out_rows(const SparseFilterBank& bank, const RunSettings& settings) {
    RowLanes out;
    out.lanes = cqt_kernels_for(settings.path).frame_lanes;
    const std::int32_t padding = bank.n_fft + 2;
    for (std::int32_t first = 0; first < bank.n_rows;) {
        // Four rows or fewer left: a group of four pads fewer lanes than a wider one.
        const std::int32_t width = bank.n_rows - first <= 4 ? 4 : out.lanes;
        const auto lanes = static_cast<std::size_t>(width);
        std::int32_t steps = 0;
        for (std::int32_t r = first; r < bank.n_rows && r < first + width; ++r) {
            steps = std::max(steps, bank.row_offsets[static_cast<std::size_t>(r) + 1] -
                                        bank.row_offsets[static_cast<std::size_t>(r)]);
        }
        for (std::int32_t s = 0; s < steps; ++s) {
            const std::size_t at = out.positions.size();
            out.positions.resize(at + lanes, padding);
            out.weights.resize(2 * (at + lanes), 0.0f);
            for (std::size_t l = 0; l < lanes; ++l) {
                const std::int32_t r = first + static_cast<std::int32_t>(l);
                if (r >= bank.n_rows) break;
                const std::int32_t e = bank.row_offsets[static_cast<std::size_t>(r)] + s;
                if (e >= bank.row_offsets[static_cast<std::size_t>(r) + 1]) continue;
                const auto entry = static_cast<std::size_t>(e);
                out.positions[at + l] = 2 * bank.bins[entry];
                out.weights[2 * at + l] = bank.values[entry].real();
                out.weights[2 * at + lanes + l] = bank.values[entry].imag();
            }
        }
        out.groups.push_back(RowLanes::Group{.lanes = width, .steps = steps});
        first += width;
    }
    return out;
}

std::int32_t frame_lanes(const RunSettings& settings) { return cqt_kernels_for(settings.path).frame_lanes; }

bool same_row_bins(const SparseFilterBank& a, const SparseFilterBank& b) {
    return a.n_fft == b.n_fft && a.n_rows == b.n_rows && a.row_offsets == b.row_offsets && a.bins == b.bins;
}

OctaveLanes lay_out_octaves(std::span<const SparseFilterBank* const> banks, const RunSettings& settings) {
    OctaveLanes out;
    out.lanes = cqt_kernels_for(settings.path).frame_lanes;
    out.octaves = static_cast<std::int32_t>(banks.size());
    const auto lanes = static_cast<std::size_t>(out.lanes);
    const std::size_t entries = banks.front()->bins.size();
    out.weights.assign(2 * lanes * entries, 0.0f);
    for (std::size_t k = 0; k < banks.size(); ++k) {
        for (std::size_t e = 0; e < entries; ++e) {
            out.weights[2 * lanes * e + k] = banks[k]->values[e].real();
            out.weights[2 * lanes * e + lanes + k] = banks[k]->values[e].imag();
        }
    }
    return out;
}

ResponseTarget rows_from(const ResponseTarget& whole, std::int32_t row) {
    ResponseTarget part = whole;
    const std::size_t skipped = static_cast<std::size_t>(row) * whole.stride;
    part.values += whole.form == ResponseForm::Pairs ? 2 * skipped : skipped;
    part.row_scales += row;
    return part;
}

std::int32_t frame_thread_count(std::int64_t n_frames, std::int64_t requested) {
    return worker_thread_count(n_frames, frames_per_thread, requested);
}

void write_frame_response(const float* signal, std::int32_t length, std::int32_t hop, const SparseFilterBank& bank,
                          const ResponseTarget& target, const RunSettings& settings) {
    write_frame_range(SignalWindow{.held = signal, .origin = 0, .length = length}, hop, 0, bank, target, settings);
}

void write_frame_range(const SignalWindow& signal, std::int32_t hop, std::int64_t first_frame,
                       const SparseFilterBank& bank, const ResponseTarget& target, const RunSettings& settings) {
    const BankTarget one{.bank = &bank, .target = target};
    write_frame_range(signal, hop, first_frame, std::span(&one, 1), settings);
}

namespace {

// The job of frames from first_frame on of the banks (one size, at least
// one), its products in `products`.
FrameJob frame_job(const SignalWindow& signal, std::int32_t hop, std::int64_t first_frame,
                   std::span<const BankTarget> banks, std::vector<FrameProducts>& products) {
    products.clear();
    for (const BankTarget& each : banks) {
        products.push_back(FrameProducts{each.bank->n_rows, each.bank->row_offsets.data(), each.bank->bins.data(),
                                         reinterpret_cast<const float*>(each.bank->values.data()), each.target,
                                         each.bank->first_bin, each.bank->end_bin, each.lone_rows});
    }
    const SparseFilterBank& lead = *banks.front().bank;
    return FrameJob{signal,
                    first_frame,
                    hop,
                    lead.n_fft,
                    lead.frame_setup.get(),
                    products.data(),
                    static_cast<std::int32_t>(products.size())};
}

}  // namespace

void write_two_lone_frames(const LoneFrame& a, const LoneFrame& b, const RunSettings& settings) {
    if (a.banks.empty() || b.banks.empty()) {
        write_frame_range(a.signal, a.hop, a.frame, a.banks, settings);
        write_frame_range(b.signal, b.hop, b.frame, b.banks, settings);
        return;
    }
    const CqtKernels& kernels = cqt_kernels_for(settings.path);
    // Kept by the calling thread from one call to the next: a stream's steady
    // pushes allocate nothing here.
    thread_local std::vector<FrameProducts> products[2];
    const FrameJob first = frame_job(a.signal, a.hop, a.frame, a.banks, products[0]);
    const FrameJob second = frame_job(b.signal, b.hop, b.frame, b.banks, products[1]);
    WorkerScratch& scratch = thread_scratch;
    kernels.respond_two_lone(first, second, scratch.blocks(first.n_fft, kernels.frame_lanes));
    scratch.release_if_large();
}

void write_lone_octaves(std::span<const LoneFrame> frames, const OctaveLanes& laid, const RunSettings& settings) {
    const CqtKernels& kernels = cqt_kernels_for(settings.path);
    if (laid.lanes != kernels.frame_lanes || static_cast<std::size_t>(laid.octaves) != frames.size() ||
        std::ranges::any_of(frames, [](const LoneFrame& frame) { return frame.banks.size() != 1; })) {
        throw std::logic_error("lone octaves laid out for another vector path or count, or not of one bank each");
    }
    // One bank per frame, at most widest_frame_group frames.
    std::array<FrameProducts, widest_frame_group> products;
    std::array<FrameJob, widest_frame_group> jobs;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const SparseFilterBank& bank = *frames[k].banks.front().bank;
        products[k] = FrameProducts{bank.n_rows, bank.row_offsets.data(), bank.bins.data(),
                                    reinterpret_cast<const float*>(bank.values.data()), frames[k].banks.front().target,
                                    bank.first_bin, bank.end_bin, frames[k].banks.front().lone_rows};
        jobs[k] = FrameJob{frames[k].signal, frames[k].frame, frames[k].hop, bank.n_fft, bank.frame_setup.get(),
                           &products[k], 1};
    }
    WorkerScratch& scratch = thread_scratch;
    kernels.respond_lone_octaves(jobs.data(), laid.octaves, laid.weights.data(),
                                 scratch.blocks(jobs.front().n_fft, kernels.frame_lanes));
    scratch.release_if_large();
}

void write_frame_range(const SignalWindow& signal, std::int32_t hop, std::int64_t first_frame,
                       std::span<const BankTarget> banks, const RunSettings& settings) {
    if (banks.empty()) return;
    const CqtKernels& kernels = cqt_kernels_for(settings.path);
    // Kept by the calling thread from one call to the next, so that a stream's
    // steady pushes allocate nothing here either.
    thread_local std::vector<FrameProducts> products;
    const FrameJob job = frame_job(signal, hop, first_frame, banks, products);
    const std::int32_t frames = banks.front().target.frames;
    const std::int32_t workers = frame_thread_count(frames, settings.threads);
    // Chunks of whole frame groups: a group is the kernel's unit of work.
    run_in_ranges(
        frames, workers,
        [&](std::int64_t first, std::int64_t last) {
            WorkerScratch& scratch = thread_scratch;
            const FrameScratch blocks = scratch.blocks(job.n_fft, kernels.frame_lanes);
            kernels.respond(job, blocks, static_cast<std::int32_t>(first), static_cast<std::int32_t>(last));
            scratch.release_if_large();
        },
        kernels.frame_lanes);
}

}  // namespace zentrova
