// One-pass fake quantization of a float32 tensor on the CPU, forward and backward.
//
// The composite form (divide, round, clip, multiply, and the same again for the gradient) reads
// and writes the whole tensor about fifteen times per training step; these loops read it once
// forward and once backward. They perform the very float32 operations of the composite form in
// its order, so the forward result is bit-identical; the gradients are the composite's up to the
// rounding of g * s / s and of the sums (accumulated in double here).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace kivo::fused_mockstep {

enum class Rounding { HalfUp, HalfToEven };

// x viewed as [outer, channels, inner]: channels is 1 for one range per tensor.
struct Layout {
    int64_t outer = 1, channels = 1, inner = 1;
    int64_t size() const { return outer * channels * inner; }
};

struct Grid {
    float lo, hi;
    Rounding rounding;
    bool asymmetric;  // a zero point is added before rounding and taken off after
};

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KIVO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
// The loops vectorize only with comparisons taken as free of side effects (the flags of floating
// point exceptions, which nothing here reads); the results are unchanged.
#pragma GCC push_options
#pragma GCC optimize("O3", "no-trapping-math")
#define KIVO_POP_OPTIONS
#else
#define KIVO_VECTOR_CLONES
#endif

// torch.clamp keeps a not-a-number; so does this.
// Builtins and plain comparisons only: library functions compiled at other settings would not inline.
inline float clip(float r, float lo, float hi) {
    float a = r < lo ? lo : r;
    return a > hi ? hi : a;
}

template <Rounding R>
inline float round_value(float q) {
    if constexpr (R == Rounding::HalfUp) return __builtin_floorf(q + 0.5f);
    else return __builtin_nearbyintf(q);
}

template <Rounding R, bool Asym>
KIVO_VECTOR_CLONES void forward_run(const float *x, float *out, int64_t n, float s, float z, float lo, float hi) {
    for (int64_t i = 0; i < n; ++i) {
        float q = x[i] / s;
        if constexpr (Asym) q = q + z;
        float c = clip(round_value<R>(q), lo, hi);
        if constexpr (Asym) c = c - z;
        out[i] = c * s;
    }
}

// Adds the run's share of the scale's gradient to *gs and of the zero point's to *gz. The terms of a
// block go through a buffer so that both loops vectorize; each block's sum is folded into double.
template <Rounding R, bool Asym>
KIVO_VECTOR_CLONES void backward_run(const float *x, const float *g, float *gx, int64_t n, float s, float z, float lo,
                                     float hi, double *gs, double *gz) {
    constexpr int64_t BLOCK = 512, LANES = 16;
    alignas(64) float term_s[BLOCK], term_z[BLOCK], scratch[BLOCK];
    double sum_s = 0., sum_z = 0.;
    for (int64_t start = 0; start < n; start += BLOCK) {
        int64_t len = n - start < BLOCK ? n - start : BLOCK;
        const float *xb = x + start, *gb = g + start;
        float *gxb = gx ? gx + start : scratch;  // no branch in the loop
        for (int64_t i = 0; i < len; ++i) {
            float q0 = xb[i] / s;
            float q = Asym ? q0 + z : q0;
            float r = round_value<R>(q);
            // Strictly inside, as torch.clip's gradient: a value rounded onto an end counts as clipped.
            int inside = (r > lo) & (r < hi);  // no short circuit: it would branch
            float c = clip(r, lo, hi);
            float c0 = Asym ? c - z : c;
            float gi = gb[i];
            term_s[i] = gi * (c0 - (inside ? q0 : 0.f));
            if constexpr (Asym) term_z[i] = inside ? 0.f : gi;
            gxb[i] = inside ? gi : 0.f;
        }
        for (int64_t i = len; i < (len + LANES - 1) / LANES * LANES; ++i) term_s[i] = term_z[i] = 0.f;
        float lane_s[LANES] = {}, lane_z[LANES] = {};
        for (int64_t i = 0; i < len; i += LANES)
            for (int64_t k = 0; k < LANES; ++k) {
                lane_s[k] += term_s[i + k];
                if constexpr (Asym) lane_z[k] += term_z[i + k];
            }
        for (int64_t k = 0; k < LANES; ++k) sum_s += lane_s[k], sum_z += lane_z[k];
    }
    *gs += sum_s;
    if constexpr (Asym) *gz -= sum_z * (double)s;
}

