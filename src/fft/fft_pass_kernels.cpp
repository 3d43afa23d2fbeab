// The radix passes of the FFT, compiled once per vector flavour: the classic
// mixed-radix butterflies applied lane by lane, each lane carrying its own
// sub-transform.  Interior columns of the real passes and every element of
// the complex passes go through the flavour's complex vectors; the real
// passes' first and last columns through its edge vectors, several rows at
// a time where those are wider (fft_vectors.hpp).
#include "fft/fft_passes.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "common/interruption.hpp"
#include "fft/fft_kernels.hpp"
#include "fft/fft_vectors.hpp"

namespace zentrova::ZENTROVA_FLAVOUR::detail {

namespace {

using namespace fft_vectors;
using simd::splat;
using Index = std::ptrdiff_t;

constexpr float minus_one = -1.0f;
constexpr float minus_sqrt_half = -0.70710677f;
constexpr float taur = -0.5f;
constexpr float taui = 0.8660254f;
constexpr float tr11 = 0.309017f;   // cos 72 degrees
constexpr float tr12 = -0.809017f;  // cos 144 degrees
constexpr float ti11 = 0.95105654f; // sin 72 degrees
constexpr float ti12 = 0.58778524f; // sin 36 degrees

// cc(i, k, j) of a real pass: ido x l1 x ip vectors of `floats` floats.
// complex(i, k, j) is the element at vectors i (real parts) and i + 1
// (imaginary parts).
struct RealPassInput {
    const float* data;
    Index ido;
    Index l1;
    Index floats;
    const float* at(Index i, Index k, Index j) const { return data + floats * (i + ido * (k + l1 * j)); }
    template <class Tag>
    typename Tag::Value get(Tag, Index i, Index k, Index j) const {
        return Tag::load(at(i, k, j), floats * ido);
    }
};

// ch(i, j, k) of a real pass: ido x ip x l1 vectors.
struct RealPassOutput {
    float* data;
    Index ido;
    Index ip;
    Index floats;
    float* at(Index i, Index j, Index k) const { return data + floats * (i + ido * (j + ip * k)); }
    template <class Tag>
    void put(Tag, Index i, Index j, Index k, typename Tag::Value v) const {
        Tag::store(at(i, j, k), floats * ido * ip, v);
    }
};

// x in every lane of the tag's value.
template <class Tag>
inline typename Tag::Value splat_for(Tag, float x) {
    return splat<typename Tag::Value>(x);
}

// A real pass's columns, as each radix's struct below gives them: first(k,
// tag) for the first, element(i, k, tag) for the interior ones i = 2, 4, ..
// < ido (the element read at i - 1) and, for an even ido, last(k, tag) for
// the last, on the rows k of each group the layout hands out (two rows at
// once where it pairs them).  They read cc(i, k, j) through their `cc` and
// write ch(i, j, k) through their `ch`: the buffers, or values held in
// registers (first_two_passes_4).

// Interior columns from .. to - 1 of one group of rows, or of each of its
// rows alone.
template <bool row_by_row, class Columns, class RealTag, class ComplexTag>
inline void group_interior(const Columns& c, Index k, RealTag, ComplexTag complex_tag, Index from, Index to) {
    if constexpr (row_by_row) {
        for (Index row = k; row < k + RealTag::rows; ++row) {
            for (Index i = from; i < to; i += 2) c.element(i, row, OneRowComplex{});
        }
    } else {
        for (Index i = from; i < to; i += 2) c.element(i, k, complex_tag);
    }
}

// A pass of a transform of at least fft_watched_size points (`points`)
// looks for stop requests every fft_vectors_between_checks vectors or so:
// before each span of rows of row_vectors vectors, and within longer rows.
inline bool pass_is_watched(Index points) { return points >= fft_watched_size; }

// Layout::for_each_row_group over rows 0 .. l1 - 1, in spans of an even
// number of rows (the layout's pairs stay pairs) with a look for stop
// requests before each.
template <class Layout, class Step>
inline void for_each_row_group_watched(Index l1, Index row_vectors, Step step) {
    const Index rows = fft_vectors_between_checks / row_vectors;
    const Index span = rows < 2 ? 2 : rows - rows % 2;
    for (Index begin = 0; begin < l1; begin += span) {
        throw_if_interrupted();
        Layout::for_each_row_group(begin, std::min(begin + span, l1), step);
    }
}

// Interior columns 2 .. ido - 1 in spans of fft_vectors_between_checks (an
// even count), with a look for stop requests before each.
template <bool row_by_row, class Columns, class RealTag, class ComplexTag>
inline void group_interior_watched(const Columns& c, Index k, RealTag real_tag, ComplexTag complex_tag) {
    for (Index from = 2; from < c.ido; from += fft_vectors_between_checks) {
        throw_if_interrupted();
        group_interior<row_by_row>(c, k, real_tag, complex_tag, from, std::min(from + fft_vectors_between_checks, c.ido));
    }
}

// Column by column over all rows: the tightest loops, for a pass whose
// input and output stay in the first-level cache.
template <class Layout, bool row_by_row, class Columns>
inline void column_by_column(Index l1, const Columns& c) {
    Layout::for_each_row_group(0, l1, [&](Index k, auto real_tag, auto) { c.first(k, real_tag); });
    if (c.ido > 2) {
        Layout::for_each_row_group(0, l1, [&](Index k, auto real_tag, auto complex_tag) {
            group_interior<row_by_row>(c, k, real_tag, complex_tag, 2, c.ido);
        });
    }
    if (c.ido % 2 == 0) Layout::for_each_row_group(0, l1, [&](Index k, auto real_tag, auto) { c.last(k, real_tag); });
}

// Every column of one group of rows.
template <bool row_by_row, class Columns, class RealTag, class ComplexTag>
[[gnu::always_inline]] inline void all_columns(const Columns& c, Index k, RealTag real_tag, ComplexTag complex_tag) {
    c.first(k, real_tag);
    group_interior<row_by_row>(c, k, real_tag, complex_tag, 2, c.ido);
    if (c.ido % 2 == 0) c.last(k, real_tag);
}

// Every column of one group of rows before the next group: a larger pass
// then reads its rows from memory once instead of once per column loop.
template <class Layout, bool row_by_row, class Columns>
inline void row_group_by_row_group(Index l1, const Columns& c) {
    Layout::for_each_row_group(0, l1, [&](Index k, auto real_tag, auto complex_tag) {
        all_columns<row_by_row>(c, k, real_tag, complex_tag);
    });
}

// Row group by row group, looking for stop requests as it goes.
template <class Layout, bool row_by_row, class Columns>
inline void watched_row_groups(Index l1, const Columns& c) {
    for_each_row_group_watched<Layout>(l1, c.ido * Columns::ip, [&](Index k, auto real_tag, auto complex_tag) {
        c.first(k, real_tag);
        group_interior_watched<row_by_row>(c, k, real_tag, complex_tag);
        if (c.ido % 2 == 0) c.last(k, real_tag);
    });
}

template <class Layout, PassOrder order, bool row_by_row, class Columns>
inline void run_real_pass_rows(Index l1, const Columns& c) {
    if constexpr (order == PassOrder::ByColumn) {
        column_by_column<Layout, row_by_row>(l1, c);
    } else {
        row_group_by_row_group<Layout, row_by_row>(l1, c);
    }
}

// A real pass over the buffers in the given order.  In one transform, the
// interior of rows more than 128 vectors long goes one row at a time, which
// measured faster there than two rows far apart in one register.
template <class Layout, PassOrder order, class Columns>
inline void run_real_pass(Index l1, const Columns& columns) {
    if (pass_is_watched(4 * columns.ido * l1 * Columns::ip)) {
        if (Layout::floats == 4 && columns.ido > 128) return watched_row_groups<Layout, true>(l1, columns);
        return watched_row_groups<Layout, false>(l1, columns);
    }
    if (Layout::floats == 4 && columns.ido > 128) return run_real_pass_rows<Layout, order, true>(l1, columns);
    run_real_pass_rows<Layout, order, false>(l1, columns);
}

template <class In, class Out>
struct RealRadix2 {
    static constexpr Index ip = 2;
    In cc;
    Out ch;
    Index ido;
    const float* wa1;

