/*
 * Applies exp, log1p, sin, tanh, log10 and square root to whole arrays of doubles, with glibc's
 * vector routines on x86-64 Linux and a plain loop over the standard functions elsewhere. Three
 * drivers, for two, four and eight lanes, walk an array in full vectors and put the remainder
 * through a padded buffer. Two constants, worked out from the processor's features while the
 * library loads, choose the driver for the public functions, and the queries at the end report
 * from the same constants. The twoLane and fourLane entry points bypass that choice.
 */
#include "dsp/VectorMath.h"

#include <cmath>

#if defined (__x86_64__) && defined (__linux__) && defined (__GLIBC__)
 // __GLIBC__ is defined by glibc's own headers, so this test has to stay below the <cmath>
 // include; without such a header before it the scalar branch would be chosen.
 #define ZMOX_HAS_LIBMVEC 1
 #include <immintrin.h>
#else
 #define ZMOX_HAS_LIBMVEC 0
#endif

namespace zmox::vecmath
{

#if ZMOX_HAS_LIBMVEC

// glibc's vector maths library (libmvec), by its vector-ABI names: b = SSE2 two lanes, d = AVX2 four lanes.
extern "C"
{
    __m128d _ZGVbN2v_exp (__m128d) noexcept;
    __m128d _ZGVbN2v_log1p (__m128d) noexcept;
    __m128d _ZGVbN2v_sin (__m128d) noexcept;
    __m128d _ZGVbN2v_tanh (__m128d) noexcept;
    __m128d _ZGVbN2v_log10 (__m128d) noexcept;
}

#pragma GCC push_options
#pragma GCC target ("avx2,fma")

// These declarations and the driver below belong inside the avx2,fma region, because the 256-bit
// intrinsics can only be inlined into code built for that target. The region closes before the
// dispatch code, which must also run on processors without AVX2.
extern "C"
{
    __m256d _ZGVdN4v_exp (__m256d) noexcept;
    __m256d _ZGVdN4v_log1p (__m256d) noexcept;
    __m256d _ZGVdN4v_sin (__m256d) noexcept;
    __m256d _ZGVdN4v_tanh (__m256d) noexcept;
    __m256d _ZGVdN4v_log10 (__m256d) noexcept;
}

namespace
{
    // fn is a template argument, so each instance calls its routine directly. Loads and stores are
    // unaligned, so the arrays need no special alignment. Each group is loaded before its results
    // are stored at the same indices, which is what lets in and out be one array; arrays
    // overlapping at an offset could read values already overwritten.
    template <__m256d (*fn) (__m256d)>
    void runAvx2 (const double* in, double* out, int n) noexcept
    {
        int i = 0;

        // With n = 10 this handles elements 0 to 3 and 4 to 7 and leaves i at 8. With n = 0
        // neither this loop nor the tail runs.
        for (; i + 4 <= n; i += 4)
            _mm256_storeu_pd (out + i, fn (_mm256_loadu_pd (in + i)));

        if (i < n)
        {
            // The tail goes through the same vector routine, so every element is computed alike.
            alignas (32) double tail[4] = { 0.0, 0.0, 0.0, 0.0 };
            // For n = 10, in[8] and in[9] go to tail[0] and tail[1], and the other two lanes keep
            // 0.0. Loading straight from in + 8 would read past the end of the array.
            for (int k = i; k < n; ++k)
                tail[k - i] = in[k];

            _mm256_store_pd (tail, fn (_mm256_load_pd (tail)));

            // Only the n - i real lanes are copied back, so nothing beyond out[n - 1] is written
            // and the padding's results, such as log10 of 0.0, are dropped.
            for (int k = i; k < n; ++k)
                out[k] = tail[k - i];
        }
    }

    void expAvx2 (const double* in, double* out, int n) noexcept     { runAvx2<_ZGVdN4v_exp> (in, out, n); }
    void log1pAvx2 (const double* in, double* out, int n) noexcept   { runAvx2<_ZGVdN4v_log1p> (in, out, n); }
    void sinAvx2 (const double* in, double* out, int n) noexcept     { runAvx2<_ZGVdN4v_sin> (in, out, n); }
    void tanhAvx2 (const double* in, double* out, int n) noexcept    { runAvx2<_ZGVdN4v_tanh> (in, out, n); }
    void log10Avx2 (const double* in, double* out, int n) noexcept   { runAvx2<_ZGVdN4v_log10> (in, out, n); }

