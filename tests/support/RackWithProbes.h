#pragma once

#include "support/BundleLoader.h"
#include "support/ProbeFx.h"
#include "support/RackTestUtils.h"

#include <atomic>
#include <thread>

/**
    A rack prepared at Eco (no oversampling delay, so sample positions line up) with serial 1,
    and ProbeFx plug-ins loaded into chosen slots; blocks run on the calling thread.
*/
struct RackWithProbes
{
    explicit RackWithProbes (double rate = 48000.0, int block = 512, int quality = 0)
        : sampleRate (rate), blockSize (block)
    {
        control().setSerial (1);
        rack_test::setParameter (rack, "quality", (float) quality);
        rack.prepareToPlay (rate, block);
        buffer.setSize (2, block);
    }

    static juce::PluginDescription probeDescription()
    {
        auto d = rack_test::describeBundle (probefx::bundle().getFullPathName());
        return d.value_or (juce::PluginDescription());
    }

    /** What the editor would ask of the rack. */
    zmox::RackControl& control()   { return rack.getControl(); }

    bool load (int slot)    { return control().loadPluginIntoSlot (slot, probeDescription()); }

    juce::AudioPluginInstance& probe (int slot)
    {
        auto plugin = control().getSlotPlugin (slot);
        jassert (plugin != nullptr);
        return *plugin;
    }

    void setProbe (int slot, const char* id, float value)
    {
        probefx::setParameter (probe (slot), id, value);
    }

    /** Runs one block of the sine (or silence) and returns the output. */
    const juce::AudioBuffer<float>& run (bool silent = false)
    {
        if (silent)
            buffer.clear();
        else
            sine.fill (buffer);
        rack.processBlock (buffer, midi);
        return buffer;
    }

    void runBlocks (int count, bool silent = false)
    {
        for (int i = 0; i < count; ++i)
            run (silent);
    }

    float outputRms()
    {
        return buffer.getRMSLevel (0, 0, buffer.getNumSamples());
    }

    double sampleRate;
    int blockSize;
    ZMoxRackProcessor rack;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    // 375 Hz fits four whole periods into 512 samples, so block RMS values compare exactly.
    rack_test::SineSource sine { 375.0, 0.25, 48000.0 };
};

/** Calls processBlock with a sine back to back, as a host's audio thread would, until stopped. */
class BackgroundAudio
{
public:
    explicit BackgroundAudio (RackWithProbes& r) : rig (r), thread ([this] { run(); }) {}
    ~BackgroundAudio()  { stop(); }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    std::atomic<int> blocks { 0 };
    std::atomic<bool> sawInvalid { false };

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, rig.blockSize);
        juce::MidiBuffer midi;
        rack_test::SineSource sine { 375.0, 0.25, rig.sampleRate };

        while (running)
        {
            sine.fill (buffer);
            rig.rack.processBlock (buffer, midi);
            if (! rack_test::allFiniteAndNormal (buffer))
                sawInvalid = true;
            ++blocks;
        }
    }

    RackWithProbes& rig;
    std::atomic<bool> running { true };
    std::thread thread;
};