    template <class Tag>
    [[gnu::always_inline]] void first(Index k, Tag tag) const {
        const auto a = cc.get(tag, 0, k, 0), b = cc.get(tag, 0, k, 1);
        ch.put(tag, 0, 0, k, a + b);
        ch.put(tag, ido - 1, 1, k, a - b);
    }
    template <class Tag>
    [[gnu::always_inline]] void element(Index i, Index k, Tag tag) const {
        const auto t2 = rotate_back(wa1 + i - 2, cc.get(tag, i - 1, k, 1));
        const auto x1 = cc.get(tag, i - 1, k, 0);
        ch.put(tag, i - 1, 0, k, x1 + t2);
        ch.put(tag, ido - i - 1, 1, k, conj_diff(x1, t2));
    }
    template <class Tag>
    [[gnu::always_inline]] void last(Index k, Tag tag) const {
        ch.put(tag, 0, 1, k, splat_for(tag, minus_one) * cc.get(tag, ido - 1, k, 1));
        ch.put(tag, ido - 1, 0, k, cc.get(tag, ido - 1, k, 0));
    }
};

// Radices 3 and 5 come before every even one: their ido is always odd, and
// they have no last column.
template <class In, class Out>
struct RealRadix3 {
    static constexpr Index ip = 3;
    In cc;
    Out ch;
    Index ido;
    const float* wa1;
    const float* wa2;

