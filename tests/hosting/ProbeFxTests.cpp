// The ProbeFx fixture, loaded through JUCE's VST3 host exactly as the rack loads it.
// Later hosting, safety and state tests trust these behaviours, so each one is shown
// here through the VST3 boundary rather than on the processor class.

#include <gtest/gtest.h>

#include "support/ProbeFx.h"
#include "support/RackTestUtils.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using rack_test::pumpUntil;

namespace
{
    // Block indices and latencies below depend on this pair. With 512 samples to a block, a
    // latency of 300 or 123 shows up within the first block, while 20000 needs forty.
    constexpr double rate = 48000.0;
    constexpr int block = 512;

    /** Sets (or clears, for nullptr) an environment variable for one scope. */
    class ScopedEnv
    {
    public:
        // The name is kept as a bare pointer, so it must outlive the object; the callers here pass
        // string literals.
        ScopedEnv (const char* nameIn, const char* value) : name (nameIn)
        {
            // The old value is copied into a string before anything is set, because setenv and
            // unsetenv may invalidate the pointer getenv returned.
            if (const char* old = std::getenv (name))
                previous = old;

            if (value != nullptr)
                setenv (name, value, 1);
            else
                unsetenv (name);
        }

        ~ScopedEnv()
        {
            // An engaged optional is written back even when it holds an empty string, so a
            // variable that was set but empty does not end up unset.
            if (previous)
                setenv (name, previous->c_str(), 1);
            else
                unsetenv (name);
        }

    private:
        const char* name;
        // Empty when the variable did not exist before, which tells the destructor to remove it
        // again.
        std::optional<std::string> previous;
    };

    // Returns an instance that has not been prepared, so a test can set parameters first. A failed
    // load is recorded here but does not end the test, since ASSERT macros need a void function;
    // callers therefore assert on the pointer before using it.
    std::unique_ptr<juce::AudioPluginInstance> createProbe()
    {
        juce::String error;
        auto instance = probefx::create (rate, block, &error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    /** A deterministic, never-silent test block: every sample differs, so a gain or
        delay error cannot hide. */
    juce::AudioBuffer<float> testBlock (int numChannels, int numSamples, int offset = 0)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);

        // The offset moves along the same sine, so sample 0 at offset 512 equals sample 512 at
        // offset 0 and consecutive blocks join up. Each channel is shifted by one radian, which
        // makes swapped channels visible. Values stay between -0.25 and 0.75.
        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (ch, i, 0.25f + 0.5f * (float) std::sin (0.01 * (i + offset) + ch));

        return buffer;
    }

    // Works in place and sends no MIDI. A caller that wants to compare input with output has to
    // copy the buffer first.
    void process (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        instance.processBlock (buffer, midi);
    }

    // Keeps a count as well as the last value, so a test can tell a new report from an old one
    // that happens to carry the same number.
    struct LatencyListener : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

        void audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details) override
        {
            if (details.latencyChanged)
            {
                ++latencyChanges;
                // The change details only flag that the latency changed, so the number itself is
                // fetched from the processor.
                lastReported = processor->getLatencySamples();
            }
        }

        int latencyChanges = 0;
        // Starts at a value no test asks for, so it cannot pass for a report.
        int lastReported = -1;
    };
}

//==============================================================================
TEST (ProbeFxHosting, AppliesGainAsPassThrough)
{
    auto probe = createProbe();
    ASSERT_NE (probe, nullptr);
    probe->prepareToPlay (rate, block);

    for (float gainDb : { 0.0f, -6.0f, 12.5f, -60.0f, 24.0f })
    {
        SCOPED_TRACE ("gain " + std::to_string (gainDb) + " dB");
        ASSERT_TRUE (probefx::setParameter (*probe, "gain", gainDb));

        const auto input = testBlock (2, block);
        auto buffer = input;
        process (*probe, buffer);

        const float expected = std::pow (10.0f, gainDb / 20.0f);

        // Every 37th sample is checked, 14 per channel. The tolerance scales with the gain: at -60
        // dB the factor is 0.001 and the margin 1.0e-7, so an output left at zero would still fail
        // there.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; i += 37)
                ASSERT_NEAR (buffer.getSample (ch, i), input.getSample (ch, i) * expected, 1.0e-4f * expected);
    }

    probe->releaseResources();
}

