// Quality tiers, the complete signal path and the latency-matched global mix, through the processor.

#include "engine/QualityTiers.h"
#include "support/AllocationCounter.h"
#include "support/RackWithProbes.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

using namespace rack_test;
using zmox::EventCode;

namespace
{
    // Every rack here is prepared for this length except the one in the overrun test. The click
    // test relies on it: 512 samples at 48 kHz are exactly 4 periods of 375 Hz, so another length
    // needs another tone.
    constexpr int blockSize = 512;

    /** Every analogue stage audibly engaged. */
    void engageEveryStage (ZMoxRackProcessor& rack)
    {
        setParameter (rack, "preampMode", 3.0f);
        setParameter (rack, "preampDrive", 50.0f);
        setParameter (rack, "summingMode", 2.0f);
        // The bus stages need their bypasses switched off here. The preamp's and the console's are
        // left alone, so this counts on their being off by default.
        setParameter (rack, "busEqBypass", 0.0f);
        setParameter (rack, "busEqLowGain", 3.0f);
        setParameter (rack, "busEqHighGain", -2.0f);
        setParameter (rack, "busCompBypass", 0.0f);
        setParameter (rack, "busCompThresh", -24.0f);
        setParameter (rack, "busSatBypass", 0.0f);
        setParameter (rack, "busSatMode", 2.0f);
        setParameter (rack, "busSatDrive", 60.0f);
        setParameter (rack, "consoleMode", 4.0f);
        setParameter (rack, "consoleDrive", 70.0f);
    }

    // Largest jump between neighbouring samples, counting the step into each index in [from, to).
    // A click shows as a jump steeper than the wave's own. Index 0 has no predecessor and is
    // skipped, to is cut to the vector's size, and an empty range gives 0. For {0, 0.5, 0.1} with
    // from 0 and to 9 the steps are 0.5 and 0.4, so the result is 0.5.
    float maxStep (const std::vector<float>& x, size_t from, size_t to)
    {
        float m = 0.0f;
        for (size_t i = std::max<size_t> (from, 1); i < std::min (to, x.size()); ++i)
            m = std::max (m, std::abs (x[i] - x[i - 1]));
        return m;
    }

    /**
        Energy at frequencies that are not harmonics of the test tone, relative to the whole
        output, in dB: what folding back from above Nyquist leaves behind.
    */
    double aliasEnergyDb (int tier)
    {
        // Below 22050 Hz the tone has harmonics at 7000, 14000 and 21000 Hz. The fourth, 28000 Hz,
        // folds to 44100 - 28000 = 16100 Hz, well clear of those three, so folded energy can be
        // told from harmonic energy.
        constexpr double fs = 44100.0, tone = 7000.0;
        constexpr int order = 14, fftSize = 1 << order;

        ZMoxRackProcessor rack;
        // The serial alters the sound, so it is fixed to let the tiers be compared on the same
        // unit.
        rack.getControl().setSerial (1);
        setParameter (rack, "quality", (float) tier);
        setParameter (rack, "preampMode", 2.0f);   // Hot
        setParameter (rack, "preampDrive", 100.0f);
        rack.prepareToPlay (fs, blockSize);

        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer (2, blockSize);
        SineSource sine { tone, 0.5, fs };
        std::vector<float> out;

        // Stops at 16384 + 8192 = 24576 samples, which is 48 blocks. The analysis takes the last
        // 16384, leaving about 0.19 s for settling.
        while (out.size() < (size_t) (fftSize + 8192))
        {
            sine.fill (buffer);
            rack.processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
        }

        // Past the fade-in and the filters' settling.
        std::vector<float> spectrum (2 * fftSize, 0.0f);
        std::copy (out.end() - fftSize, out.end(), spectrum.begin());
        // The tone falls between bins (7000 Hz is about bin 2600.6), so it leaks into its
        // neighbours. This window's very low side lobes keep that leakage from being counted as
        // aliasing. It needs no normalising because only a ratio of energies is returned.
        juce::dsp::WindowingFunction<float> window ((size_t) fftSize, juce::dsp::WindowingFunction<float>::blackmanHarris, false);
        window.multiplyWithWindowingTable (spectrum.data(), (size_t) fftSize);
        juce::dsp::FFT (order).performFrequencyOnlyForwardTransform (spectrum.data());

        const double binHz = fs / fftSize;
        double harmonic = 0.0, alias = 0.0;
        // Bin 0 and the Nyquist bin are left out.
        for (int bin = 1; bin < fftSize / 2; ++bin)
        {
            const double f = bin * binHz;
            const double p = (double) spectrum[(size_t) bin] * spectrum[(size_t) bin];
            // Anything under 40 Hz, such as the spread of a DC offset, goes to the harmonic side,
            // so it can't pass for aliasing.
            bool isHarmonic = f < 40.0;
            // Each harmonic claims 8 bins to either side, about 21.5 Hz, which takes in the main
            // lobe that the window gives it.
            for (double h = tone; h < fs / 2; h += tone)
                isHarmonic = isHarmonic || std::abs (f - h) < 8.0 * binHz;
            (isHarmonic ? harmonic : alias) += p;
        }

        // More negative means less aliasing: an alias share of 1 part in 1000 gives -30 dB.
        return 10.0 * std::log10 (alias / (harmonic + alias));
    }
}

