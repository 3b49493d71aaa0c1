#pragma once

/**
    ZMOX_AVX2_FLATTENED marks a function that is compiled, with everything it calls inlined into
    it, for AVX2; call it only where vecmath::hasAvx2(). AVX2 without FMA: every operation rounds
    as it does in the baseline build, so the results are the same bit for bit; more lanes run at
    once and the three-operand instructions save the register copies.

    ZMOX_AVX512_FLATTENED is the same for eight lanes of AVX-512; call it only where
    vecmath::widestInstructions() is avx512. AVX-512 brings fused multiply-adds with it: the DSP
    library is compiled with -ffp-contract=off so that none are formed and every operation still
    rounds as in the baseline.
*/
#if defined (__x86_64__) && defined (__GNUC__)
 #define ZMOX_AVX2_FLATTENED __attribute__ ((target ("avx2"), flatten))
 #define ZMOX_AVX512_FLATTENED __attribute__ ((target ("avx512f,avx512dq,avx512vl"), flatten))
#else
 #define ZMOX_AVX2_FLATTENED
 #define ZMOX_AVX512_FLATTENED
#endif

namespace zmox::vecmath
{

/**
    exp, log1p, log10, sin and tanh over whole arrays, several lanes per instruction.

    The stages' curves, modulation sines and level detectors spend most of their time in these
    functions; computed a block at a time they cost a fraction of the scalar calls. Results
    agree with the scalar library functions to within a few units in the last place (glibc's
    vector maths library on x86-64: eight lanes of AVX-512 where they leave the core's clock
    alone, else AVX2 or SSE2; the scalar functions elsewhere), which is far below the
    single-precision samples the stages write. in and out may be the same array.
*/
void exp (const double* in, double* out, int n) noexcept;
void log1p (const double* in, double* out, int n) noexcept;
void sin (const double* in, double* out, int n) noexcept;
void tanh (const double* in, double* out, int n) noexcept;
void log10 (const double* in, double* out, int n) noexcept;

/** Square roots, correctly rounded as std::sqrt's are: the same results to the last bit. */
void sqrt (const double* in, double* out, int n) noexcept;

/** Which implementation runs on this machine: "avx512", "avx2", "sse2" or "scalar". */
const char* implementationName() noexcept;

/** Whether this machine runs the AVX2 paths (decided once when the library loads, with the functions above). */
bool hasAvx2() noexcept;

/** The instructions a block loop can be compiled for, narrowest first. */
enum class Instructions { baseline, avx2, avx512 };

/** The widest of them this machine runs: as implementationName(), decided once when the library loads. */
Instructions widestInstructions() noexcept;

/** The two-lane versions that machines without AVX2 run, callable anywhere so they can be checked too. */
namespace twoLane
{
    void exp (const double* in, double* out, int n) noexcept;
    void log1p (const double* in, double* out, int n) noexcept;
    void sin (const double* in, double* out, int n) noexcept;
    void tanh (const double* in, double* out, int n) noexcept;
    void log10 (const double* in, double* out, int n) noexcept;
}

/** The four-lane versions that AVX2 machines without AVX-512 run; call them only where hasAvx2(). */
namespace fourLane
{
    void exp (const double* in, double* out, int n) noexcept;
    void log1p (const double* in, double* out, int n) noexcept;
    void sin (const double* in, double* out, int n) noexcept;
    void tanh (const double* in, double* out, int n) noexcept;
    void log10 (const double* in, double* out, int n) noexcept;
}

} // namespace zmox::vecmath
