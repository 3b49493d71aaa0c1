// What hosting costs: eight pass-through test plug-ins inside the rack against the same eight
// instances called one after the other, and how long a swap takes while audio runs.

#include "SlotBenchmarks.h"

#include "core/ZMoxRackProcessor.h"
#include "hosting/PluginLoading.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
    // Rate, block size and test signal are shared by the loaded rack and the direct chain, because
    // printSlotOverhead subtracts their costs from each other; a change to one side alone would
    // make that difference meaningless.
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    constexpr int blocksPerIteration = 94; // about one second of audio
    constexpr int hostedPlugins = 8;       // the loaded rack and the direct chain both hold this many

    // Empty when no description is found. Each benchmark tests for that and skips itself, so the
    // rest of the run goes on.
    std::optional<juce::PluginDescription> probeDescription()
    {
        return zmox::loading::describeFirst (ZMOX_PROBE_BUNDLE);
    }

    // A sine of about 439 Hz at 48 kHz plus noise of at most 0.025 either way, the right channel
    // at 0.8 of the left. The fixed seed gives every benchmark the same samples, so their costs
    // differ by the processing and not by the input.
    void fillSource (juce::AudioBuffer<float>& source)
    {
        juce::Random random (1);
        for (int i = 0; i < source.getNumSamples(); ++i)
        {
            const auto v = (float) (0.4 * std::sin (i * 0.0575) + 0.05 * (random.nextFloat() - 0.5f));
            source.setSample (0, i, v);
            source.setSample (1, i, 0.8f * v);
        }
    }

    void reportRealtime (benchmark::State& state)
    {
        // 94 blocks of 512 are 48128 samples, or 1.0027 s. The counter multiplies this by the
        // iterations and divides by the measured time, so 10 ms of CPU per iteration reads as
        // about 100x.
        const double audioSeconds = blocksPerIteration * blockSize / sampleRate;
        state.counters["realtime_x"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsIterationInvariantRate);
    }

    /** The rack at Eco with its stages at their defaults, holding `plugins` test plug-ins. */
    void rackWithProbes (benchmark::State& state, int plugins)
    {
        const auto description = probeDescription();
        if (! description)
        {
            state.SkipWithError ("the test plug-in bundle is missing");
            return;
        }

        ZMoxRackProcessor rack;
        auto* quality = rack.getParameterTree().getParameter ("quality");
        quality->setValueNotifyingHost (quality->convertTo0to1 (0.0f));
        // Does the host's part: prepareToPlay alone does not set what getSampleRate() returns, and
        // the rack's rate guard compares that with the prepared rate, clearing blocks instead of
        // processing them when the two differ by more than 1 Hz.
        rack.setRateAndBufferSizeDetails (sampleRate, blockSize);
        rack.prepareToPlay (sampleRate, blockSize);

        // With `plugins` at 0 nothing is loaded, which gives the empty-rack baseline that
        // printSlotOverhead subtracts.
        for (int slot = 0; slot < plugins; ++slot)
            if (! rack.getControl().loadPluginIntoSlot (slot, *description))
            {
                state.SkipWithError ("the test plug-in did not load");
                return;
            }

        juce::AudioBuffer<float> source (2, blockSize * blocksPerIteration), buffer (2, blockSize);
        fillSource (source);
        juce::MidiBuffer midi;

        // Processing is in place, so each block is copied fresh from the source; otherwise the
        // output of one block would be the input of the next. The last block starts at 93 * 512 =
        // 47616 and ends exactly at the source's end.
        auto processSecond = [&] {
            for (int b = 0; b < blocksPerIteration; ++b)
            {
                buffer.copyFrom (0, 0, source, 0, b * blockSize, blockSize);
                buffer.copyFrom (1, 0, source, 1, b * blockSize, blockSize);
                rack.processBlock (buffer, midi);
            }
        };

        // One untimed pass first, so that first-block work stays out of the measurement.
        processSecond();
        for (auto _ : state)
        {
            processSecond();
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }
        reportRealtime (state);
    }

    /** Eight instances called directly, as a host would chain them without the rack. */
    void directProbes (benchmark::State& state)
    {
        const auto description = probeDescription();
        if (! description)
        {
            state.SkipWithError ("the test plug-in bundle is missing");
            return;
        }

        // Declared before the instances, so it is destroyed after them.
        juce::AudioPluginFormatManager formats;
        zmox::addHostedFormats (formats);
        std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
        for (int i = 0; i < hostedPlugins; ++i)
        {
            juce::String error;
            auto p = zmox::loading::createInstance (formats, *description, sampleRate, blockSize, error);
            if (p == nullptr)
            {
                state.SkipWithError ("the test plug-in did not load");
                return;
            }
            p->setRateAndBufferSizeDetails (sampleRate, blockSize);
            p->prepareToPlay (sampleRate, blockSize);
            plugins.push_back (std::move (p));
        }

        juce::AudioBuffer<float> source (2, blockSize * blocksPerIteration), buffer (2, blockSize);
        fillSource (source);
        juce::MidiBuffer midi;

        auto processSecond = [&] {
            for (int b = 0; b < blocksPerIteration; ++b)
            {
                buffer.copyFrom (0, 0, source, 0, b * blockSize, blockSize);
                buffer.copyFrom (1, 0, source, 1, b * blockSize, blockSize);
                // In series on one buffer: each instance takes the previous one's output, as
                // successive slots do.
                for (auto& p : plugins)
                    p->processBlock (buffer, midi);
            }
        };

        processSecond();
        for (auto _ : state)
        {
            processSecond();
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }
        reportRealtime (state);

        for (auto& p : plugins)
            p->releaseResources();
    }

    /** Wall time of loading a plug-in into a slot that already holds one, with audio running. */
    void swapWhileAudioRuns (benchmark::State& state)
    {
        const auto description = probeDescription();
        if (! description)
        {
            state.SkipWithError ("the test plug-in bundle is missing");
            return;
        }

        ZMoxRackProcessor rack;
        rack.setRateAndBufferSizeDetails (sampleRate, blockSize);
        // Prepared before the audio thread starts, since an unprepared rack only clears its blocks
        // and the swaps would then run against idle audio.
        rack.prepareToPlay (sampleRate, blockSize);

        std::atomic<bool> running { true };
        std::thread audio ([&] {
            juce::AudioBuffer<float> buffer (2, blockSize);
            juce::MidiBuffer midi;
            // 512 samples at 48 kHz last 10666.67 us, cut to 10666.
            const auto period = std::chrono::microseconds ((int) (1.0e6 * blockSize / sampleRate));
            auto next = std::chrono::steady_clock::now();
            while (running)
            {
                buffer.clear();
                rack.processBlock (buffer, midi);
                // Counted from the previous deadline and not from now, so a late block shortens
                // the next wait and the average pace holds.
                next += period;
                std::this_thread::sleep_until (next);
            }
        });

        // Fills the slot outside the timing, so that the timed loads replace a plug-in instead of
        // filling an empty slot.
        rack.getControl().loadPluginIntoSlot (0, *description);
        for (auto _ : state)
            rack.getControl().loadPluginIntoSlot (0, *description);

        // The thread uses `rack` and `running` by reference, so it must be stopped and joined
        // before either goes out of scope. The join may wait out the current block and its sleep.
        running = false;
        audio.join();
    }
}