TEST (QualityTier, EveryPreparationLogsTheTierAndItsOversamplingOnce)
{
    // Kept outside both loops, so the latency of the first preparation at the lowest tier is the
    // yardstick for every later one; -1 means not yet taken.
    int firstLatency = -1;
    struct Case { float tier; int index; double factor; };
    for (const auto& c : { Case { 0.0f, 0, 1.0 }, Case { 1.0f, 1, 2.0 }, Case { 2.0f, 2, 4.0 } })
    {
        // A new rack for each tier starts with its own log, so the event counts below can be
        // compared with the number of preparations.
        ZMoxRackProcessor rack;
        setParameter (rack, "quality", c.tier);

        // The second round prepares with nothing changed and must still log one more event of each
        // kind.
        for (int preparation = 1; preparation <= 2; ++preparation)
        {
            rack.prepareToPlay (48000.0, blockSize);

            const auto quality = eventsWithCode (rack.getControl().getEventLog(), EventCode::qualityChanged);
            const auto os = eventsWithCode (rack.getControl().getEventLog(), EventCode::osInit);
            ASSERT_EQ (quality.size(), (size_t) preparation);
            ASSERT_EQ (os.size(), (size_t) preparation);
            EXPECT_EQ (quality.back().a, c.index);
            EXPECT_EQ (os.back().a, c.index);
            // The event carries the oversampled rate, not the factor: 192000 for the 4x tier at 48
            // kHz.
            EXPECT_EQ (os.back().f, (float) (48000.0 * c.factor));
            // Every tier delays by as much as the slowest one.
            if (firstLatency < 0)
                firstLatency = rack.getLatencySamples();
            EXPECT_GT (rack.getLatencySamples(), 0);
            EXPECT_EQ (rack.getLatencySamples(), firstLatency);
        }
    }
}

