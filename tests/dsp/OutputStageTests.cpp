#include "dsp/OutputStage.h"
#include "DspTestHelpers.h"

#include <gtest/gtest.h>

using namespace zmox;

namespace
{
    constexpr double fs = 44100.0;

    /** A unit with no noise and no crosstalk, so level and timing can be checked exactly. */
    ToleranceSet silentUnit()
    {
        ToleranceSet set = deriveToleranceSet (1);
        set.noiseLevel = 0.0f;
        set.outputCrosstalk = 0.0f;
        return set;
    }

    struct Stage
    {
        explicit Stage (const ToleranceSet& set, double mix = 100.0, double trimDb = 0.0)
        {
            stage.setTolerances (set);
            setControls (mix, trimDb);
            stage.prepare ({ fs });
        }

        void setControls (double mix, double trimDb = 0.0)
        {
            OutputStage::Settings settings;
            settings.globalMixPercent = mix;
            settings.trimDb = trimDb;
            stage.setSettings (settings);
        }

        void run (std::vector<float>& l, std::vector<float>& r, DryDelayLine* line = nullptr,
                  const std::vector<float>* dryL = nullptr, const std::vector<float>* dryR = nullptr)
        {
            stage.process (l.data(), r.data(), (int) l.size(),
                           dryL != nullptr ? dryL->data() : nullptr,
                           dryR != nullptr ? dryR->data() : nullptr, line);
        }

        OutputStage stage;
    };
}

TEST (OutputStage, FullScaleSquareAtPlusSixDbLeavesAtExactlyOne)
{
    // The trim smoother starts at 0 dB; after it has settled the envelope holds every over.
    Stage s (silentUnit(), 100.0, 6.0);
    float worst = 0.0f, lastPeak = 0.0f;

    for (int block = 0; block < 40; ++block)
    {
        std::vector<float> l (512), r (512);
        for (int i = 0; i < 512; ++i)
            l[(size_t) i] = r[(size_t) i] = ((block * 512 + i) / 50) % 2 == 0 ? 1.0f : -1.0f;

        s.run (l, r);
        for (float v : l)
            worst = std::max (worst, std::abs (v));
        lastPeak = *std::max_element (l.begin(), l.end());
    }

    EXPECT_EQ (worst, 1.0f);
    EXPECT_EQ (lastPeak, 1.0f);
}

TEST (OutputStage, SingleOverIsClampedAndTheFollowingSamplesPass)
{
    Stage s (silentUnit());
    std::vector<float> over (11, 0.0f), overR (11, 0.0f);
    over[10] = 2.0f;
    s.run (over, overR);

    EXPECT_EQ (over[10], 1.0f);
    // 0.2 ms of attack at 44.1 kHz lets the envelope reach about 0.21 only: no gain change after it.
    EXPECT_NEAR (s.stage.getLimiterEnvelope(), 0.214, 0.002);

    std::vector<float> l { 0.5f, -0.9f, 0.99f, 0.0f }, r (4, 0.0f);
    s.run (l, r);
    EXPECT_EQ (l, (std::vector<float> { 0.5f, -0.9f, 0.99f, 0.0f }));
}

TEST (OutputStage, TheNoiseFloorHasTheUnitsLevelAndTiltAndIsDecorrelated)
{
    // One second of silence at 44.1 kHz puts the periodogram's bins on whole hertz; fifty of
    // them per band average the white floor to within about half a decibel.
    const auto bandPower = [] (const std::vector<float>& x, double lowHz)
    {
        double sum = 0.0;
        for (int k = 0; k < 50; ++k)
            sum += std::pow (test::toneMagnitude (x, lowHz + 37.0 * k, fs), 2.0);
        return 10.0 * std::log10 (sum / 50.0);
    };

    // A neutral unit's floor is white; a coloured one tilts what lies well above 4 kHz by
    // most of its colour, never by more.
    const struct { double colourDb, lowestTiltDb, highestTiltDb; } cases[] = {
        { 0.0, -1.0, 1.0 },
        { 6.0, 3.0, 6.5 },
        { -6.0, -6.5, -3.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.colourDb);
        auto set = deriveToleranceSet (0xDEADBEEF42);
        set.outputCrosstalk = 0.0f;
        set.noiseColourDb = (float) c.colourDb;
        set.updateDerived();
        Stage s (set);

        std::vector<float> l ((size_t) fs, 0.0f), r ((size_t) fs, 0.0f);
        s.run (l, r);

        const double tilt = bandPower (l, 12000.0) - bandPower (l, 300.0);
        EXPECT_GT (tilt, c.lowestTiltDb);
        EXPECT_LT (tilt, c.highestTiltDb);

        double energyL = 0.0, energyR = 0.0, cross = 0.0;
        for (size_t i = 0; i < l.size(); ++i)
        {
            energyL += (double) l[i] * l[i];
            energyR += (double) r[i] * r[i];
            cross += (double) l[i] * r[i];
        }

        // Two channels of their own: a mono fold-down does not add the floor up coherently.
        EXPECT_LT (std::abs (cross) / std::sqrt (energyL * energyR), 0.03);

        if (c.colourDb == 0.0)
        {
            // A white floor drawn evenly between -level and +level.
            const double rms = std::sqrt (energyL / (double) l.size());
            EXPECT_NEAR (rms / set.noiseLevel, 1.0 / std::sqrt (3.0), 0.02);
        }
    }
}