TEST (ProbeFxHosting, LatencyChangeWhileLoadedNotifiesTheHostAndDelaysTheAudio)
{
    auto probe = createProbe();
    ASSERT_NE (probe, nullptr);
    probe->prepareToPlay (rate, block);
    EXPECT_EQ (probe->getLatencySamples(), 0);

    LatencyListener listener;
    probe->addListener (&listener);

    // Each value differs from the one before it, starting from the initial 0, so every step must
    // cause a new report. The list covers a delay inside one block, one across many blocks, the
    // smallest possible, and the return to none.
    for (int latency : { 300, 20000, 1, 0 })
    {
        SCOPED_TRACE ("latency " + std::to_string (latency));
        // Taken before the parameter is set, so a report that arrives during the call itself
        // counts as well.
        const int changesBefore = listener.latencyChanges;

        ASSERT_TRUE (probefx::setParameter (*probe, "latency", (float) latency));

        // The report is asynchronous on both sides of the boundary; it must arrive once
        // messages are dispatched, without a re-prepare.
        EXPECT_TRUE (pumpUntil ([&] { return listener.latencyChanges > changesBefore && listener.lastReported == latency; }));
        EXPECT_EQ (probe->getLatencySamples(), latency);

        // A fresh prepare empties the delay line, so the impulse is the only thing in it.
        probe->releaseResources();
        probe->prepareToPlay (rate, block);

        int firstNonZero = -1;

        // Runs every block that starts at or before the expected position. For 20000 the fortieth
        // block starts at 19968 and the impulse should be at its index 32. An impulse that comes
        // later than the last block leaves -1 and fails the comparison.
        for (int position = 0; position <= latency && firstNonZero < 0; position += block)
        {
            juce::AudioBuffer<float> buffer (2, block);
            buffer.clear();

            // Only the first block carries the impulse; the later ones feed silence and let the
            // delay line run out.
            if (position == 0)
                buffer.setSample (0, 0, 1.0f);

            process (*probe, buffer);

            for (int i = 0; i < block && firstNonZero < 0; ++i)
                if (buffer.getSample (0, i) != 0.0f)
                    firstNonZero = position + i;
        }

        EXPECT_EQ (firstNonZero, latency);
    }

    // The listener lives on this stack frame, so the probe must let go of it before the test
    // returns.
    probe->removeListener (&listener);
    probe->releaseResources();
}

TEST (ProbeFxHosting, ProducesInvalidSamplesFromTheChosenBlockForTheChosenCount)
{
    // A count of 0 means the bad blocks never end.
    struct Case { int kind; int from; int count; const char* what; };
    const Case cases[] = {
        { 0, 2, 3, "NaN from block 2 for 3 blocks" },
        { 1, 0, 1, "Inf in block 0 only" },
        { 2, 4, 0, "Huge from block 4 for ever" },
    };

    // Every case gets its own instance, and its parameters are set before the prepare so that they
    // already hold in block 0, which the Inf case needs.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto probe = createProbe();
        ASSERT_NE (probe, nullptr);

        ASSERT_TRUE (probefx::setParameter (*probe, "badKind", (float) c.kind));
        ASSERT_TRUE (probefx::setParameter (*probe, "badFromBlock", (float) c.from));
        ASSERT_TRUE (probefx::setParameter (*probe, "badBlocks", (float) c.count));
        probe->prepareToPlay (rate, block);

        for (int b = 0; b < 10; ++b)
        {
            SCOPED_TRACE ("block " + std::to_string (b));
            // From 2 with count 3 gives blocks 2, 3 and 4; from 4 with count 0 gives 4 to 9, the
            // end of the loop.
            const bool bad = b >= c.from && (c.count == 0 || b < c.from + c.count);
            const auto input = testBlock (2, block, b * block);
            auto buffer = input;
            process (*probe, buffer);

            for (int ch = 0; ch < 2; ++ch)
            {
                for (int i = 0; i < block; ++i)
                {
                    const float y = buffer.getSample (ch, i);

                    // Good blocks are compared exactly, not within a tolerance: at default gain
                    // the probe must return the input unchanged, both before and after its bad
                    // blocks.
                    if (! bad)
                        ASSERT_EQ (y, input.getSample (ch, i));
                    else if (c.kind == 0)
                        ASSERT_TRUE (std::isnan (y));
                    else if (c.kind == 1)
                        ASSERT_TRUE (std::isinf (y));
                    else
                        ASSERT_EQ (y, 1.0e30f);
                }
            }
        }

        // Block counting restarts with every prepare.
        probe->releaseResources();
        probe->prepareToPlay (rate, block);
        auto buffer = testBlock (2, block);
        process (*probe, buffer);
        // Block 0 is bad only in the Inf case, which starts at 0. The other two start later, so a
        // finite sample here shows that the count went back to the beginning; a count that ran on
        // would still be at 10, where the Huge case is bad but also finite.
        EXPECT_EQ (std::isfinite (buffer.getSample (0, 0)), c.from > 0);

        probe->releaseResources();
    }
}

