/*
 * Turns a serial into a unit's tolerances by walking one table of draws and taking one random
 * number per row. The same table supplies the member pointers behind value() and drawMembers() and
 * the intervals in ranges(), so the three cannot disagree on order. deriveToleranceSet() seeds the
 * generator with the serial, writes each draw through its member pointer and finishes with
 * updateDerived(), which computes the gains, norms and noise seed the stages read. Row order, row
 * count, generator steps and arithmetic all shape the result, so a change to one of them gives
 * existing serials a different character.
 */
#include "dsp/ToleranceSet.h"

#include "dsp/DspMath.h"

namespace zmox
{

namespace
{
    using Member = float ToleranceSet::*;

    /** One draw: bipolar (centre + b x spread) or unipolar (low + u x (high - low)). */
    struct DrawForm
    {
        Member member;
        const char* name;
        bool unipolar;
        double a, b;   // bipolar: centre, spread; unipolar: low, high
    };

    constexpr DrawForm bipolar (Member m, const char* name, double centre, double spread) { return { m, name, false, centre, spread }; }
    constexpr DrawForm unipolar (Member m, const char* name, double low, double high)     { return { m, name, true, low, high }; }

    // The member's own name goes with it, so a table of the unit's values reads like the code.
    #define bip(member, centre, spread) bipolar (&T::member, #member, centre, spread)
    // uni (compKneeDb, 0.0, 3.0) expands to unipolar (&T::compKneeDb, "compKneeDb", 0.0, 3.0). T
    // is looked up where the macro is used, so the alias may follow it.
    #define uni(member, low, high) unipolar (&T::member, #member, low, high)

    using T = ToleranceSet;

    // The order is the unit's identity: every entry keeps its place even when no stage reads it.
    constexpr std::array<DrawForm, ToleranceSet::numValues> drawForms {{
        bip (preampSpare,                   0.0, 1.5),
        bip (preampBias,                    0.0, 0.001),
        bip (preampLevelDb,                 0.0, 0.15),
        bip (preampWarmLowScale,            1.0, 0.03),
        bip (preampWarmHighScale,           1.0, 0.03),
        bip (preampHotCubicOffset,          0.0, 0.03),
        bip (preampSagTimeScale,            1.0, 0.05),
        bip (preampValveSquashScale,        1.0, 0.05),
        bip (consoleSpare,                  0.0, 1.5),
        bip (consoleLevelDb,                0.0, 0.5),
        bip (consoleBias,                   0.0, 0.001),
        bip (consoleWarmLowScale,           1.0, 0.04),
        bip (consoleWarmHighScale,          1.0, 0.04),
        bip (consolePunchLowScale,          1.0, 0.04),
        bip (consolePunchPresenceScale,     1.0, 0.04),
        bip (consoleForwardLowScale,        1.0, 0.04),
        bip (consoleForwardHighScale,       1.0, 0.04),
        bip (consoleTapeLowScale,           1.0, 0.04),
        bip (consoleTapeHighScale,          1.0, 0.04),
        bip (eqSpare1,                      1.0, 0.04),
        bip (eqSpare2,                      1.0, 0.04),
        bip (eqSpare3,                      1.0, 0.04),
        bip (eqSpare4,                      1.0, 0.04),
        bip (eqGainOffsetDb,                0.0, 0.5),
        bip (eqSpare5,                      1.0, 0.06),
        bip (eqSpare6,                      1.0, 0.06),
        bip (eqSpare7,                      1.0, 0.06),
        bip (eqSpare8,                      1.0, 0.06),
        bip (compThresholdOffsetDb,         0.0, 1.0),
        bip (compAttackScale,               1.0, 0.05),
        bip (compReleaseScale,              1.0, 0.05),
        bip (compRatioScale,                1.0, 0.05),
        uni (compKneeDb,                    0.0, 3.0),
        bip (compMakeupOffsetDb,            0.0, 0.15),
        bip (compDetectorOffsetDb,          0.0, 0.3),
        bip (satOnsetDb,                    0.0, 1.5),
        bip (satBias,                       0.0, 0.002),
        bip (satSilkLowScale,               1.0, 0.04),
        bip (satSilkHighScale,              1.0, 0.04),
        bip (satDriveCubicOffset,           0.0, 0.03),
        bip (satTapeLowScale,               1.0, 0.04),
        bip (satTapeHighScale,              1.0, 0.04),
        bip (satTapeSquashScale,            1.0, 0.05),
        bip (satFlutterRateScale,           1.0, 0.08),
        uni (sumAnalogueCrosstalk,          0.002, 0.006),
        uni (sumAnalogueDrive,              1.02, 1.14),
        uni (sumIronCrosstalk,              0.008, 0.016),
        uni (sumResonanceHz,                72.0, 88.0),
        uni (sumResonanceAmount,            0.1, 0.2),
        uni (sumRoundingHz,                 11000.0, 13000.0),
        uni (sumRoundingAmount,             0.1, 0.2),
        uni (sumIronPositiveDrive,          1.08, 1.22),
        uni (sumIronNegativeDrive,          1.28, 1.42),
        bip (consoleInputOffset,            0.0, 0.0003),
        uni (noiseLevel,                    0.00003, 0.00012),
        bip (noiseColourDb,                 0.0, 2.0),
        uni (outputCrosstalk,               0.0001, 0.0007),
    }};

    #undef bip
    #undef uni

    // Pulls the member pointers out of the table at compile time. A surplus row fails to compile,
    // but a missing one would leave a null pointer at the end, so numValues has to change together
    // with the rows.
    constexpr std::array<Member, ToleranceSet::numValues> makeMembers()
    {
        std::array<Member, ToleranceSet::numValues> m {};
        for (std::size_t i = 0; i < m.size(); ++i)
            m[i] = drawForms[i].member;
        return m;
    }