TEST (QualityTier, SwitchWhilePlayingLogsOnceKeepsTheLatencyAndCrossfadesWithoutAClick)
{
    RackWithProbes r (48000.0, blockSize, 1);
    engageEveryStage (r.rack);
    r.rack.prepareToPlay (48000.0, blockSize);
    const int studioLatency = r.rack.getLatencySamples();

    // 375 Hz repeats exactly every block, so the replayed previous block continues the wave.
    std::vector<float> out;
    auto play = [&] (int blocks) {
        for (int b = 0; b < blocks; ++b)
        {
            const auto& o = r.run();
            out.insert (out.end(), o.getReadPointer (0), o.getReadPointer (0) + blockSize);
        }
    };

    play (40);
    // The last 8 of the 40 blocks serve as the baseline, once the start-up has died away.
    const float steadyStep = maxStep (out, out.size() - 8 * blockSize, out.size());
    const auto switchAt = out.size();

    const auto countBefore = eventsWithCode (r.control().getEventLog(), EventCode::osInit).size();
    setParameter (r.rack, "quality", 2.0f);

    // Counting starts after setParameter, so whatever setting the parameter allocates stays out;
    // the count is read after the one block that takes up the new tier.
    const ScopedAllocationCounter counter;
    play (1);
    EXPECT_EQ (counter.count(), 0u) << "the tier switch itself allocates on the audio thread";
    play (7);

    const auto os = eventsWithCode (r.control().getEventLog(), EventCode::osInit);
    // Eight blocks have run since the change, and only one new event may have come of it.
    ASSERT_EQ (os.size(), countBefore + 1);
    EXPECT_EQ (os.back().a, 2);
    EXPECT_EQ (os.back().f, 4.0f * 48000.0f);
    const auto quality = eventsWithCode (r.control().getEventLog(), EventCode::qualityChanged);
    EXPECT_EQ (quality.back().a, 2);

    // Starting one sample early brings in the seam between the old tier's last sample and the new
    // tier's first. The factor of 2 leaves room for the tiers' slightly different waveforms.
    EXPECT_LT (maxStep (out, switchAt - 1, switchAt + 2 * blockSize), 2.0f * steadyStep);

    // Every tier delays alike, so the host's compensation and the dry path stay as they were,
    // also once the rack's timer has answered whatever the switch raised.
    ASSERT_TRUE (pumpUntilTimersFired());
    EXPECT_EQ (r.rack.getLatencySamples(), studioLatency);
    EXPECT_EQ (r.rack.getEngine().getDryDelayLatency(), studioLatency);

    setParameter (r.rack, "quality", 0.0f);
    play (2);
    ASSERT_TRUE (pumpUntilTimersFired());
    EXPECT_EQ (eventsWithCode (r.control().getEventLog(), EventCode::osInit).back().a, 0);
    EXPECT_EQ (eventsWithCode (r.control().getEventLog(), EventCode::osInit).back().f, 48000.0f);
    EXPECT_EQ (r.rack.getLatencySamples(), studioLatency);
}

TEST (QualityTier, TheRacksOversamplerIsJucesBitForBit)
{
    // Blocks of odd and changing lengths, loud and vanishing signals (the filters flush tiny
    // states after every call) and a reset in the middle, shaped between up and down so that
    // the way down gets its own signal.
    const std::vector<int> blockLengths { 512, 1, 7, 64, 333, 2, 128, 512, 45 };

    for (int stages : { 1, 2 })
    {
        SCOPED_TRACE ("stages " + std::to_string (stages));
        // The last two arguments ask for JUCE's maximum-quality filters and no integer latency.
        // Integer latency would add a fractional delay to the reference, and the samples would no
        // longer match.
        juce::dsp::Oversampling<float> reference (2, (size_t) stages, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
                                                  true, false);
        reference.initProcessing (512);
        zmox::HalfBandOversampler own;
        own.prepare (zmox::QualityTiers::designHalfBandStages (stages), 512);
        ASSERT_EQ (own.getFactor(), 1 << stages);

        // A fixed seed makes a failure repeatable.
        juce::Random random (stages);
        int position = 0;

        for (size_t b = 0; b < blockLengths.size() * 3; ++b)
        {
            const int n = blockLengths[b % blockLengths.size()];
            // Blocks 4, 9, 14 and so on are nearly silent, even where 3 also divides the number,
            // as with 9. As there are 9 lengths, the quiet blocks fall on different ones: 333,
            // 512, 2, 1 and 128 samples.
            const float level = b % 5 == 4 ? 1.0e-9f : (b % 3 == 0 ? 4.0f : 0.5f);
            juce::AudioBuffer<float> a (2, n), c (2, n);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    a.setSample (ch, i, level * (std::sin (0.01f * (float) (position + i) * (float) (ch + 1))
                                                 + 0.3f * (random.nextFloat() - 0.5f)));
            c.makeCopyOf (a);
            // Carries the sine's phase on, so the signal runs through the block borders.
            position += n;

            // Both are reset before the same block, the first of the second round, while they
            // still hold state from the first.
            if (b == blockLengths.size())
            {
                reference.reset();
                own.reset();
            }

            juce::dsp::AudioBlock<float> block (a);
            // Both calls hand back views of the oversamplers' internal buffers. The tanh below is
            // written into those, and the way down reads them again.
            auto up = reference.processSamplesUp (block);
            const auto ownUp = own.up (c.getArrayOfWritePointers(), n);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n << stages; ++i)
                {
                    // Exact equality is meant, with no tolerance. ASSERT ends the test at the
                    // first mismatch, as the filter state would carry it into the samples after
                    // it.
                    ASSERT_EQ (up.getSample (ch, i), ownUp[(size_t) ch][i]) << "up, block " << b << " sample " << i;
                    up.setSample (ch, i, std::tanh (up.getSample (ch, i)));
                    ownUp[(size_t) ch][i] = std::tanh (ownUp[(size_t) ch][i]);
                }

            reference.processSamplesDown (block);
            own.down (c.getArrayOfWritePointers(), n);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ (a.getSample (ch, i), c.getSample (ch, i)) << "down, block " << b << " sample " << i;
        }
    }
}