    // Wraps the intrinsic in an ordinary function that can be passed to runAvx2 as its template
    // argument.
    __m256d sqrtLanes (__m256d v) noexcept                            { return _mm256_sqrt_pd (v); }
    void sqrtAvx2 (const double* in, double* out, int n) noexcept    { runAvx2<sqrtLanes> (in, out, n); }
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target ("avx512f")

extern "C"
{
    __m512d _ZGVeN8v_exp (__m512d) noexcept;
    __m512d _ZGVeN8v_log1p (__m512d) noexcept;
    __m512d _ZGVeN8v_sin (__m512d) noexcept;
    __m512d _ZGVeN8v_tanh (__m512d) noexcept;
    __m512d _ZGVeN8v_log10 (__m512d) noexcept;
}

namespace
{
    // Works as runAvx2 does, with eight lanes. Its instances are reached only through runWidest,
    // after useAvx512 has been tested.
    template <__m512d (*fn) (__m512d)>
    void runAvx512 (const double* in, double* out, int n) noexcept
    {
        int i = 0;

        for (; i + 8 <= n; i += 8)
            _mm512_storeu_pd (out + i, fn (_mm512_loadu_pd (in + i)));

        if (i < n)
        {
            // The aligned load and store below fault on an address that is not a multiple of 64,
            // hence the alignas. For n = 13 the loop covers elements 0 to 7, and the last five
            // land here beside three zeros.
            alignas (64) double tail[8] = {};
            for (int k = i; k < n; ++k)
                tail[k - i] = in[k];

            _mm512_store_pd (tail, fn (_mm512_load_pd (tail)));

            for (int k = i; k < n; ++k)
                out[k] = tail[k - i];
        }
    }

    void expAvx512 (const double* in, double* out, int n) noexcept     { runAvx512<_ZGVeN8v_exp> (in, out, n); }
    void log1pAvx512 (const double* in, double* out, int n) noexcept   { runAvx512<_ZGVeN8v_log1p> (in, out, n); }
    void sinAvx512 (const double* in, double* out, int n) noexcept     { runAvx512<_ZGVeN8v_sin> (in, out, n); }
    void tanhAvx512 (const double* in, double* out, int n) noexcept    { runAvx512<_ZGVeN8v_tanh> (in, out, n); }
    void log10Avx512 (const double* in, double* out, int n) noexcept   { runAvx512<_ZGVeN8v_log10> (in, out, n); }
}

#pragma GCC pop_options

namespace
{
    // SSE2 is part of every x86-64 processor, so this driver needs no feature test and serves as
    // the fallback.
    template <__m128d (*fn) (__m128d)>
    void runSse2 (const double* in, double* out, int n) noexcept
    {
        int i = 0;

        for (; i + 2 <= n; i += 2)
            _mm_storeu_pd (out + i, fn (_mm_loadu_pd (in + i)));

        if (i < n)
        {
            // With two lanes at most one element is left over, so it is placed directly and only
            // lane 0 is read back.
            alignas (16) double tail[2] = { in[i], 0.0 };
            _mm_store_pd (tail, fn (_mm_load_pd (tail)));
            out[i] = tail[0];
        }
    }

    __m128d sqrtTwoLanes (__m128d v) noexcept   { return _mm_sqrt_pd (v); }

    // Decided once when the library loads, never on the audio thread.
    // The CPU model is initialised explicitly: this may run before libgcc's own initialiser.
    const bool useAvx2 = []
    {
        // useAvx512 below relies on this call as well. Constants in one source file are
        // initialised in the order they are defined, so useAvx2 has to stay first.
        __builtin_cpu_init();
        // Both features are required because the four-lane code is built for avx2,fma and may
        // contain instructions from either.
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }();

    // Eight lanes only where 512-bit instructions leave the core's clock alone, so the rest of
    // the host's work does not slow down for them: processors with AVX-512 VBMI2 (Intel's from
    // Ice Lake, AMD's from Zen 4). Skylake and Cascade Lake servers, whose clock drops, keep AVX2.
    const bool useAvx512 = useAvx2 && __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512dq")
                           && __builtin_cpu_supports ("avx512vbmi2");