    template <class Tag>
    [[gnu::always_inline]] void first(Index k, Tag tag) const {
        const auto c1 = cc.get(tag, 0, k, 0), c2 = cc.get(tag, 0, k, 1), c3 = cc.get(tag, 0, k, 2);
        const auto cr2 = c2 + c3;
        ch.put(tag, 0, 0, k, c1 + cr2);
        ch.put(tag, 0, 2, k, splat_for(tag, taui) * (c3 - c2));
        ch.put(tag, ido - 1, 1, k, c1 + splat_for(tag, taur) * cr2);
    }
    template <class Tag>
    [[gnu::always_inline]] void element(Index i, Index k, Tag tag) const {
        const auto d2 = rotate_back(wa1 + i - 2, cc.get(tag, i - 1, k, 1));
        const auto d3 = rotate_back(wa2 + i - 2, cc.get(tag, i - 1, k, 2));
        const auto c2 = d2 + d3;
        const auto x1 = cc.get(tag, i - 1, k, 0);
        ch.put(tag, i - 1, 0, k, x1 + c2);
        const auto t2 = x1 + taur * c2;
        const auto t3 = taui * cross_diff(d2, d3);
        ch.put(tag, i - 1, 2, k, t2 + t3);
        ch.put(tag, ido - i - 1, 1, k, conj_diff(t2, t3));
    }
    template <class Tag>
    void last(Index, Tag) const {}
};

template <class In, class Out>
struct RealRadix4 {
    static constexpr Index ip = 4;
    In cc;
    Out ch;
    Index ido;
    const float* wa1;
    const float* wa2;
    const float* wa3;

    template <class Tag>
    [[gnu::always_inline]] void first(Index k, Tag tag) const {
        const auto c1 = cc.get(tag, 0, k, 0), c2 = cc.get(tag, 0, k, 1), c3 = cc.get(tag, 0, k, 2),
                   c4 = cc.get(tag, 0, k, 3);
        const auto tr1 = c2 + c4;
        const auto tr2 = c1 + c3;
        ch.put(tag, 0, 0, k, tr1 + tr2);
        ch.put(tag, ido - 1, 3, k, tr2 - tr1);
        ch.put(tag, ido - 1, 1, k, c1 - c3);
        ch.put(tag, 0, 2, k, c4 - c2);
    }
    template <class Tag>
    [[gnu::always_inline]] void element(Index i, Index k, Tag tag) const {
        const auto c2 = rotate_back(wa1 + i - 2, cc.get(tag, i - 1, k, 1));
        const auto c3 = rotate_back(wa2 + i - 2, cc.get(tag, i - 1, k, 2));
        const auto c4 = rotate_back(wa3 + i - 2, cc.get(tag, i - 1, k, 3));
        const auto t1 = c2 + c4;
        const auto t4 = conj_diff(c4, c2);
        const auto x1 = cc.get(tag, i - 1, k, 0);
        const auto t2 = x1 + c3;
        const auto t3 = x1 - c3;
        ch.put(tag, i - 1, 0, k, t1 + t2);
        ch.put(tag, ido - i - 1, 3, k, conj_diff(t2, t1));
        ch.put(tag, i - 1, 2, k, swapped(t4) + t3);
        ch.put(tag, ido - i - 1, 1, k, pick<Part::Re, Part::Re>(t3, t4) - pick<Part::Im, Part::Im>(t4, t3));
    }
    template <class Tag>
    [[gnu::always_inline]] void last(Index k, Tag tag) const {
        const auto c1 = cc.get(tag, ido - 1, k, 0), c2 = cc.get(tag, ido - 1, k, 1),
                   c3 = cc.get(tag, ido - 1, k, 2), c4 = cc.get(tag, ido - 1, k, 3);
        const auto ti1 = splat_for(tag, minus_sqrt_half) * (c2 + c4);
        const auto tr1 = splat_for(tag, minus_sqrt_half) * (c4 - c2);
        ch.put(tag, ido - 1, 0, k, tr1 + c1);
        ch.put(tag, ido - 1, 2, k, c1 - tr1);
        ch.put(tag, 0, 1, k, ti1 - c3);
        ch.put(tag, 0, 3, k, ti1 + c3);
    }
};

template <class In, class Out>
struct RealRadix5 {
    static constexpr Index ip = 5;
    In cc;
    Out ch;
    Index ido;
    const float* wa1;
    const float* wa2;
    const float* wa3;
    const float* wa4;

