/*
 * Drives a whole rack through the calls a host makes (layout query, preparation, processing,
 * bypass, a changed sample rate) and checks the audio, the event log and the meters that result.
 * Several tests run two racks on equal sine blocks and compare their output; both get the same
 * serial first, so that only the tested difference can be heard. Processing works in place, which
 * is why inputs are copied or refilled around each block. Re-preparation after a rate change runs
 * on the message thread, so those tests must pump messages before they look for it.
 */
#include "support/AllocationCounter.h"
#include "support/RackTestUtils.h"

#include <gtest/gtest.h>

using namespace rack_test;
using zmox::EventCode;

namespace
{
    using Layout = juce::AudioProcessor::BusesLayout;

    // A disabled set is still added as a bus, so "no input" is tested as an input bus that is
    // switched off, not as a missing one.
    Layout makeLayout (juce::AudioChannelSet in, juce::AudioChannelSet out)
    {
        Layout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    }

    // Reads channels 0 and 1, so the buffer needs at least two.
    float maxAbs (const juce::AudioBuffer<float>& b)
    {
        return juce::jmax (b.getMagnitude (0, 0, b.getNumSamples()), b.getMagnitude (1, 0, b.getNumSamples()));
    }
}

TEST (ProcessorLifecycle, AcceptsStereoOutWithStereoOrNoInputOnly)
{
    ZMoxRackProcessor rack;
    using S = juce::AudioChannelSet;
    const std::tuple<S, S, bool> cases[] = {
        { S::stereo(), S::stereo(), true },
        { S::disabled(), S::stereo(), true },
        { S::mono(), S::mono(), false },
        { S::mono(), S::stereo(), false },
        { S::create5point1(), S::create5point1(), false },
        { S::stereo(), S::create5point1(), false },
    };

    for (auto [in, out, accepted] : cases)
        EXPECT_EQ (rack.checkBusesLayoutSupported (makeLayout (in, out)), accepted)
            << in.getDescription() << " -> " << out.getDescription();
}

TEST (ProcessorLifecycle, FirstBlockFadesInOverThreeMilliseconds)
{
    // The reference rack spends its fade-in on a silent block, which leaves every stage at
    // rest, so the two racks differ only by the fade on the same sine block.
    ZMoxRackProcessor rack, reference;
    juce::MidiBuffer midi;
    for (auto* r : { &rack, &reference })
    {
        r->getControl().setSerial (1);
        r->prepareToPlay (44100.0, 512);
    }

    juce::AudioBuffer<float> silence (2, 512);
    silence.clear();
    reference.processBlock (silence, midi);

    juce::AudioBuffer<float> faded (2, 512), full (2, 512);
    SineSource sine;
    sine.fill (faded);
    // Copied before either rack runs, because processBlock overwrites its buffer.
    full.makeCopyOf (faded);
    rack.processBlock (faded, midi);
    reference.processBlock (full, midi);

    // The first 132 samples cover the ramp; the rest check that the gain then stays at 1.
    for (int i = 0; i < 400; ++i)
    {
        // Samples near a zero crossing say little about the gain. From 0.02 upwards, the tolerance
        // of 3.0e-4 below allows a gain error of at most 0.015.
        const float steady = full.getSample (0, i);
        // Three milliseconds at 44100 Hz are 132 whole samples, so the gain is 1/132 at sample 0
        // and reaches 1 at sample 131.
        if (std::abs (steady) < 0.02f)
            continue;
        // The two racks' noise floors are one block apart in their sequence, so they differ by
        // up to twice the floor's peak.
        const float expectedGain = juce::jmin (1.0f, (float) (i + 1) / 132.0f);
        EXPECT_NEAR (faded.getSample (0, i), expectedGain * steady, 3.0e-4f) << "sample " << i;
    }

    auto prepared = eventsWithCode (rack.getControl().getEventLog(), EventCode::prepared);
    ASSERT_EQ (prepared.size(), 1u);
    // The rate is logged in hundreds of hertz: 44100 / 100 = 441.
    EXPECT_EQ (prepared[0].a, 441);
    EXPECT_EQ (prepared[0].b, 512);
}