void registerSlotBenchmarks()
{
    // `plugins` is captured by value because the benchmarks run long after this loop has ended.
    // CPU time is taken for the whole process, so work on other threads counts too.
    // printSlotOverhead finds the results by these names, so a new name must be changed there as
    // well.
    for (int plugins : { 0, hostedPlugins })
        benchmark::RegisterBenchmark (("slots/rack_" + std::to_string (plugins) + "_passthrough").c_str(),
                                      [plugins] (benchmark::State& s) { rackWithProbes (s, plugins); })
            ->Unit (benchmark::kMillisecond)
            ->MeasureProcessCPUTime();

    benchmark::RegisterBenchmark (("slots/direct_" + std::to_string (hostedPlugins) + "_passthrough").c_str(), directProbes)
        ->Unit (benchmark::kMillisecond)
        ->MeasureProcessCPUTime();

    // Wall time, because a swap may spend time waiting, which CPU time would not show. The fixed
    // count makes every run 20 timed swaps.
    benchmark::RegisterBenchmark ("slots/swap_with_audio_running", swapWhileAudioRuns)
        ->Unit (benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations (20);
}

void printSlotOverhead (const std::vector<std::pair<std::string, double>>& factors)
{
    // Matched as part of the name, since the library appends its own suffixes to what was
    // registered. The closing underscore keeps a count of 8 from matching 80.
    const auto loadedName = "slots/rack_" + std::to_string (hostedPlugins) + "_";
    const auto directName = "slots/direct_" + std::to_string (hostedPlugins) + "_";

    // Zero stands for a benchmark that was filtered out or skipped. All three are needed, so the
    // check below prints nothing if one is absent, and no division by zero can occur.
    double empty = 0.0, loaded = 0.0, direct = 0.0;
    for (auto& [name, factor] : factors)
    {
        if (name.find ("slots/rack_0_") != std::string::npos) empty = factor;
        if (name.find (loadedName) != std::string::npos)      loaded = factor;
        if (name.find (directName) != std::string::npos)      direct = factor;
    }

    if (empty <= 0.0 || loaded <= 0.0 || direct <= 0.0)
        return;

    // Seconds of CPU per second of audio: what the plug-ins add to the rack, against what they cost alone.
    const double hosted = 1.0 / loaded - 1.0 / empty, alone = 1.0 / direct;
    // With factors of 200x empty, 100x loaded and 250x direct, hosted is 0.010 - 0.005 = 0.005 and
    // alone is 0.004: 5 ms/s against 4 ms/s, ratio 1.25.
    std::printf ("\n%d pass-through plug-ins: %.3f ms/s in the rack, %.3f ms/s called directly, ratio %.2f\n",
                 hostedPlugins, 1000.0 * hosted, 1000.0 * alone, hosted / alone);

    // What the rack adds around each occupied slot: level, meters, the output check, copies.
    // A difference of differences, so a noisy run can even make it negative; take the best
    // of several repetitions.
    const double perSlot = (hosted - alone) / hostedPlugins;
    // Turns CPU per second of audio into CPU per block. In the same example perSlot is 0.001 / 8 =
    // 0.000125, and a block lasts 10.67 ms, which gives 1.33 us per block and 0.125 ms per second.
    const double blockSeconds = blockSize / sampleRate;
    std::printf ("rack overhead per occupied slot: %.2f us per %d-sample block, %.3f ms per second of audio\n",
                 1.0e6 * perSlot * blockSeconds, blockSize, 1000.0 * perSlot);
}