TEST (QualityTier, OversamplingClearlyReducesAliasingOfTheDrivenPreamp)
{
    const double eco = aliasEnergyDb (0), studio = aliasEnergyDb (1), master = aliasEnergyDb (2);
    RecordProperty ("aliasDbEco", juce::String (eco, 1).toStdString());
    RecordProperty ("aliasDbStudio", juce::String (studio, 1).toStdString());
    RecordProperty ("aliasDbMaster", juce::String (master, 1).toStdString());
    std::cout << "alias energy (dB re output): Eco " << eco << ", Studio " << studio << ", Master " << master << "\n";

    // 10 dB less means at most a tenth of Eco's alias share. Studio and Master are each held
    // against Eco only, not against each other.
    EXPECT_LT (studio, eco - 10.0);
    EXPECT_LT (master, eco - 10.0);
}

TEST (SignalPath, GlobalMixAtZeroIsTheWetPathOfNeutralStages)
{
    // The dry signal passes the same oversampling filters as the wet one and waits for the same
    // plug-in latency: at mix 0 the rack must sound exactly like itself with every stage
    // neutral at mix 100, and at Eco that is the input delayed by the reported latency.
    struct Case { int quality; int probeLatency; };
    for (const auto& c : { Case { 0, 100 }, Case { 2, 0 }, Case { 1, 37 } })
    {
        SCOPED_TRACE (testing::Message() << "quality " << c.quality << " probe latency " << c.probeLatency);

        // A noise input, so that a misaligned or differently filtered dry path cannot pass.
        std::vector<float> in;
        // The noise is made once per case and fed to both renders, which is what allows comparing
        // them sample by sample.
        juce::Random random (3);
        for (int i = 0; i < 12 * blockSize; ++i)
            in.push_back (0.2f * (random.nextFloat() - 0.5f));

        int latency = 0;
        auto render = [&] (bool dryOnly)
        {
            RackWithProbes r (48000.0, blockSize, c.quality);
            if (dryOnly)
            {
                // The stages are driven hard although the mix is 0, so any wet signal leaking
                // through would show in the comparison.
                engageEveryStage (r.rack);
                setParameter (r.rack, "globalMix", 0.0f);
            }
            else
            {
                setParameter (r.rack, "preampBypass", 1.0f);
                setParameter (r.rack, "consoleBypass", 1.0f);
            }
            r.rack.prepareToPlay (48000.0, blockSize);

            if (c.probeLatency > 0)
            {
                EXPECT_TRUE (r.load (0));
                r.setProbe (0, "latency", (float) c.probeLatency);
                // The plug-in's report crosses the VST3 boundary in a message.
                EXPECT_TRUE (pumpUntil ([&] { return r.probe (0).getLatencySamples() == c.probeLatency; }));
                // Called directly so that the latency read below already includes the probe's.
                r.rack.recomputeLatency();
            }

            latency = r.rack.getLatencySamples();
            EXPECT_EQ (r.rack.getEngine().getDryDelayLatency(), latency);

            std::vector<float> out;
            for (size_t start = 0; start < in.size(); start += blockSize)
            {
                for (int i = 0; i < blockSize; ++i)
                {
                    r.buffer.setSample (0, i, in[start + (size_t) i]);
                    r.buffer.setSample (1, i, in[start + (size_t) i]);
                }
                r.rack.processBlock (r.buffer, r.midi);
                out.insert (out.end(), r.buffer.getReadPointer (0), r.buffer.getReadPointer (0) + blockSize);
            }
            return out;
        };

        const auto dry = render (true), neutralWet = render (false);

        // What remains besides the filtered, delayed input is the unit's noise floor and crosstalk.
        float worst = 0.0f, worstAgainstInput = 0.0f;
        // Skipping 2048 samples passes over the start and also keeps the index i - latency from
        // wrapping below zero, so the latency must not exceed 2048 here.
        for (size_t i = 4 * blockSize; i < dry.size(); ++i)
        {
            worst = std::max (worst, std::abs (dry[i] - neutralWet[i]));
            // Measured at each tier but checked at Eco alone, since the other tiers' oversampling
            // filters alter the input.
            worstAgainstInput = std::max (worstAgainstInput, std::abs (dry[i] - in[i - (size_t) latency]));
        }
        EXPECT_LT (worst, 3.0e-4f);
        if (c.quality == 0)
        {
            EXPECT_LT (worstAgainstInput, 3.0e-4f);
        }
    }
}

