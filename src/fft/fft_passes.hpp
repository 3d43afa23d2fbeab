// The radix passes of the FFT engine, on 4-lane vectors (compiled once per
// vector flavour, in its namespace).
//
// Each lane carries its own sub-transform, so a pass is the classic scalar
// mixed-radix butterfly applied lane by lane.  Buffers are float arrays
// whose vector v occupies floats 4v .. 4v + 3; twiddles are scalars read
// from the setup's pass table and applied to all four lanes.
//
// Real forward passes (halfcomplex output): input cc(ido, l1, ip), output
// ch(ido, ip, l1), first index fastest.  Complex passes (exponent sign
// minus): input cc(ido2, ip, l1), output ch(ido2, l1, ip), where ido2 counts
// vectors, a complex element being a real-part vector followed by an
// imaginary-part vector.  Input and output never overlap.
#pragma once

#include "fft/fft_vectors.hpp"

namespace zentrova::ZENTROVA_FLAVOUR::detail {

// Layout: fft_vectors::SingleLayout, or on AVX2 PairedLayout (two
// transforms side by side, a vector index holding 8 floats).
template <class Layout>
void real_pass_2(int ido, int l1, const float* cc, float* ch, const float* wa1);
template <class Layout>
void real_pass_3(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2);
template <class Layout>
void real_pass_4(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                 const float* wa3);
template <class Layout>
void real_pass_5(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                 const float* wa3, const float* wa4);

// Where a complex pass finds its input: as pairs of real-part and
// imaginary-part vectors, or as the caller's interleaved values (first pass).
enum class ComplexLayout { Split, Interleaved };

void complex_pass_2(int ido2, int l1, const float* cc, float* ch, const float* wa1, ComplexLayout layout);
void complex_pass_3(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    ComplexLayout layout);
void complex_pass_4(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, ComplexLayout layout);
void complex_pass_5(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, const float* wa4, ComplexLayout layout);

}  // namespace zentrova::ZENTROVA_FLAVOUR::detail