    constexpr auto members = makeMembers();

    // k must lie within 1..63, since a shift by 64 is undefined; the generator uses 23 and 45.
    // Rotating 0x8000000000000001 by 1 gives 3, as the top bit comes back in at the bottom.
    constexpr std::uint64_t rotl (std::uint64_t x, int k) noexcept
    {
        return (x << k) | (x >> (64 - k));
    }
}

//==============================================================================
ToleranceSet::ToleranceSet() noexcept
{
    // The tanh norms start at 0 in their initialisers and are divisors in SummingMixer, so even an
    // average unit needs them computed.
    updateDerived();
}

void ToleranceSet::updateDerived() noexcept
{
    preampOutputGain = dbToGain (preampLevelDb);
    consoleOutputGain = dbToGain (consoleLevelDb);
    // The same decibels with opposite signs, so the output scale undoes the input scale: an onset
    // of 1.5 dB means -1.5 dB going in and +1.5 dB coming out.
    satInputScale = dbToGain (-static_cast<double> (satOnsetDb));
    satOutputScale = dbToGain (satOnsetDb);
    // Dividing by the tanh of the drive brings an input of 1.0 back to 1.0 after the curve; for a
    // drive of 1.08 the norm is about 0.793.
    sumAnalogueDriveNorm = std::tanh (static_cast<double> (sumAnalogueDrive));
    sumIronPositiveNorm = std::tanh (static_cast<double> (sumIronPositiveDrive));
    sumIronNegativeNorm = std::tanh (static_cast<double> (sumIronNegativeDrive));
    // 0.000075 is the centre of the noiseLevel range, so an average unit gets 1.0 and the draws
    // span 0.4 to 1.6.
    summingNoiseFactor = static_cast<double> (noiseLevel) / 0.000075;
    outputNoiseColourGain = dbToGain (noiseColourDb);

    // Going through the unsigned type keeps negative serials well defined: -1 gives 0xFFFFFFFF.
    // Serials that share their lower half share this seed, and a lower half of zero, as in
    // 4294967296, takes the fixed seed instead.
    const auto low32 = static_cast<std::uint32_t> (static_cast<std::uint64_t> (serial));
    outputNoiseSeed = low32 != 0 ? low32 : 12345u;
}

// The index is not checked; the caller keeps it within 0..numValues - 1.
float ToleranceSet::value (int index) const noexcept    { return this->*members[static_cast<std::size_t> (index)]; }
float& ToleranceSet::value (int index) noexcept         { return this->*members[static_cast<std::size_t> (index)]; }

const std::array<float ToleranceSet::*, ToleranceSet::numValues>& ToleranceSet::drawMembers() noexcept
{
    return members;
}

const std::array<ToleranceSet::Range, ToleranceSet::numValues>& ToleranceSet::ranges() noexcept
{
    // Built on the first call and shared from then on; the language makes that first
    // initialisation happen once even with several threads.
    static const auto table = []
    {
        std::array<Range, numValues> r {};

        for (std::size_t i = 0; i < r.size(); ++i)
        {
            const auto& form = drawForms[i];
            // compKneeDb (0 to 3) gives low 0, high 3, centre 1.5; preampLevelDb (0, spread 0.15)
            // gives -0.15, 0.15 and 0. The centres must match the member initialisers in the
            // header, which make up the average unit.
            r[i] = form.unipolar ? Range { form.name, form.a, form.b, 0.5 * (form.a + form.b) }
                                 : Range { form.name, form.a - form.b, form.a + form.b, form.a };
        }

        return r;
    }();

    return table;
}

//==============================================================================
ToleranceRandom::ToleranceRandom (std::uint64_t seed) noexcept
{
    // Each state word is a mix of a different input, and the mix maps different inputs to
    // different outputs. At most one word can therefore be zero, which matters because xoshiro
    // would stay stuck on an all-zero state.
    for (std::uint64_t k = 1; k <= 4; ++k)
    {
        std::uint64_t z = seed + k * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        s[k - 1] = z ^ (z >> 31);
    }
}

std::uint64_t ToleranceRandom::next() noexcept
{
    // The result and t come from the state before it moves. The lines after them read words
    // already changed above, so their order is part of the sequence.
    const std::uint64_t result = rotl (s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl (s[3], 45);
    return result;
}

double ToleranceRandom::nextBipolar() noexcept
{
    // The top bit acts as the sign: 0x4000000000000000 gives 0.5 and 0xC000000000000000 gives
    // -0.5.
    return static_cast<double> (static_cast<std::int64_t> (next())) * 0x1.0p-63;
}

double ToleranceRandom::nextUnipolar() noexcept
{
    // A double holds 53 bits exactly, so dropping 11 avoids rounding and the largest result stays
    // just below 1.
    return static_cast<double> (next() >> 11) * 0x1.0p-53;
}

//==============================================================================
ToleranceSet deriveToleranceSet (std::int64_t serial) noexcept
{
    ToleranceSet set;
    // Set before updateDerived() runs, since the output noise seed is taken from it.
    set.serial = serial;

    ToleranceRandom random (static_cast<std::uint64_t> (serial));

    for (const auto& form : drawForms)
    {
        // Both forms use up one draw, so switching a row's form leaves the other rows alone. A
        // unipolar 0.25 puts compKneeDb at 0.75; a bipolar -0.5 puts preampLevelDb at -0.075.
        const double v = form.unipolar ? form.a + random.nextUnipolar() * (form.b - form.a)
                                       : random.nextBipolar() * form.b + form.a;
        set.*form.member = static_cast<float> (v);
    }

    set.updateDerived();
    return set;
}

} // namespace zmox