TEST (OutputStage, NoiseSequenceRunsOnAcrossPreparationAndRestartsOnlyForANewUnit)
{
    auto render = [] (OutputStage& stage) {
        std::vector<float> l (256, 0.0f), r (256, 0.0f);
        stage.process (l.data(), r.data(), 256, nullptr, nullptr, nullptr);
        return l;
    };

    OutputStage a, b;
    a.setTolerances (deriveToleranceSet (7));
    b.setTolerances (deriveToleranceSet (7));
    a.prepare ({ fs });
    b.prepare ({ fs });

    const auto first = render (a);
    EXPECT_EQ (render (b), first);

    // Preparing again and re-sending the same unit continue the sequence.
    a.prepare ({ fs });
    a.setTolerances (deriveToleranceSet (7));
    EXPECT_NE (render (a), first);

    // A different unit, and then the first one again, start from their seeds.
    a.setTolerances (deriveToleranceSet (8));
    a.setTolerances (deriveToleranceSet (7));
    a.prepare ({ fs });
    EXPECT_EQ (render (a), first);
}

TEST (OutputStage, GlobalMixBlendsDelayedDryUntilTheSmootherSettles)
{
    constexpr int latency = 37;
    Stage s (silentUnit(), 50.0);
    auto line = makeDryDelayLine (latency);

    // Processed signal 0, dry signal a ramp: the output is (1 - m) x the ramp, latency samples late.
    std::vector<float> dry;
    std::vector<float> out;
    int sample = 0;

    auto runBlock = [&] (double mix) {
        s.setControls (mix);
        std::vector<float> l (128, 0.0f), r (128, 0.0f), dl (128), dr (128);
        for (int i = 0; i < 128; ++i)
            dl[(size_t) i] = dr[(size_t) i] = (float) (++sample) * 1.0e-4f;
        const bool needs = s.stage.needsDry (mix);
        s.run (l, r, line.get(), needs ? &dl : nullptr, needs ? &dr : nullptr);
        dry.insert (dry.end(), dl.begin(), dl.end());
        out.insert (out.end(), l.begin(), l.end());
        return needs;
    };

    for (int b = 0; b < 4; ++b)
        ASSERT_TRUE (runBlock (50.0));

    for (size_t i = latency; i < out.size(); ++i)
        ASSERT_NEAR (out[i], 0.5f * dry[i - latency], 1.0e-6f) << i;

    // Towards 100 %: fresh dry samples keep arriving while the blend still moves.
    int movingBlocks = 0;
    while (runBlock (100.0))
        ++movingBlocks;
    EXPECT_GT (movingBlocks, 5);
    EXPECT_NEAR (s.stage.getMixCurrent(), 1.0, 1.0e-8);

    const auto settledFrom = out.size() - 128;
    for (size_t i = settledFrom; i < out.size(); ++i)
        EXPECT_EQ (out[i], 0.0f);
}

TEST (OutputStage, DryDelayPositionStaysWithinItsLineOverALongSession)
{
    Stage s (silentUnit(), 0.0);
    auto line = makeDryDelayLine (100);
    std::vector<float> l (511), r (511), dl (511, 0.25f), dr (511, 0.25f);

    for (int block = 0; block < 20000; ++block)
    {
        s.run (l, r, line.get(), &dl, &dr);
        ASSERT_GE (s.stage.getDryWritePosition(), 0);
        ASSERT_LT (s.stage.getDryWritePosition(), 101);
    }
    EXPECT_EQ (l.back(), 0.25f);
}

TEST (OutputStage, ANewLatencyCarriesTheDrySignalOverFromTheLineBefore)
{
    // Fully dry, so the output is the dry input delayed by the line in use, to the sample. Every
    // output sample after the change must be the input from exactly the new delay ago: no gap
    // of silence while the new line fills, whether the latency grows or shrinks.
    struct Case { int from, to; };
    for (const auto& c : { Case { 100, 700 }, Case { 700, 100 }, Case { 0, 37 }, Case { 37, 0 }, Case { 5, 5 } })
    {
        SCOPED_TRACE (testing::Message() << c.from << " -> " << c.to);
        Stage s (silentUnit(), 0.0);
        auto first = makeDryDelayLine (c.from, 1000), second = makeDryDelayLine (c.to, 1000);
        std::vector<float> input;

        for (int block = 0; block < 30; ++block)
        {
            std::vector<float> l (97, 0.0f), r (97, 0.0f), dl (97);
            for (auto& v : dl)
                v = (float) (input.size() + 1 + (size_t) (&v - dl.data())) * 1.0e-6f;

            const auto start = input.size();
            input.insert (input.end(), dl.begin(), dl.end());
            const bool changed = block >= 15;
            s.run (l, r, changed ? second.get() : first.get(), &dl, &dl);

            const int delay = changed ? c.to : c.from;
            for (size_t i = 0; i < l.size(); ++i)
            {
                const auto at = (long) (start + i) - delay;
                ASSERT_EQ (l[i], at >= 0 ? input[(size_t) at] : 0.0f) << "block " << block << " sample " << i;
            }
        }
    }
}

TEST (OutputStage, HostBypassDelaysByTheLineWithoutColouring)
{
    Stage s (deriveToleranceSet (3));
    auto line = makeDryDelayLine (5);
    std::vector<float> l { 1, 2, 3, 4, 5, 6, 7, 8 }, r { -1, -2, -3, -4, -5, -6, -7, -8 };

    s.stage.processBypassed (l.data(), r.data(), (int) l.size(), line.get());

    EXPECT_EQ (l, (std::vector<float> { 0, 0, 0, 0, 0, 1, 2, 3 }));
    EXPECT_EQ (r, (std::vector<float> { 0, 0, 0, 0, 0, -1, -2, -3 }));
}