TEST (SignalPath, ATierSwitchBelowFullMixKeepsTheDryShare)
{
    // A plug-in's long latency makes the dry line long: across a tier switch the dry share must
    // carry on rather than fall silent for the line's length.
    for (auto tiers : { std::pair<float, float> { 0.0f, 2.0f }, std::pair<float, float> { 2.0f, 1.0f } })
    {
        SCOPED_TRACE (testing::Message() << "tier " << tiers.first << " to " << tiers.second);
        RackWithProbes r (48000.0, blockSize, (int) tiers.first);
        ASSERT_TRUE (r.load (0));
        r.setProbe (0, "latency", 2000.0f);
        ASSERT_TRUE (pumpUntil ([&] { return r.probe (0).getLatencySamples() == 2000; }));
        r.rack.recomputeLatency();
        setParameter (r.rack, "globalMix", 50.0f);
        // 20 blocks are 10240 samples, enough to fill the 2000-sample delay before the steady
        // level is taken.
        r.runBlocks (20);
        const float steady = r.outputRms();
        const int before = r.rack.getLatencySamples();

        setParameter (r.rack, "quality", tiers.second);
        r.runBlocks (1);
        ASSERT_TRUE (pumpUntilTimersFired());
        ASSERT_EQ (r.rack.getLatencySamples(), before);

        // The 8 blocks outlast the delay of about 4 blocks, so a dry line emptied by the switch
        // would show as a drop in the first ones.
        for (int block = 0; block < 8; ++block)
        {
            r.run();
            EXPECT_NEAR (juce::Decibels::gainToDecibels (r.outputRms() / steady), 0.0f, 1.0f) << "block " << block;
        }
    }
}

