#pragma once

#include <array>
#include <cstdint>

namespace zmox
{

/**
    The per-unit character: 57 small deviations derived from the serial alone, plus values
    computed from them that the stages read instead of recomputing.

    A default-constructed set holds the centre of every range (a perfectly average unit)
    and serial 0, which no real unit carries.
*/
struct ToleranceSet
{
    ToleranceSet() noexcept;

    static constexpr int numValues = 57;

    std::int64_t serial = 0;

    // Draws in derivation order. "Spare" values are drawn and kept only so that the
    // values after them stay where they are.
    float preampSpare = 0.0f;                 //  1
    float preampBias = 0.0f;                  //  2
    float preampLevelDb = 0.0f;               //  3
    float preampWarmLowScale = 1.0f;          //  4
    float preampWarmHighScale = 1.0f;         //  5
    float preampHotCubicOffset = 0.0f;        //  6
    float preampSagTimeScale = 1.0f;          //  7
    float preampValveSquashScale = 1.0f;      //  8
    float consoleSpare = 0.0f;                //  9
    float consoleLevelDb = 0.0f;              // 10
    float consoleBias = 0.0f;                 // 11
    float consoleWarmLowScale = 1.0f;         // 12
    float consoleWarmHighScale = 1.0f;        // 13
    float consolePunchLowScale = 1.0f;        // 14
    float consolePunchPresenceScale = 1.0f;   // 15
    float consoleForwardLowScale = 1.0f;      // 16
    float consoleForwardHighScale = 1.0f;     // 17
    float consoleTapeLowScale = 1.0f;         // 18
    float consoleTapeHighScale = 1.0f;        // 19
    float eqSpare1 = 1.0f;                    // 20
    float eqSpare2 = 1.0f;                    // 21
    float eqSpare3 = 1.0f;                    // 22
    float eqSpare4 = 1.0f;                    // 23
    float eqGainOffsetDb = 0.0f;              // 24
    float eqSpare5 = 1.0f;                    // 25
    float eqSpare6 = 1.0f;                    // 26
    float eqSpare7 = 1.0f;                    // 27
    float eqSpare8 = 1.0f;                    // 28
    float compThresholdOffsetDb = 0.0f;       // 29
    float compAttackScale = 1.0f;             // 30
    float compReleaseScale = 1.0f;            // 31
    float compRatioScale = 1.0f;              // 32
    float compKneeDb = 1.5f;                  // 33
    float compMakeupOffsetDb = 0.0f;          // 34
    float compDetectorOffsetDb = 0.0f;        // 35
    float satOnsetDb = 0.0f;                  // 36
    float satBias = 0.0f;                     // 37
    float satSilkLowScale = 1.0f;             // 38
    float satSilkHighScale = 1.0f;            // 39
    float satDriveCubicOffset = 0.0f;         // 40
    float satTapeLowScale = 1.0f;             // 41
    float satTapeHighScale = 1.0f;            // 42
    float satTapeSquashScale = 1.0f;          // 43
    float satFlutterRateScale = 1.0f;         // 44
    float sumAnalogueCrosstalk = 0.004f;      // 45
    float sumAnalogueDrive = 1.08f;           // 46
    float sumIronCrosstalk = 0.012f;          // 47
    float sumResonanceHz = 80.0f;             // 48
    float sumResonanceAmount = 0.15f;         // 49
    float sumRoundingHz = 12000.0f;           // 50
    float sumRoundingAmount = 0.15f;          // 51
    float sumIronPositiveDrive = 1.15f;       // 52
    float sumIronNegativeDrive = 1.35f;       // 53
    float consoleInputOffset = 0.0f;          // 54
    float noiseLevel = 0.000075f;             // 55
    float noiseColourDb = 0.0f;               // 56
    float outputCrosstalk = 0.0004f;          // 57

    // Derived values, kept in step with the draws by updateDerived().
    double preampOutputGain = 1.0;
    double consoleOutputGain = 1.0;
    double satInputScale = 1.0;
    double satOutputScale = 1.0;
    double sumAnalogueDriveNorm = 0.0;        // tanh (sumAnalogueDrive)
    double sumIronPositiveNorm = 0.0;         // tanh (sumIronPositiveDrive)
    double sumIronNegativeNorm = 0.0;         // tanh (sumIronNegativeDrive)
    double summingNoiseFactor = 1.0;          // noiseLevel / 0.000075
    double outputNoiseColourGain = 1.0;
    std::uint32_t outputNoiseSeed = 12345;

    /** Recomputes the derived values; call after changing any draw by hand. */
    void updateDerived() noexcept;

    /** The value of draw number index (0-based, in derivation order). */
    float value (int index) const noexcept;
    float& value (int index) noexcept;

    /** The member that holds each draw, in derivation order. */
    static const std::array<float ToleranceSet::*, numValues>& drawMembers() noexcept;

    /** Where a draw can land: the member's name, the interval every serial's draw falls in, and its centre. */
    struct Range
    {
        const char* name;
        double low, high, centre;
    };

    /** The range of each draw, in derivation order. */
    static const std::array<Range, numValues>& ranges() noexcept;
};

/** xoshiro256++ seeded through SplitMix64: the generator behind every unit's character. */
class ToleranceRandom
{
public:
    explicit ToleranceRandom (std::uint64_t seed) noexcept;

    std::uint64_t next() noexcept;

    /** Uniform in [-1, +1): the result as a signed value times 2^-63. */
    double nextBipolar() noexcept;

    /** Uniform in [0, 1): the top 53 bits times 2^-53. */
    double nextUnipolar() noexcept;

private:
    std::array<std::uint64_t, 4> s {};
};

/** Tolerance engine version 1: the same serial always gives the same set, bit for bit. */
ToleranceSet deriveToleranceSet (std::int64_t serial) noexcept;

/** The engine version written beside every stored serial. */
inline constexpr int toleranceEngineVersion = 1;

} // namespace zmox