    // useAvx512 implies useAvx2, so the widest set is tested first; the other way round the
    // eight-lane path would never be taken.
    template <void (*wide) (const double*, double*, int), void (*four) (const double*, double*, int), void (*two) (const double*, double*, int)>
    void runWidest (const double* in, double* out, int n) noexcept
    {
        if (useAvx512)
            wide (in, out, n);
        else if (useAvx2)
            four (in, out, n);
        else
            two (in, out, n);
    }
}

void twoLane::exp (const double* in, double* out, int n) noexcept     { runSse2<_ZGVbN2v_exp> (in, out, n); }
void twoLane::log1p (const double* in, double* out, int n) noexcept   { runSse2<_ZGVbN2v_log1p> (in, out, n); }
void twoLane::sin (const double* in, double* out, int n) noexcept     { runSse2<_ZGVbN2v_sin> (in, out, n); }
void twoLane::tanh (const double* in, double* out, int n) noexcept    { runSse2<_ZGVbN2v_tanh> (in, out, n); }
void twoLane::log10 (const double* in, double* out, int n) noexcept   { runSse2<_ZGVbN2v_log10> (in, out, n); }

// There is no processor check here: without AVX2 and FMA these would hit an illegal instruction,
// so hasAvx2() has to be true before a call.
void fourLane::exp (const double* in, double* out, int n) noexcept     { expAvx2 (in, out, n); }
void fourLane::log1p (const double* in, double* out, int n) noexcept   { log1pAvx2 (in, out, n); }
void fourLane::sin (const double* in, double* out, int n) noexcept     { sinAvx2 (in, out, n); }
void fourLane::tanh (const double* in, double* out, int n) noexcept    { tanhAvx2 (in, out, n); }
void fourLane::log10 (const double* in, double* out, int n) noexcept   { log10Avx2 (in, out, n); }

// The three arguments must be the same function at three widths, in the order eight, four, two. A
// mismatch would still compile and would show only on machines that pick that width.
void exp (const double* in, double* out, int n) noexcept     { runWidest<expAvx512, expAvx2, twoLane::exp> (in, out, n); }
void log1p (const double* in, double* out, int n) noexcept   { runWidest<log1pAvx512, log1pAvx2, twoLane::log1p> (in, out, n); }
void sin (const double* in, double* out, int n) noexcept     { runWidest<sinAvx512, sinAvx2, twoLane::sin> (in, out, n); }
void tanh (const double* in, double* out, int n) noexcept    { runWidest<tanhAvx512, tanhAvx2, twoLane::tanh> (in, out, n); }
void log10 (const double* in, double* out, int n) noexcept   { runWidest<log10Avx512, log10Avx2, twoLane::log10> (in, out, n); }
// Square root has no eight-lane version. Machines with useAvx512 set take the four-lane one, even
// though implementationName() says "avx512" there.
void sqrt (const double* in, double* out, int n) noexcept    { useAvx2 ? sqrtAvx2 (in, out, n) : runSse2<sqrtTwoLanes> (in, out, n); }

const char* implementationName() noexcept   { return useAvx512 ? "avx512" : (useAvx2 ? "avx2" : "sse2"); }
bool hasAvx2() noexcept                     { return useAvx2; }
Instructions widestInstructions() noexcept  { return useAvx512 ? Instructions::avx512 : (useAvx2 ? Instructions::avx2 : Instructions::baseline); }

#else

// The std:: prefix matters: an unqualified exp (in[i]) would find this namespace's array function
// first.
void exp (const double* in, double* out, int n) noexcept     { for (int i = 0; i < n; ++i) out[i] = std::exp (in[i]); }
void log1p (const double* in, double* out, int n) noexcept   { for (int i = 0; i < n; ++i) out[i] = std::log1p (in[i]); }
void sin (const double* in, double* out, int n) noexcept     { for (int i = 0; i < n; ++i) out[i] = std::sin (in[i]); }
void tanh (const double* in, double* out, int n) noexcept    { for (int i = 0; i < n; ++i) out[i] = std::tanh (in[i]); }
void log10 (const double* in, double* out, int n) noexcept   { for (int i = 0; i < n; ++i) out[i] = std::log10 (in[i]); }
void sqrt (const double* in, double* out, int n) noexcept    { for (int i = 0; i < n; ++i) out[i] = std::sqrt (in[i]); }

// The vecmath:: prefix keeps these from calling themselves, since a plain exp inside twoLane::exp
// names twoLane::exp.
void twoLane::exp (const double* in, double* out, int n) noexcept     { vecmath::exp (in, out, n); }
void twoLane::log1p (const double* in, double* out, int n) noexcept   { vecmath::log1p (in, out, n); }
void twoLane::sin (const double* in, double* out, int n) noexcept     { vecmath::sin (in, out, n); }
void twoLane::tanh (const double* in, double* out, int n) noexcept    { vecmath::tanh (in, out, n); }
void twoLane::log10 (const double* in, double* out, int n) noexcept   { vecmath::log10 (in, out, n); }

void fourLane::exp (const double* in, double* out, int n) noexcept     { vecmath::exp (in, out, n); }
void fourLane::log1p (const double* in, double* out, int n) noexcept   { vecmath::log1p (in, out, n); }
void fourLane::sin (const double* in, double* out, int n) noexcept     { vecmath::sin (in, out, n); }
void fourLane::tanh (const double* in, double* out, int n) noexcept    { vecmath::tanh (in, out, n); }
void fourLane::log10 (const double* in, double* out, int n) noexcept   { vecmath::log10 (in, out, n); }

const char* implementationName() noexcept   { return "scalar"; }
// The fourLane functions still work in this branch, as scalar loops, but code that asks here first
// will not choose them.
bool hasAvx2() noexcept                     { return false; }
Instructions widestInstructions() noexcept  { return Instructions::baseline; }

#endif

} // namespace zmox::vecmath