TEST (ProbeFxHosting, ThrowFromProcessBlockReachesTheHostFromTheChosenBlockOn)
{
    auto probe = createProbe();
    ASSERT_NE (probe, nullptr);
    // Set before the prepare, so the loops below can use the same block numbers as the plug-in.
    ASSERT_TRUE (probefx::setParameter (*probe, "throwFromBlock", 3.0f));
    probe->prepareToPlay (rate, block);

    for (int b = 0; b < 3; ++b)
    {
        auto buffer = testBlock (2, block);
        EXPECT_NO_THROW (process (*probe, buffer)) << "block " << b;
    }

    // Two blocks are tried because the throw must repeat from block 3 onwards, not happen once and
    // stop.
    for (int b = 3; b < 5; ++b)
    {
        auto buffer = testBlock (2, block);
        EXPECT_THROW (process (*probe, buffer), std::runtime_error) << "block " << b;
    }

    // Turning it off makes the instance usable again: the exception left nothing locked.
    ASSERT_TRUE (probefx::setParameter (*probe, "throwFromBlock", -1.0f));
    auto buffer = testBlock (2, block);
    EXPECT_NO_THROW (process (*probe, buffer));
    probe->releaseResources();
}

TEST (ProbeFxHosting, SideChainBusIsDeclaredOnlyWhenAskedForAndCannotBeSwitchedOff)
{
    {
        // Clears whatever the surrounding environment may have set, so the plain case does not
        // depend on how the tests were started.
        const ScopedEnv noSideChain ("PROBEFX_SIDECHAIN", nullptr);
        auto plain = createProbe();
        ASSERT_NE (plain, nullptr);
        EXPECT_EQ (plain->getBusCount (true), 1);
        EXPECT_FALSE (probefx::readRecord (*plain).hasSideChain);
    }

    std::unique_ptr<juce::AudioPluginInstance> probe;
    {
        // The variable is set only while the instance is created; the bus it asks for must still
        // be there after it is restored.
        const ScopedEnv sideChain ("PROBEFX_SIDECHAIN", "1");
        probe = createProbe();
    }
    ASSERT_NE (probe, nullptr);
    // An assertion rather than an expectation, because the code further down indexes input bus 1.
    ASSERT_EQ (probe->getBusCount (true), 2);
    EXPECT_TRUE (probefx::readRecord (*probe).hasSideChain);

    probe->prepareToPlay (rate, block);
    EXPECT_EQ (probe->getTotalNumInputChannels(), 4);
    EXPECT_EQ (probe->getTotalNumOutputChannels(), 2);

    {
        // Four channels, two for the main bus and two for the side chain, all carrying signal, so
        // the record must report the extra pair as not silent.
        auto buffer = testBlock (4, block);
        process (*probe, buffer);
        const auto record = probefx::readRecord (*probe);
        EXPECT_EQ (record.lastNumChannels, 4);
        EXPECT_FALSE (record.extraChannelsSilent);
    }

    probe->releaseResources();

    // A mono main bus is refused outright.
    auto mono = probe->getBusesLayout();
    // This edits a copy of the layout and only asks about it; the instance keeps the buses it has.
    mono.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
    EXPECT_FALSE (probe->checkBusesLayoutSupported (mono));

    // Switching the side chain off is the host's right in VST3, so the wrapper accepts the
    // request; the plug-in refuses it and keeps its four input channels, which the wrapper
    // then feeds with silence. The rack must cope with exactly this.
    auto withoutSideChain = probe->getBusesLayout();
    withoutSideChain.inputBuses.getReference (1) = juce::AudioChannelSet::disabled();
    // The result is not checked, since what matters is what the plug-in sees afterwards. The
    // change is made between release and prepare, and the record read below shows the outcome.
    probe->setBusesLayout (withoutSideChain);
    probe->prepareToPlay (rate, block);

    {
        // Sized from the input count the host now reports, with at least two channels for the
        // stereo output.
        auto buffer = testBlock (juce::jmax (2, probe->getTotalNumInputChannels()), block);
        process (*probe, buffer);
        const auto record = probefx::readRecord (*probe);
        EXPECT_EQ (record.lastNumChannels, 4);
        EXPECT_TRUE (record.extraChannelsSilent);
    }

    probe->releaseResources();
}