TEST (ProcessorLifecycle, RateChangeWithoutPreparationIsSilentUntilReprepared)
{
    ZMoxRackProcessor rack;
    rack.prepareToPlay (44100.0, 512);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    SineSource sine;
    sine.fill (buffer);
    rack.processBlock (buffer, midi);

    // Changes the rate the processor reports without calling prepareToPlay, so the stages are
    // still set up for 44100 Hz when the next block comes.
    rack.setRateAndBufferSizeDetails (48000.0, 512);
    for (int block = 0; block < 3; ++block)
    {
        // Refilled each time, so that the zeros are the rack's doing and not left over from the
        // block before.
        sine.fill (buffer);
        rack.processBlock (buffer, midi);
        EXPECT_EQ (maxAbs (buffer), 0.0f) << "block " << block;
    }
    // No messages have been pumped yet, so the rack is still waiting: muting happens in
    // processBlock, the event comes only with the re-preparation.
    EXPECT_TRUE (eventsWithCode (rack.getControl().getEventLog(), EventCode::rateChanged).empty());

    // The rack re-prepares from a timer: the audio thread may not wait for the message thread.
    ASSERT_TRUE (pumpUntil ([&] { return ! eventsWithCode (rack.getControl().getEventLog(), EventCode::rateChanged).empty(); }));

    auto changed = eventsWithCode (rack.getControl().getEventLog(), EventCode::rateChanged);
    ASSERT_EQ (changed.size(), 1u);
    // a is the old rate and b the new one, both in hundreds of hertz.
    EXPECT_EQ (changed[0].a, 441);
    EXPECT_EQ (changed[0].b, 480);
    EXPECT_EQ (rack.getPreparedSampleRate(), 48000.0);
    EXPECT_GE (rack.getMaxBlockSize(), 512);

    sine.fill (buffer);
    rack.processBlock (buffer, midi);
    // One block is enough despite the new fade-in: 3 ms at 48000 Hz are 144 of its 512 samples.
    EXPECT_GT (maxAbs (buffer), 0.05f);
}

TEST (ProcessorLifecycle, AnUnannouncedRateChangePreparesEverythingAsTheHostsPreparationWould)
{
    // The rack that hears of the new rate only from its blocks must sound exactly like the one
    // the host prepared again: every stage, smoother, limiter, slot ramp and the fade-in at the
    // new rate. Every stage is on and the global mix below 100 %, so each takes part.
    ZMoxRackProcessor told, untold;
    juce::MidiBuffer midi;
    for (auto* r : { &told, &untold })
    {
        r->getControl().setSerial (7);
        setParameter (*r, "quality", 1.0f);
        setParameter (*r, "globalMix", 70.0f);
        setParameter (*r, "busEqBypass", 0.0f);
        setParameter (*r, "busCompBypass", 0.0f);
        setParameter (*r, "busSatBypass", 0.0f);
        setParameter (*r, "inputTrim", 3.0f);
        r->prepareToPlay (44100.0, 512);

        // Made anew for each rack, so both hear the same phase. The eight blocks leave state from
        // the old rate in the stages, which the re-preparation has to clear.
        SineSource sine { 440.0, 0.3, 44100.0 };
        juce::AudioBuffer<float> buffer (2, 512);
        for (int block = 0; block < 8; ++block)
        {
            sine.fill (buffer);
            r->processBlock (buffer, midi);
        }
    }

    told.setRateAndBufferSizeDetails (96000.0, 512);
    told.prepareToPlay (96000.0, 512);

    untold.setRateAndBufferSizeDetails (96000.0, 512);
    juce::AudioBuffer<float> guarded (2, 512);
    guarded.clear();
    // This block is what lets the rack notice the new rate. It must leave no trace in the output
    // compared below.
    untold.processBlock (guarded, midi);
    ASSERT_TRUE (pumpUntil ([&] { return untold.getPreparedSampleRate() == 96000.0; }));
    ASSERT_EQ (untold.getPreparedSampleRate(), 96000.0);
    EXPECT_EQ (untold.getSlotHost().getChain().getCapacity(), told.getSlotHost().getChain().getCapacity());
    EXPECT_EQ (untold.getLatencySamples(), told.getLatencySamples());

    SineSource sineTold { 440.0, 0.3, 96000.0 }, sineUntold { 440.0, 0.3, 96000.0 };
    juce::AudioBuffer<float> a (2, 512), b (2, 512);
    for (int block = 0; block < 12; ++block)
    {
        sineTold.fill (a);
        sineUntold.fill (b);
        told.processBlock (a, midi);
        untold.processBlock (b, midi);

        // Compared without a tolerance, so even the noise floors must restart at the same point of
        // their sequence; the fade-in test above has to allow for a shift there.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (a.getSample (ch, i), b.getSample (ch, i)) << "block " << block << " channel " << ch << " sample " << i;
    }
}

TEST (ProcessorLifecycle, LongerBlockThanPreparedIsProcessedInPreparedPieces)
{
    ZMoxRackProcessor rack;
    rack.prepareToPlay (44100.0, 512);

    juce::AudioBuffer<float> buffer (2, 1024);
    juce::MidiBuffer midi;
    SineSource sine;
    sine.fill (buffer);
    rack.processBlock (buffer, midi);

    auto grown = eventsWithCode (rack.getControl().getEventLog(), EventCode::blockSizeGrown);
    ASSERT_EQ (grown.size(), 1u);
    EXPECT_EQ (grown[0].a, 1024);
    // The longer block is logged but does not raise the prepared maximum, so 1024 samples have to
    // go through as 512 and 512.
    EXPECT_EQ (rack.getMaxBlockSize(), 512) << "what the stages and plug-ins were prepared for stays";
    // Samples 768 to 1023 lie wholly in the second piece, well clear of the fade-in at the start
    // of the first.
    EXPECT_GT (buffer.getMagnitude (0, 768, 256), 0.05f);
}