TEST (SignalPath, EveryStageActiveStaysBoundedAndAllocationFreeAtEveryTier)
{
    for (float tier : { 0.0f, 1.0f, 2.0f })
    {
        SCOPED_TRACE (tier);
        RackWithProbes r (44100.0, blockSize, (int) tier);
        engageEveryStage (r.rack);
        r.rack.prepareToPlay (44100.0, blockSize);
        r.sine.amplitude = 1.5;   // driven past full scale: the limiter must hold the ceiling

        r.runBlocks (4);
        std::size_t allocations = 0;
        float peak = 0.0f;
        for (int b = 0; b < 50; ++b)
        {
            // One counter per block, read before the checks, keeps their own allocations out of
            // the sum.
            const ScopedAllocationCounter counter;
            const auto& o = r.run();
            allocations += counter.count();
            ASSERT_TRUE (allFiniteAndNormal (o));
            peak = std::max (peak, o.getMagnitude (0, blockSize));
        }

        EXPECT_EQ (allocations, 0u);
        EXPECT_LE (peak, 1.0f);
        // The lower bound keeps a silent output from passing as a bounded one.
        EXPECT_GT (peak, 0.1f);
        EXPECT_GE (r.control().getMeters().compGainReduction.get(), 1.0f);
    }
}

TEST (SignalPath, CompressorOverrunIsProcessedInPiecesWithoutAnOverload)
{
    // The compressor's own buffer holds 8192 samples for this preparation; a host that breaks
    // its block-size promise by more than that still hears its audio, and nothing overloaded.
    ZMoxRackProcessor rack;
    setParameter (rack, "quality", 0.0f);
    rack.prepareToPlay (48000.0, 64);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> huge (2, 10000);
    SineSource sine { 375.0, 0.25, 48000.0 };

    for (int i = 0; i < 2; ++i)
    {
        sine.fill (huge);
        rack.processBlock (huge, midi);
        // Looks only at the 1808 samples beyond the first 8192, the part that would be lost if the
        // block were not split.
        EXPECT_GT (huge.getMagnitude (0, 8192, 10000 - 8192), 0.1f);
    }

    EXPECT_TRUE (eventsWithCode (rack.getControl().getEventLog(), EventCode::overload).empty());
}

TEST (SignalPath, NewSerialWhilePlayingChangesTheSoundAtOnceWithoutAClick)
{
    RackWithProbes changed (48000.0, blockSize, 1), kept (48000.0, blockSize, 1);
    std::vector<float> a, b;

    for (auto* r : { &changed, &kept })
    {
        engageEveryStage (r->rack);
        r->rack.prepareToPlay (48000.0, blockSize);
    }

    for (int block = 0; block < 60; ++block)
    {
        if (block == 40)
            changed.control().setSerial (0xDEADBEEF42);

        const auto& oa = changed.run();
        const auto& ob = kept.run();
        a.insert (a.end(), oa.getReadPointer (0), oa.getReadPointer (0) + blockSize);
        b.insert (b.end(), ob.getReadPointer (0), ob.getReadPointer (0) + blockSize);
    }

    const size_t at = 40 * blockSize;
    // Equality up to the change shows that two racks with equal settings match exactly, so any
    // later difference comes from the new serial.
    EXPECT_EQ (std::vector<float> (a.begin(), a.begin() + (long) at), std::vector<float> (b.begin(), b.begin() + (long) at));

    // The new unit is heard from the first sample of the next block, and the states ran on.
    float differenceInFirstBlock = 0.0f;
    for (size_t i = at; i < at + blockSize; ++i)
        differenceInFirstBlock = std::max (differenceInFirstBlock, std::abs (a[i] - b[i]));
    EXPECT_GT (differenceInFirstBlock, 1.0e-4f);

    // The baseline comes from the rack that kept its serial, over 8 blocks on either side of the
    // change.
    const float steady = maxStep (b, at - 8 * blockSize, at + 8 * blockSize);
    EXPECT_LT (maxStep (a, at - 2, at + 4 * blockSize), 1.5f * steady);
}