TEST (ProbeFxHosting, EachShapeDeclaresItsBusesRefusesStereoAndFillsEveryOutput)
{
    // The vectors hold one channel count per bus, so { 2, 2 } is two stereo buses and an empty
    // list means no bus in that direction.
    struct Case { const char* shape; std::vector<int> inputs, outputs; };
    const Case cases[] = {
        { "stereo",       { 2 },    { 2 } },
        { "mono",         { 1 },    { 1 } },
        { "sidechain",    { 2, 2 }, { 2 } },
        { "second-input", { 2, 2 }, { 2 } },
        { "6",            { 6 },    { 6 } },
        { "10",           { 10 },   { 10 } },
        { "16",           { 16 },   { 16 } },
        { "1x9",          { 1 },    { 9 } },
        { "instrument",   {},       { 2 } },
    };

    const float gainDb = -6.0f;
    const float gain = std::pow (10.0f, gainDb / 20.0f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.shape);
        std::unique_ptr<juce::AudioPluginInstance> probe;
        {
            // The shape is needed only during creation; the record is read after this scope ends
            // and must still name it.
            const probefx::ScopedShape shape (c.shape);
            probe = createProbe();
        }
        ASSERT_NE (probe, nullptr);
        EXPECT_EQ (probefx::readRecord (*probe).shape, c.shape);

        int numInputs = 0, numOutputs = 0;
        for (bool isInput : { true, false })
        {
            const auto& declared = isInput ? c.inputs : c.outputs;
            // Must stop the test on a mismatch, because the loop below asks for each declared bus
            // by index.
            ASSERT_EQ (probe->getBusCount (isInput), (int) declared.size());
            for (int bus = 0; bus < (int) declared.size(); ++bus)
                EXPECT_EQ (probe->getChannelCountOfBus (isInput, bus), declared[(size_t) bus]) << (isInput ? "input " : "output ") << bus;
            // Adds up the channels of all buses in one direction: "sidechain" gives 4 in and 2
            // out, "1x9" gives 1 and 9, "instrument" 0 and 2.
            for (int channels : declared)
                (isInput ? numInputs : numOutputs) += channels;
        }

        // What the rack would ask of it first; only a stereo plug-in may agree.
        if (! c.inputs.empty() && (c.inputs[0] != 2 || c.outputs[0] != 2))
        {
            // Skipped for shapes whose main buses are stereo already, and for the instrument,
            // which has no input bus to replace.
            auto stereo = probe->getBusesLayout();
            stereo.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
            stereo.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
            EXPECT_FALSE (probe->checkBusesLayoutSupported (stereo));
        }

        ASSERT_TRUE (probefx::setParameter (*probe, "gain", gainDb));
        probe->prepareToPlay (rate, block);

        // The pair and the last input carry a level of their own; output-only channels start
        // with rubbish that must be overwritten. Then the extra inputs fall silent.
        for (bool lastInputSounds : { true, false })
        {
            SCOPED_TRACE (lastInputSounds ? "the last input sounds" : "only the pair sounds");
            // Each sounding channel has its own level, so a misrouted one is noticed. For shape
            // "6" with the last input sounding, the levels are 0.01, 0.02, 0, 0, 0 and 0.06. For
            // "1x9" channel 0 gets 0.01 and channels 1 to 8 start at 9.0.
            const auto inputLevel = [&] (int ch)
            {
                const bool sounds = ch < 2 || (lastInputSounds && ch == numInputs - 1);
                return ch >= numInputs ? 9.0f : (sounds ? 0.01f * (float) (ch + 1) : 0.0f);
            };

            // Input and output share the buffer, so it needs the larger of the two counts: 4 for
            // "sidechain", 9 for "1x9".
            juce::AudioBuffer<float> buffer (juce::jmax (numInputs, numOutputs), block);
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), inputLevel (ch), block);

            process (*probe, buffer);

            for (int ch = 0; ch < numOutputs; ++ch)
            {
                // Outputs beyond the pair that have no matching input must hold the marker level,
                // without gain. The pair follows the inputs, and a single input feeds both sides:
                // in "1x9" outputs 0 and 1 both expect 0.01 times 0.501, and outputs 2 to 8 the
                // marker.
                float expected = probefx::markerLevel;
                if (numInputs == 0 && ch < 2)
                    expected = probefx::instrumentLevel * gain;
                else if (ch < 2)
                    expected = inputLevel (juce::jmin (ch, numInputs - 1)) * gain;
                else if (ch < numInputs)
                    expected = inputLevel (ch) * gain;

                EXPECT_NEAR (buffer.getSample (ch, block / 2), expected, 1.0e-5f) << "output " << ch;
            }

            // Extra channels are inputs beyond the first two, so "mono", "1x9" and "instrument"
            // report silence in both rounds.
            EXPECT_EQ (probefx::readRecord (*probe).extraChannelsSilent, ! (lastInputSounds && numInputs > 2));
        }

        probe->releaseResources();
    }
}