TEST (ProcessorLifecycle, HostBypassDelaysAudioByTheReportedLatencyAndCopiesInputMeters)
{
    // Every tier reports the latency of the slowest, so that a tier change never moves the
    // track; bypassed audio must arrive just as late as processed audio, and unchanged.
    int ecoLatency = -1;
    for (const float tier : { 0.0f, 1.0f, 2.0f })
    {
        SCOPED_TRACE (tier);
        ZMoxRackProcessor rack;
        setParameter (rack, "quality", tier);
        rack.prepareToPlay (48000.0, 256);
        const int latency = rack.getLatencySamples();
        EXPECT_GT (latency, 0);
        if (ecoLatency < 0)
            ecoLatency = latency;
        EXPECT_EQ (latency, ecoLatency);

        juce::MidiBuffer midi;
        SineSource sine { 440.0, 0.5, 48000.0 };
        std::vector<float> in, out;

        for (int block = 0; block < 3; ++block)
        {
            juce::AudioBuffer<float> buffer (2, 256);
            sine.fill (buffer);
            // The right channel runs at half level, so swapped or merged channels would show.
            // Halving is exact in floating point, which allows the equality check on the output.
            buffer.applyGain (1, 0, 256, 0.5f);
            const juce::AudioBuffer<float> input (buffer);

            rack.processBlockBypassed (buffer, midi);

            for (int i = 0; i < 256; ++i)
            {
                in.push_back (input.getSample (0, i));
                out.push_back (buffer.getSample (0, i));
                ASSERT_EQ (buffer.getSample (1, i), 0.5f * buffer.getSample (0, i));
            }

            const auto& m = rack.getControl().getMeters();
            EXPECT_NEAR (m.inputPeakDb.left.get(), 20.0f * std::log10 (input.getMagnitude (0, 0, 256)), 1e-4f);
            // Half the amplitude is 20 * log10 (0.5) = -6.0206 dB.
            EXPECT_NEAR (m.inputPeakDb.right.get(), m.inputPeakDb.left.get() - 6.0206f, 1e-3f);
            // The meters are equal although the audio is not: the output is late by the latency,
            // so measuring it would give other values in the first block, which begins with
            // silence.
            EXPECT_EQ (m.outputPeakDb.left.get(), m.inputPeakDb.left.get());
            EXPECT_EQ (m.outputPeakDb.right.get(), m.inputPeakDb.right.get());
            EXPECT_EQ (m.outputRms.left.get(), m.inputRms.left.get());
            EXPECT_EQ (m.outputRms.right.get(), m.inputRms.right.get());
        }

        // Checked over all three blocks in one run, so the delay must carry on across block
        // boundaries. With a latency of 40, for example, out[39] would be 0 and out[40] would be
        // in[0].
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ (out[i], i < (size_t) latency ? 0.0f : in[i - (size_t) latency]) << "sample " << i;
    }
}

TEST (ProcessorLifecycle, TailWithoutPluginsIsHalfASecond)
{
    // Asked of a rack that was never prepared, so the answer may not depend on prepareToPlay.
    ZMoxRackProcessor rack;
    EXPECT_DOUBLE_EQ (rack.getTailLengthSeconds(), 0.5);
}

