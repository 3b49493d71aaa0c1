// Realtime factors of the rack: seconds of 48 kHz stereo audio processed per second of CPU,
// in 512-sample blocks, for a set of settings. Every run also prints each setting's cost
// relative to the default settings measured in the same run. The settings run on the engine
// alone, as the plug-in runs it; what hosted plug-ins cost is SlotBenchmarks'.

#include "SlotBenchmarks.h"

#include "dsp/UnitSerial.h"
#include "engine/ParameterTable.h"
#include "engine/RackEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    // 94 blocks of 512 samples make 48128 samples, which is 1.0027 s at 48 kHz. The realtime
    // factor is worked out from that exact length, not from a rounded second.
    constexpr int blocksPerIteration = 94; // about one second of audio

    // One benchmark case: a list of parameter values laid over the rack's defaults. An empty list
    // therefore measures the defaults themselves.
    struct Setting
    {
        // Becomes part of the benchmark's name, and the closing tables find their rows by it:
        // "default" marks the baseline and "_automated" marks a setting that has a partner at
        // rest.
        std::string name;
        // Parameter ids with plain values, not normalised ones; a choice parameter takes its index
        // as a float. runRack() does the conversion.
        std::vector<std::pair<const char*, float>> values;
        bool automated = false;   // the drives move every block, as under an automation lane
    };

    // The controls an engineer rides while mixing; an automated setting moves them every block.
    constexpr const char* automatedDrives[] = { "preampDrive", "busSatDrive", "consoleDrive" };

    // Builds the list of cases: the defaults, one case per preamp mode, one per summing mode, then
    // the full chain at each quality tier, first at rest and then automated. Mode and tier names
    // come from the parameter specs, so a new choice gets its own case without a change here.
    std::vector<Setting> settings()
    {
        std::vector<Setting> list { { "default", {} } };

        // The id has to exist in the parameter specs, because the result is dereferenced at once.
        const auto choices = [] (const char* id) { return zmox::findParameterSpec (id)->choices; };

        const auto preampModes = choices ("preampMode");
        for (int m = 0; m < preampModes.size(); ++m)
            list.push_back ({ "preamp_" + preampModes[m].toStdString() + "_drive50",
                              { { "preampMode", (float) m }, { "preampDrive", 50.0f } } });

        const auto summingModes = choices ("summingMode");
        for (int m = 0; m < summingModes.size(); ++m)
            list.push_back ({ "summing_" + summingModes[m].toStdString(), { { "summingMode", (float) m } } });

        const auto tiers = choices ("quality");
        // Both passes build the same names and values apart from the suffix and the flag, which is
        // what lets printAutomatedRatios() pair them up.
        for (const bool automated : { false, true })
            for (int q = 0; q < tiers.size(); ++q)
                list.push_back ({ "all_stages_" + tiers[q].toStdString() + (automated ? "_automated" : ""),
                                  { { "quality", (float) q },
                                    { "preampMode", 3.0f }, { "preampDrive", 50.0f },
                                    { "summingMode", 2.0f },
                                    { "busEqBypass", 0.0f }, { "busEqLowGain", 3.0f }, { "busEqHighGain", 2.0f },
                                    { "busCompBypass", 0.0f },
                                    { "busSatBypass", 0.0f }, { "busSatMode", 2.0f }, { "busSatDrive", 40.0f },
                                    { "consoleMode", 4.0f }, { "consoleDrive", 40.0f } },
                                  automated });
        return list;
    }

    void runRack (benchmark::State& state, const Setting& setting)
    {
        zmox::EventLog log;
        zmox::AudioThreadEpoch epoch;
        zmox::SlotChain chain { log };
        zmox::RackEngine engine { log, epoch, chain };
        engine.setTolerances (zmox::UnitCharacter().getTolerances());

        auto rackSettings = zmox::defaultSettings();
        for (auto& [id, value] : setting.values)
            zmox::writeSetting (rackSettings, id, value);

        engine.prepare ({ sampleRate, blockSize }, rackSettings);
        engine.updateLatency (rackSettings.slots);

        // A second of music-like input, copied in block by block (the copy costs next to nothing).
        juce::AudioBuffer<float> source (2, blockSize * blocksPerIteration);
        juce::Random random (1);
        for (int i = 0; i < source.getNumSamples(); ++i)
        {
            const auto v = (float) (0.4 * std::sin (i * 0.0575) + 0.05 * (random.nextFloat() - 0.5f));
            source.setSample (0, i, v);
            source.setSample (1, i, 0.8f * v);
        }

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        const std::vector<const char*> ridden = setting.automated ? std::vector<const char*> (std::begin (automatedDrives), std::end (automatedDrives))
                                                                  : std::vector<const char*>();

        auto processSecond = [&] {
            for (int b = 0; b < blocksPerIteration; ++b)
            {
                // A slow ride between 30 and 60 %: every block brings a new target, so the smoothers never settle.
                for (size_t k = 0; k < ridden.size(); ++k)
                    zmox::writeSetting (rackSettings, ridden[k], (float) (45.0 + 15.0 * std::sin (0.0668 * b + (double) k)));

                buffer.copyFrom (0, 0, source, 0, b * blockSize, blockSize);
                buffer.copyFrom (1, 0, source, 1, b * blockSize, blockSize);
                const zmox::AudioThreadEpoch::Scope inBlock (epoch);
                engine.process (buffer, midi, rackSettings);
            }
        };

        processSecond();

        for (auto _ : state)
        {
            processSecond();
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        const double audioSeconds = blocksPerIteration * blockSize / sampleRate;
        state.counters["realtime_x"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsIterationInvariantRate);
    }

    /**
        Collects each setting's realtime factor for the closing ratio table. With
        --benchmark_repetitions the best repetition counts: on a shared machine the slower ones
        measure the neighbours, not the code.
    */
    class RatioReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns (const std::vector<Run>& runs) override
        {
            // The base class still prints the usual console table; this override only collects on
            // the side.
            ConsoleReporter::ReportRuns (runs);
            for (const auto& run : runs)
            {
                // Mean, median and other aggregates arrive here as runs too and would otherwise be
                // taken for measurements.
                if (run.run_type != Run::RT_Iteration)
                    continue;

                // Benchmarks without this counter, such as the plug-in swap, stay out of the
                // tables.
                if (auto it = run.counters.find ("realtime_x"); it != run.counters.end())
                {
                    const auto name = run.benchmark_name();
                    const auto factor = (double) it->second;
                    // Repetitions share one name, so a name seen before updates its entry instead
                    // of adding a row.
                    auto known = std::find_if (factors.begin(), factors.end(), [&] (auto& f) { return f.first == name; });

                    if (known == factors.end())
                        factors.emplace_back (name, factor);
                    else
                        known->second = std::max (known->second, factor);
                }
            }
        }

        void printRatios() const
        {
            // Cost is the inverse of speed: if the defaults reach 50x and a setting 25x, its cost
            // is 50 / 25 = 2.00. If a filter left the defaults out, the baseline stays 0 and the
            // column prints 0.00.
            double baseline = 0.0;
            for (auto& [name, factor] : factors)
                if (name.find ("default") != std::string::npos)
                    baseline = factor;

            std::printf ("\n%-48s %12s %14s\n", "setting", "realtime x", "cost vs default");
            for (auto& [name, factor] : factors)
                std::printf ("%-48s %12.1f %14.2f\n", name.c_str(), factor, baseline > 0.0 ? baseline / factor : 0.0);

            printAutomatedRatios();
        }

        /** Each automated setting's speed as a share of the same setting with its controls at rest. */
        void printAutomatedRatios() const
        {
            const std::string suffix = "_automated";
            bool headed = false;

            for (auto& [name, automated] : factors)
            {
                const auto at = name.find (suffix);
                if (at == std::string::npos)
                    continue;

                // Cuts the suffix out of the middle, because the library appends its own parts to
                // the name: "rack/x_automated/process_time" becomes "rack/x/process_time".
                const auto restingName = name.substr (0, at) + name.substr (at + suffix.size());
                auto resting = std::find_if (factors.begin(), factors.end(), [&] (auto& f) { return f.first == restingName; });
                if (resting == factors.end() || resting->second <= 0.0)
                    continue;

                // exchange() returns the old value, so the heading is printed once, and only if at
                // least one pair exists.
                if (! std::exchange (headed, true))
                    std::printf ("\n%-48s %12s %12s %10s\n", "automated setting", "automated x", "at rest x", "ratio");

                std::printf ("%-48s %12.1f %12.1f %10.2f\n", name.c_str(), automated, resting->second, automated / resting->second);
            }
        }

        const std::vector<std::pair<std::string, double>>& getFactors() const noexcept { return factors; }

    private:
        // A vector rather than a map, so the tables keep the order in which the benchmarks ran.
        std::vector<std::pair<std::string, double>> factors;
    };
}

int main (int argc, char** argv)
{
    // Has to outlive the racks and plug-ins the benchmarks create, so it is the first object in
    // main().
    const juce::ScopedJuceInitialiser_GUI juceInit;

    // The lambda copies the setting, because the list is gone by the time the benchmarks run.
    for (const auto& setting : settings())
        benchmark::RegisterBenchmark (("rack/" + setting.name).c_str(),
                                      [setting] (benchmark::State& s) { runRack (s, setting); })
            ->Unit (benchmark::kMillisecond)
            ->MeasureProcessCPUTime();

    registerSlotBenchmarks();

    benchmark::Initialize (&argc, argv);
    // Passed in place of the library's own console reporter; its factors are complete only once
    // RunSpecifiedBenchmarks() has returned, so both tables come after it.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    reporter.printRatios();
    printSlotOverhead (reporter.getFactors());
    benchmark::Shutdown();
    return 0;
}