TEST (ProbeFxHosting, RecordsTheLongestBlockAndTheMidiEventsSincePrepare)
{
    auto probe = createProbe();
    ASSERT_NE (probe, nullptr);
    EXPECT_TRUE (probe->acceptsMidi());

    probe->prepareToPlay (rate, block);

    struct Block { int samples, events; };
    // The longest block sits in the middle, so a record that kept just the first or the last size
    // would fail. The events add up to 2 + 0 + 5 = 7.
    for (const auto& b : { Block { 256, 2 }, Block { block, 0 }, Block { 100, 5 } })
    {
        auto buffer = testBlock (2, b.samples);
        juce::MidiBuffer midi;
        for (int e = 0; e < b.events; ++e)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60 + e, (juce::uint8) 90), e);
        // Called directly because the process helper always passes an empty MIDI buffer.
        probe->processBlock (buffer, midi);
    }

    auto record = probefx::readRecord (*probe);
    EXPECT_EQ (record.largestBlock, block);
    EXPECT_EQ (record.midiEvents, 7);

    probe->releaseResources();
    probe->prepareToPlay (rate, 64);
    record = probefx::readRecord (*probe);
    // Zero rather than 64: the record tracks blocks actually processed, not the size announced in
    // the prepare.
    EXPECT_EQ (record.largestBlock, 0);
    EXPECT_EQ (record.midiEvents, 0);
    probe->releaseResources();
}

TEST (ProbeFxHosting, RecordsWhatItWasPreparedWithAndHowMuchItProcessed)
{
    auto probe = createProbe();
    ASSERT_NE (probe, nullptr);

    // Differs from the rate and block size given at creation, so the record can only match if it
    // comes from this call.
    probe->prepareToPlay (44100.0, 256);

    for (int b = 0; b < 3; ++b)
    {
        auto buffer = testBlock (2, 256);
        process (*probe, buffer);
    }

    auto record = probefx::readRecord (*probe);
    ASSERT_TRUE (record.valid);
    EXPECT_EQ (record.preparedRate, 44100.0);
    EXPECT_EQ (record.preparedBlock, 256);
    EXPECT_EQ (record.blocksProcessed, 3);
    EXPECT_EQ (record.lastNumChannels, 2);
    EXPECT_TRUE (record.extraChannelsSilent);

    probe->releaseResources();
    probe->prepareToPlay (96000.0, 64);
    record = probefx::readRecord (*probe);
    EXPECT_EQ (record.preparedRate, 96000.0);
    EXPECT_EQ (record.preparedBlock, 64);
    // Read before any block runs, which shows that the prepare itself resets the count.
    EXPECT_EQ (record.blocksProcessed, 0);
    probe->releaseResources();
}