TEST (ProcessorLifecycle, InvalidInputSamplesBecomeSilenceWithoutAFault)
{
    // A host (or the plug-in before us) can hand over NaN, infinity or an absurd finite level.
    // The preamp's Valve sag has a slow envelope that would remember such a burst for
    // seconds, so the rack is compared with one that never saw it.
    for (const float burst : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1.0e30f })
    {
        SCOPED_TRACE (testing::Message() << "burst " << burst);
        ZMoxRackProcessor rack, reference;
        for (auto* r : { &rack, &reference })
        {
            r->getControl().setSerial (1);
            r->prepareToPlay (44100.0, 512);
            setParameter (*r, "preampMode", 3.0f);
            setParameter (*r, "preampDrive", 60.0f);
        }

        juce::AudioBuffer<float> buffer (2, 512), expected (2, 512);
        juce::MidiBuffer midi;
        SineSource sine, sineForReference;
        float largestDifference = 0.0f;
        // 260 blocks of 512 samples last about 3.02 s. The comparison covers the last 86, about
        // one second, starting at block 174, some two seconds after the burst in block 2.
        for (int block = 0; block < 260; ++block)
        {
            sine.fill (buffer);
            sineForReference.fill (expected);
            if (block == 2)
                for (int i = 100; i < 300; ++i)
                {
                    // The burst covers samples 100 to 299 on the left and 150 to 349 on the right,
                    // so there are stretches with one bad channel and a stretch with both.
                    buffer.setSample (0, i, burst);
                    buffer.setSample (1, i + 50, -burst);
                }

            rack.processBlock (buffer, midi);
            reference.processBlock (expected, midi);
            // Has to come before the comparison: std::max (x, NaN) keeps x, so a NaN difference
            // would go unnoticed there.
            ASSERT_TRUE (allFiniteAndNormal (buffer)) << "block " << block;

            // Three seconds on, nothing of the burst is left.
            if (block >= 260 - 86)
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 512; ++i)
                        largestDifference = std::max (largestDifference, std::abs (buffer.getSample (ch, i) - expected.getSample (ch, i)));
        }

        EXPECT_LT (largestDifference, 1.0e-4f);
        // Two silent racks would also agree, so the output must still carry the sine.
        EXPECT_GT (maxAbs (buffer), 0.05f);
        // Bad input is dealt with on the way in and does not count as a failure of the rack's own
        // signal path.
        EXPECT_TRUE (eventsWithCode (rack.getControl().getEventLog(), EventCode::nanDetected).empty());
        EXPECT_FALSE (rack.getControl().getFaultState().signalFault);
    }
}

TEST (ProcessorLifecycle, NonFiniteParameterValuesReadAsDefaults)
{
    ZMoxRackProcessor reference, rack;
    for (auto* r : { &reference, &rack })
    {
        r->getControl().setSerial (1);
        r->prepareToPlay (44100.0, 512);
    }

    // Set directly on the parameters, after preparation. The reference rack is left at its
    // defaults, so matching it shows which values the audio code used.
    for (auto* id : { "inputTrim", "outputTrim", "globalMix" })
        rack.getParameterTree().getParameter (id)->setValue (std::numeric_limits<float>::quiet_NaN());

    juce::AudioBuffer<float> a (2, 512), b (2, 512);
    juce::MidiBuffer midi;
    SineSource sa, sb;
    for (int block = 0; block < 8; ++block)
    {
        sa.fill (a);
        sb.fill (b);
        reference.processBlock (a, midi);
        rack.processBlock (b, midi);
        ASSERT_TRUE (allFiniteAndNormal (b));
    }

    // Both buffers hold the eighth block here, by which time any smoothing from the changed values
    // has had seven blocks to act.
    for (int i = 0; i < 512; ++i)
        ASSERT_NEAR (b.getSample (0, i), a.getSample (0, i), 1e-6f);
}

TEST (ProcessorLifecycle, SilenceReadsAsFloorOnInputMeters)
{
    ZMoxRackProcessor rack;
    rack.prepareToPlay (44100.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    buffer.clear();
    rack.processBlock (buffer, midi);

    const auto& m = rack.getControl().getMeters();
    // The logarithm of a zero peak would be minus infinity, so the decibel meters stop at -100;
    // the RMS meters are linear and read 0.
    EXPECT_EQ (m.inputPeakDb.left.get(), -100.0f);
    EXPECT_EQ (m.inputPeakDb.right.get(), -100.0f);
    EXPECT_EQ (m.inputRms.left.get(), 0.0f);
    EXPECT_EQ (m.inputRms.right.get(), 0.0f);
}

TEST (ProcessorLifecycle, SteadyStateProcessingAllocatesNothing)
{
    ZMoxRackProcessor rack;
    rack.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    SineSource sine { 220.0, 0.3, 48000.0 };
    // A fixed seed gives the same changes and block lengths on each run, so a failure can be
    // repeated.
    juce::Random random (7);

    // These blocks run uncounted, so work done only at the start, such as the fade-in, stays out
    // of the total.
    for (int block = 0; block < 4; ++block)
    {
        sine.fill (buffer);
        rack.processBlock (buffer, midi);
    }

    auto& params = rack.getParameters();
    std::size_t allocations = 0;
    for (int block = 0; block < 200; ++block)
    {
        // Automation moves between blocks, as a host delivers it.
        params[random.nextInt (params.size())]->setValue (random.nextFloat());
        sine.fill (buffer);
        // From 1 to 512 samples, so no block exceeds the prepared size and takes the path for
        // longer ones.
        const int n = 1 + random.nextInt (512);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);

        // Created after the parameter change, the sine and the view, so that only processBlock is
        // counted.
        const ScopedAllocationCounter counter;
        rack.processBlock (view, midi);
        allocations += counter.count();
    }

    EXPECT_EQ (allocations, 0u);
}