    template <class Tag>
    [[gnu::always_inline]] void first(Index k, Tag tag) const {
        const auto vtr11 = splat_for(tag, tr11), vtr12 = splat_for(tag, tr12);
        const auto vti11 = splat_for(tag, ti11), vti12 = splat_for(tag, ti12);
        const auto c1 = cc.get(tag, 0, k, 0), c2 = cc.get(tag, 0, k, 1), c3 = cc.get(tag, 0, k, 2),
                   c4 = cc.get(tag, 0, k, 3), c5 = cc.get(tag, 0, k, 4);
        const auto cr2 = c5 + c2;
        const auto ci5 = c5 - c2;
        const auto cr3 = c4 + c3;
        const auto ci4 = c4 - c3;
        ch.put(tag, 0, 0, k, c1 + cr2 + cr3);
        ch.put(tag, ido - 1, 1, k, c1 + vtr11 * cr2 + vtr12 * cr3);
        ch.put(tag, 0, 2, k, vti11 * ci5 + vti12 * ci4);
        ch.put(tag, ido - 1, 3, k, c1 + vtr12 * cr2 + vtr11 * cr3);
        ch.put(tag, 0, 4, k, vti12 * ci5 - vti11 * ci4);
    }
    template <class Tag>
    [[gnu::always_inline]] void element(Index i, Index k, Tag tag) const {
        const auto d2 = rotate_back(wa1 + i - 2, cc.get(tag, i - 1, k, 1));
        const auto d3 = rotate_back(wa2 + i - 2, cc.get(tag, i - 1, k, 2));
        const auto d4 = rotate_back(wa3 + i - 2, cc.get(tag, i - 1, k, 3));
        const auto d5 = rotate_back(wa4 + i - 2, cc.get(tag, i - 1, k, 4));
        const auto c2 = d2 + d5;
        const auto c5 = cross_diff(d2, d5);
        const auto c3 = d3 + d4;
        const auto c4 = cross_diff(d3, d4);
        const auto x1 = cc.get(tag, i - 1, k, 0);
        ch.put(tag, i - 1, 0, k, x1 + c2 + c3);
        const auto t2 = x1 + tr11 * c2 + tr12 * c3;
        const auto t3 = x1 + tr12 * c2 + tr11 * c3;
        const auto t5 = ti11 * c5 + ti12 * c4;
        const auto t4 = ti12 * c5 - ti11 * c4;
        ch.put(tag, i - 1, 2, k, t2 + t5);
        ch.put(tag, ido - i - 1, 1, k, conj_diff(t2, t5));
        ch.put(tag, i - 1, 4, k, t3 + t4);
        ch.put(tag, ido - i - 1, 3, k, conj_diff(t3, t4));
    }
    template <class Tag>
    void last(Index, Tag) const {}
};

// The first two passes of radix 4 as one sweep.  The first pass (ido 1,
// 4 l1 rows) writes row r's four values at ch(0, j, r); the second (ido 4,
// l1 rows) reads row k's at cc(i, k, j), the first pass's row k + l1 j.  So
// each group of rows of the second pass takes the first pass's values of
// four groups of rows, made on the spot and held in registers instead of a
// buffer.

// The first pass's values for one group of rows of the second:
// value[j][i] is the first pass's ch(0, i, k + l1 j).
template <class V>
struct HeldValues {
    V value[4][4];
};

// Where the first pass puts its row k + l1 j: value[j].
template <class V>
struct HeldRowOutput {
    V* values;
    template <class Tag>
    [[gnu::always_inline]] void put(Tag, Index, Index i, Index, V v) const {
        values[i] = v;
    }
};

// The second pass's cc(i, k, j) from the held values; a complex element is
// values i and i + 1.
template <class V>
struct HeldInput {
    const HeldValues<V>* held;
    template <class Tag>
    [[gnu::always_inline]] typename Tag::Value get(Tag, Index i, Index, Index j) const {
        if constexpr (std::is_same_v<typename Tag::Value, V>) {
            return held->value[j][i];
        } else {
            return Tag::from_parts(held->value[j][i], held->value[j][i + 1]);
        }
    }
};

// The first pass's input, ido 1: rows k and k + 1 lie side by side, so that
// a value of two rows is one load.
struct NeighbourRowsInput {
    const float* data;
    Index l1;
    Index floats;
    template <class Tag>
    [[gnu::always_inline]] typename Tag::Value get(Tag, Index, Index k, Index j) const {
        return Tag::load_neighbours(data + floats * (k + l1 * j));
    }
};

template <class Layout>
inline void first_two_passes_4(Index l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                               const float* wa3) {
    const RealPassOutput out{ch, 4, 4, Layout::floats};
    const auto group = [&](Index k, auto real_tag, auto complex_tag) {
        using V = typename decltype(real_tag)::Value;
        HeldValues<V> held;
        for (Index j = 0; j < 4; ++j) {
            const RealRadix4<NeighbourRowsInput, HeldRowOutput<V>> first_pass{
                {cc, 4 * l1, Layout::floats}, {held.value[j]}, 1, nullptr, nullptr, nullptr};
            first_pass.first(k + l1 * j, real_tag);
        }
        const RealRadix4<HeldInput<V>, RealPassOutput> second_pass{{&held}, out, 4, wa1, wa2, wa3};
        all_columns<false>(second_pass, k, real_tag, complex_tag);
    };
    // 64 points per row of the second pass.
    if (pass_is_watched(64 * l1)) return for_each_row_group_watched<Layout>(l1, 16, group);
    Layout::for_each_row_group(0, l1, group);
}

}  // namespace

// Flattened: its column steps, called from several loops, stay inlined.
template <class Layout, PassOrder order>
[[gnu::flatten]] void real_pass_2(int ido, int l1, const float* cc, float* ch, const float* wa1) {
    const RealRadix2<RealPassInput, RealPassOutput> columns{{cc, ido, l1, Layout::floats}, {ch, ido, 2, Layout::floats},
                                                            ido, wa1};
    run_real_pass<Layout, order>(l1, columns);
}

template <class Layout, PassOrder order>
[[gnu::flatten]] void real_pass_3(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2) {
    const RealRadix3<RealPassInput, RealPassOutput> columns{{cc, ido, l1, Layout::floats}, {ch, ido, 3, Layout::floats},
                                                            ido, wa1, wa2};
    run_real_pass<Layout, order>(l1, columns);
}

template <class Layout, PassOrder order>
[[gnu::flatten]] void real_pass_4(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                                  const float* wa3) {
    const RealRadix4<RealPassInput, RealPassOutput> columns{{cc, ido, l1, Layout::floats}, {ch, ido, 4, Layout::floats},
                                                            ido, wa1, wa2, wa3};
    run_real_pass<Layout, order>(l1, columns);
}

template <class Layout, PassOrder order>
[[gnu::flatten]] void real_pass_5(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                                  const float* wa3, const float* wa4) {
    const RealRadix5<RealPassInput, RealPassOutput> columns{{cc, ido, l1, Layout::floats}, {ch, ido, 5, Layout::floats},
                                                            ido, wa1, wa2, wa3, wa4};
    run_real_pass<Layout, order>(l1, columns);
}

template <class Layout>
[[gnu::flatten]] void real_passes_4_4(int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                                      const float* wa3) {
    first_two_passes_4<Layout>(l1, cc, ch, wa1, wa2, wa3);
}

namespace {

// cc(i, j, k) of a complex pass: ido2 x ip x l1 vectors, read as the complex
// element at vectors i and i + 1.  With Interleaved, the buffer holds the
// caller's interleaved values instead, split on load.
template <bool Interleaved>
struct ComplexPassInput {
    const float* data;
    Index ido2;
    Index ip;
    template <class Tag>
    typename Tag::Value at(Index i, Index j, Index k) const {
        const float* p = data + 4 * (i + ido2 * (j + ip * k));
        if constexpr (Interleaved) {
            return Tag::load_interleaved(p, 4 * ido2 * ip);
        } else {
            return Tag::load(p, 4 * ido2 * ip);
        }
    }
};

// ch(i, k, j) of a complex pass: ido2 x l1 x ip vectors.
struct ComplexPassOutput {
    float* data;
    Index ido2;
    Index l1;
    template <class Tag>
    void put(Index i, Index k, Index j, typename Tag::Value z) const {
        Tag::store(data + 4 * (i + ido2 * (k + l1 * j)), 4 * ido2, z);
    }
};

// Runs butterfly(i, k, twiddled, tag) over one pass, row by row as the
// single layout goes; twiddled says whether element i of the run has a
// twiddle other than 1 (element 0 of every run has the twiddle (1, 0)).  A
// pass of a watched transform (two points per vector) looks for stop
// requests every so many rows, and within long rows.
template <typename Butterfly>
inline void for_each_butterfly(Index ido2, Index l1, Index radix, Butterfly butterfly) {
    if (!pass_is_watched(2 * ido2 * l1 * radix)) {
        return OneRowLayout::for_each_complex_row(l1, [&](Index k, auto tag) {
            butterfly(0, k, std::false_type{}, tag);
            for (Index i = 2; i < ido2; i += 2) butterfly(i, k, std::true_type{}, tag);
        });
    }
    const Index rows_between_checks = std::max(Index{1}, fft_vectors_between_checks / (ido2 * radix));
    OneRowLayout::for_each_complex_row(l1, [&](Index k, auto tag) {
        if (k % rows_between_checks == 0) throw_if_interrupted();
        butterfly(0, k, std::false_type{}, tag);
        for (Index from = 2; from < ido2; from += fft_vectors_between_checks) {
            if (from > 2) throw_if_interrupted();
            const Index to = std::min(from + fft_vectors_between_checks, ido2);
            for (Index i = from; i < to; i += 2) butterfly(i, k, std::true_type{}, tag);
        }
    });
}

template <int radix, class C>
struct Outputs {
    C y[radix];
};

template <class C>
inline Outputs<2, C> butterfly2(const C (&x)[2]) {
    return {{x[0] + x[1], x[0] - x[1]}};
}

template <class C>
inline Outputs<3, C> butterfly3(const C (&x)[3]) {
    const C t2 = x[1] + x[2];
    const C c2 = x[0] + taur * t2;
    const C c3 = (minus_one * taui) * (x[1] - x[2]);
    return {{x[0] + t2, plus_i(c2, c3), minus_i(c2, c3)}};
}

template <class C>
inline Outputs<4, C> butterfly4(const C (&x)[4]) {
    const C t1 = x[0] - x[2];
    const C t2 = x[0] + x[2];
    const C t3 = x[1] + x[3];
    const C t4 = cross_diff(x[1], x[3]);
    return {{t2 + t3, t1 + t4, t2 - t3, t1 - t4}};
}

template <class C>
inline Outputs<5, C> butterfly5(const C (&x)[5]) {
    constexpr float mti11 = minus_one * ti11, mti12 = minus_one * ti12;
    const C d14 = x[1] - x[4];
    const C s14 = x[1] + x[4];
    const C d23 = x[2] - x[3];
    const C s23 = x[2] + x[3];
    const C c2 = x[0] + tr11 * s14 + tr12 * s23;
    const C c3 = x[0] + tr12 * s14 + tr11 * s23;
    const C c5 = mti11 * d14 + mti12 * d23;
    const C c4 = mti12 * d14 - mti11 * d23;
    return {{x[0] + s14 + s23, plus_i(c2, c5), plus_i(c3, c4), minus_i(c3, c4), minus_i(c2, c5)}};
}

// One pass of radix `radix`: inputs j = 0 .. radix-1 of each element, its
// butterfly, every output but the first turned by its twiddle.  Flattened:
// the butterfly, called from two loops, stays inlined.
template <int radix, bool Interleaved>
[[gnu::flatten]] void complex_pass_on(Index ido2, Index l1, const float* cc_, float* ch_, const float* const (&wa)[radix - 1]) {
    const ComplexPassInput<Interleaved> cc{cc_, ido2, radix};
    const ComplexPassOutput ch{ch_, ido2, l1};
    for_each_butterfly(ido2, l1, radix, [&](Index i, Index k, auto twiddled_run, auto tag) {
        using T = decltype(tag);
        using C = typename T::Value;
        C x[radix];
        for (int j = 0; j < radix; ++j) x[j] = cc.template at<T>(i, j, k);
        Outputs<radix, C> out;
        if constexpr (radix == 2) out = butterfly2(x);
        if constexpr (radix == 3) out = butterfly3(x);
        if constexpr (radix == 4) out = butterfly4(x);
        if constexpr (radix == 5) out = butterfly5(x);
        ch.template put<T>(i, k, 0, out.y[0]);
        for (int j = 1; j < radix; ++j) {
            if constexpr (decltype(twiddled_run)::value) {
                ch.template put<T>(i, k, j, rotate_back(wa[j - 1] + i, out.y[j]));
            } else {
                ch.template put<T>(i, k, j, out.y[j]);
            }
        }
    });
}

template <int radix>
void complex_pass(Index ido2, Index l1, const float* cc, float* ch, const float* const (&wa)[radix - 1],
                  ComplexLayout layout) {
    if (layout == ComplexLayout::Interleaved) return complex_pass_on<radix, true>(ido2, l1, cc, ch, wa);
    complex_pass_on<radix, false>(ido2, l1, cc, ch, wa);
}

}  // namespace

void complex_pass_2(int ido2, int l1, const float* cc, float* ch, const float* wa1, ComplexLayout layout) {
    complex_pass<2>(ido2, l1, cc, ch, {wa1}, layout);
}

void complex_pass_3(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    ComplexLayout layout) {
    complex_pass<3>(ido2, l1, cc, ch, {wa1, wa2}, layout);
}

void complex_pass_4(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, ComplexLayout layout) {
    complex_pass<4>(ido2, l1, cc, ch, {wa1, wa2, wa3}, layout);
}

void complex_pass_5(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, const float* wa4, ComplexLayout layout) {
    complex_pass<5>(ido2, l1, cc, ch, {wa1, wa2, wa3, wa4}, layout);
}

// Every pass in both orders, for one transform and (AVX2) two side by side.
#define ZENTROVA_REAL_PASSES(Layout, order)                                                                    \
    template void real_pass_2<Layout, order>(int, int, const float*, float*, const float*);                    \
    template void real_pass_3<Layout, order>(int, int, const float*, float*, const float*, const float*);      \
    template void real_pass_4<Layout, order>(int, int, const float*, float*, const float*, const float*,       \
                                             const float*);                                                    \
    template void real_pass_5<Layout, order>(int, int, const float*, float*, const float*, const float*,       \
                                             const float*, const float*);
template void real_passes_4_4<SingleLayout>(int, const float*, float*, const float*, const float*, const float*);
ZENTROVA_REAL_PASSES(SingleLayout, PassOrder::ByColumn)
ZENTROVA_REAL_PASSES(SingleLayout, PassOrder::ByRowGroup)
#if defined(ZENTROVA_SIMD_AVX2)
template void real_passes_4_4<PairedLayout>(int, const float*, float*, const float*, const float*, const float*);
ZENTROVA_REAL_PASSES(PairedLayout, PassOrder::ByColumn)
ZENTROVA_REAL_PASSES(PairedLayout, PassOrder::ByRowGroup)
#endif

}  // namespace zentrova::ZENTROVA_FLAVOUR::detail