#ifdef KIVO_POP_OPTIONS
#pragma GCC pop_options
#undef KIVO_POP_OPTIONS
#endif

// Runs fn(begin, end, part) over `parts` pieces of [0, n), the first on the calling thread. A thread
// that cannot be started leaves its piece to the calling thread.
template <typename F>
void in_parts(int64_t n, int parts, F &&fn) {
    if (parts <= 1) {
        fn(int64_t(0), n, 0);
        return;
    }
    int64_t step = (n + parts - 1) / parts;
    auto piece = [&](int p) { fn(std::min(n, p * step), std::min(n, (p + 1) * step), p); };
    std::vector<std::thread> threads;
    std::vector<int> inline_parts;
    for (int p = 1; p < parts; ++p) {
        try {
            threads.emplace_back(piece, p);
        } catch (...) {
            inline_parts.push_back(p);
        }
    }
    piece(0);
    for (int p : inline_parts) piece(p);
    for (auto &t : threads) t.join();
}

// Elements per thread below which starting one costs more than it saves.
constexpr int64_t MIN_PART = 1 << 15;

inline int parts_for(int64_t n, int threads) {
    return (int)std::max<int64_t>(1, std::min<int64_t>(threads, n / MIN_PART));
}

// Walks [begin, end) of the flat index in runs that share one channel.
template <typename F>
void channel_runs(const Layout &l, int64_t begin, int64_t end, F &&run) {
    int64_t i = begin;
    while (i < end) {
        int64_t c = (i / l.inner) % l.channels;
        int64_t stop = std::min(end, (i / l.inner + 1) * l.inner);
        run(c, i, stop - i);
        i = stop;
    }
}

template <Rounding R, bool Asym>
void forward_all(const Layout &l, const float *x, float *out, const float *s, const float *z, const Grid &grid,
                 int threads) {
    int64_t n = l.size();
    in_parts(n, parts_for(n, threads), [&](int64_t b, int64_t e, int) {
        channel_runs(l, b, e, [&](int64_t c, int64_t i, int64_t len) {
            forward_run<R, Asym>(x + i, out + i, len, s[c], Asym ? z[c] : 0.f, grid.lo, grid.hi);
        });
    });
}

template <Rounding R, bool Asym>
void backward_all(const Layout &l, const float *x, const float *g, float *gx, const float *s, const float *z,
                  const Grid &grid, int threads, std::vector<double> &gs, std::vector<double> &gz) {
    int64_t n = l.size();
    int parts = parts_for(n, threads);
    std::vector<double> part_s(parts * l.channels, 0.), part_z(parts * l.channels, 0.);
    in_parts(n, parts, [&](int64_t b, int64_t e, int p) {
        channel_runs(l, b, e, [&](int64_t c, int64_t i, int64_t len) {
            backward_run<R, Asym>(x + i, g + i, gx ? gx + i : nullptr, len, s[c], Asym ? z[c] : 0.f, grid.lo, grid.hi,
                                  &part_s[p * l.channels + c], &part_z[p * l.channels + c]);
        });
    });
    gs.assign(l.channels, 0.);
    gz.assign(l.channels, 0.);
    for (int p = 0; p < parts; ++p)
        for (int64_t c = 0; c < l.channels; ++c) gs[c] += part_s[p * l.channels + c], gz[c] += part_z[p * l.channels + c];
}

template <typename F>
void dispatch(const Grid &grid, F &&f) {
    if (grid.rounding == Rounding::HalfUp) {
        if (grid.asymmetric) f.template operator()<Rounding::HalfUp, true>();
        else f.template operator()<Rounding::HalfUp, false>();
    } else {
        if (grid.asymmetric) f.template operator()<Rounding::HalfToEven, true>();
        else f.template operator()<Rounding::HalfToEven, false>();
    }
}

inline void forward(const Layout &l, const float *x, float *out, const float *s, const float *z, const Grid &grid,
                    int threads) {
    dispatch(grid, [&]<Rounding R, bool A>() { forward_all<R, A>(l, x, out, s, z, grid, threads); });
}

inline void backward(const Layout &l, const float *x, const float *g, float *gx, const float *s, const float *z,
                     const Grid &grid, int threads, std::vector<double> &gs, std::vector<double> &gz) {
    dispatch(grid, [&]<Rounding R, bool A>() { backward_all<R, A>(l, x, g, gx, s, z, grid, threads, gs, gz); });
}

}  // namespace kivo::fused_mockstep