TEST (ProbeFxHosting, RecordsTheHostContextSeenDuringConstruction)
{
    struct Case { const char* value; const char* expected; };
    const Case cases[] = {
        { "Deza", "Deza" },
        { nullptr, "" },
        { "some other host", "some other host" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value != nullptr ? c.value : "(unset)");
        std::unique_ptr<juce::AudioPluginInstance> probe;
        {
            // Covers construction alone; a null value removes the variable, and the probe must
            // then record an empty string.
            const ScopedEnv context ("ZMOX_HOST_CONTEXT", c.value);
            probe = createProbe();
        }
        ASSERT_NE (probe, nullptr);

        // Read after the variable changed back: only construction time counts.
        const ScopedEnv later ("ZMOX_HOST_CONTEXT", "changed afterwards");
        EXPECT_EQ (probefx::readRecord (*probe).hostContext, juce::String (c.expected));
    }
}

TEST (ProbeFxHosting, StateRoundTripsThroughAFreshInstance)
{
    auto original = createProbe();
    ASSERT_NE (original, nullptr);
    original->prepareToPlay (rate, block);

    ASSERT_TRUE (probefx::setParameter (*original, "gain", -3.5f));
    ASSERT_TRUE (probefx::setParameter (*original, "latency", 123.0f));
    ASSERT_TRUE (probefx::setParameter (*original, "badKind", 2.0f));
    ASSERT_TRUE (probefx::writeNote (*original, "first take"));

    juce::MemoryBlock first;
    // Saved while the note still says "first take"; the later note must not reach these bytes.
    original->getStateInformation (first);

    // The plug-in's own state changes between saves, and the saves differ accordingly.
    ASSERT_TRUE (probefx::writeNote (*original, "second take"));
    juce::MemoryBlock second;
    original->getStateInformation (second);
    EXPECT_NE (probefx::stateFromHostBytes (second)->getStringAttribute ("note"), "first take");

    auto restored = createProbe();
    ASSERT_NE (restored, nullptr);
    // Restored into an instance that has never been prepared, so the state has to survive the
    // prepare further down.
    restored->setStateInformation (first.getData(), (int) first.getSize());

    auto expected = probefx::stateFromHostBytes (first);
    auto actual = probefx::readState (*restored);
    ASSERT_NE (expected, nullptr);
    ASSERT_NE (actual, nullptr);
    EXPECT_EQ (actual->getStringAttribute ("note"), "first take");
    // Records describe how an instance was run, and only the original has been prepared at this
    // point, so they are removed from both sides before comparing.
    probefx::stripRecords (*expected);
    probefx::stripRecords (*actual);
    // Passing false makes the order of attributes count as well as their names and values.
    EXPECT_TRUE (actual->isEquivalentTo (expected.get(), false))
        << "saved:    " << expected->toString().toStdString() << "\nrestored: " << actual->toString().toStdString();

    // The restored parameters are live, not just stored: the latency reaches the host
    // and the gain reaches the audio.
    EXPECT_TRUE (pumpUntil ([&] { return restored->getLatencySamples() == 123; }));
    restored->prepareToPlay (rate, block);
    EXPECT_EQ (restored->getLatencySamples(), 123);

    juce::AudioBuffer<float> buffer (2, block);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    process (*restored, buffer);
    // The impulse went in at sample 0, so it must come out at 123, within this one block, scaled
    // by -3.5 dB to about 0.668. This checks both restored values at once.
    EXPECT_NEAR (buffer.getSample (0, 123), std::pow (10.0f, -3.5f / 20.0f), 1.0e-4f);

    restored->releaseResources();
    original->releaseResources();
}
