/*
 * Measures a hosted plug-in with sine tones, once per sample rate and quality tier, and turns the
 * figures into text tables. parseArguments fills Options, run passes them to runAll, and
 * formatResults prints the Results that runAll filled. For each rate and tier, runAll builds a new
 * Rig, which loads and sets up the plug-in and then feeds it one tone at a time. The response pass
 * and the mix pass go through measureTones, while the aliasing pass hands a longer capture to
 * analyseAliasing. Results carries a copy of the options, because the formatter uses them to
 * decide which figures exist.
 */
#include "MeasureJob.h"
#include "../common/Analysis.h"
#include "../common/CommandLine.h"

#include <cmath>
#include <cstdlib>
#include <exception>

namespace zmox::measure
{
namespace
{
    using tools::fail;
    using tools::quoted;
    using tools::wholePeriodWindow;
    using tools::toneAmplitude;
    using tools::binCentredFrequency;
    using tools::analyseAliasing;

    // Length of the aliasing capture in samples as well as of the FFT, so one capture fills one
    // transform. formatResults uses it again to work out the tone frequency it prints.
    constexpr int aliasFftSize = 65536;
    // Used for the first tone of a Rig and the first one after set; at 48000 Hz it is 14400
    // samples.
    constexpr double firstSettleSeconds = 0.3;   // after a prepare or a parameter change: smoothers
    constexpr double toneSettleSeconds = 0.1;    // between tones: filters and the tone's onset
    // Requested capture per tone, 4800 samples at 48000 Hz; wholePeriodWindow has the final say on
    // the length.
    constexpr double toneWindowSeconds = 0.1;

    // A name's position must equal the numeric value of its Tier, since the code casts both ways:
    // tierName indexes with the tier and --tiers casts the found index back. The same text is sent
    // to the plug-in as the value of "quality", so rewording a name changes more than the tables.
    const juce::StringArray tierNames { "Eco", "Studio", "Master" };

    //==============================================================================
    /** One hosted rack at one rate and tier, fed tone after tone. */
    class Rig
    {
    public:
        // The order of the steps matters: state first, then serial, then the user's settings, then
        // the tier, so that each later step overrides what an earlier one brought in. The message
        // loop is run in here, so a Rig has to be built on the message thread.
        Rig (const Options& options, int rateIn, Tier tier)
            : rate (rateIn), block (options.blockSize)
        {
            instance = tools::loadPlugin (options.plugin, rate, block);
            // Tells the plug-in that it is rendered offline, since the blocks are not paced by an
            // audio device.
            instance->setNonRealtime (true);
            tools::useStereoLayout (*instance);
            instance->prepareToPlay (rate, block);

            if (options.stateFile != juce::File())
                tools::restoreState (*instance, options.stateFile);

            // Must follow restoreState, because the state carries a serial of its own that would
            // replace the one adopted here. With a state file and no --serial, the step is skipped
            // and the state's serial stays.
            if (options.serialGiven || options.stateFile == juce::File())
                tools::adoptRackSerial (*instance, options.serial);

            // Read back from the plug-in instead of copied from the options, so the report also
            // has the right serial when it came from the state file.
            serial = tools::readRackSerial (*instance);
            tools::applySettings (*instance, options.settings);
            // Comes last so that neither the state nor a setting can decide the tier;
            // parseArguments refuses "quality" in --set for the same reason.
            tools::applySettings (*instance, { { "quality", tierName (tier) } });

            // The tier moves the latency asynchronously; a fresh prepare reports it directly.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
            instance->releaseResources();
            instance->prepareToPlay (rate, block);
            // tone adds this to its start position, so a negative report is raised to 0 to keep
            // the capture from starting early.
            latency = juce::jmax (0, instance->getLatencySamples());

            // processBlock works in place, so the buffer needs the larger of the input and output
            // counts. At least two channels are needed because tone writes and reads channels 0
            // and 1 without asking.
            const int channels = juce::jmax (2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
            work.setSize (channels, block);
        }

        // Runs at the end of each tier's pass, and also when a failure unwinds out of tone, so one
        // instance is released before the next is loaded.
        ~Rig()
        {
            if (instance != nullptr)
                instance->releaseResources();
        }

        // Marks the change so that the next tone waits the longer settling time; changing a
        // parameter past this method would let its smoothing run into the capture.
        void set (const juce::String& id, const juce::String& value)
        {
            tools::applySettings (*instance, { { id, value } });
            freshChange = true;
        }

        /** Feeds a sine and returns `capture` samples of each output channel, taken after the
            reported latency and a settling time, so they belong to the steady tone. */
        std::vector<std::vector<float>> tone (double hz, double amplitude, int capture)
        {
            // The flag is used up by one tone: after a mix change the 1 kHz tone waits 0.3 s and
            // the tones after it 0.1 s each.
            const int settle = (int) std::lround ((freshChange ? firstSettleSeconds : toneSettleSeconds) * rate);
            freshChange = false;

            // Output before this position still belongs to the latency or the settling. With no
            // latency at 48000 Hz, a fresh tone starts capturing at 14400, and a capture of 4800
            // ends at 19200.
            const juce::int64 start = (juce::int64) latency + settle;
            const juce::int64 total = start + capture;
            std::vector<std::vector<float>> out (2, std::vector<float> ((size_t) capture));
            const double w = juce::MathConstants<double>::twoPi * hz / rate;

            // With blocks of 512, a total of 19200 samples takes 37 full blocks and a last one of
            // 256.
            for (juce::int64 position = 0; position < total; position += block)
            {
                const int n = (int) juce::jmin ((juce::int64) block, total - position);
                // Refers to the memory of work without copying it and is only n samples long, so
                // the plug-in sees the short last block at its true size.
                juce::AudioBuffer<float> view (work.getArrayOfWritePointers(), work.getNumChannels(), n);
                // The memory still holds the previous block's output, which would otherwise be fed
                // back in through the channels beyond the first two.
                view.clear();

                for (int i = 0; i < n; ++i)
                {
                    // The phase comes from the absolute position, so the sine runs on without a
                    // step across block borders. Each call starts again at phase zero, and the
                    // jump from the previous tone falls into the settling time.
                    const auto x = (float) (amplitude * std::sin (w * (double) (position + i)));
                    view.setSample (0, i, x);
                    view.setSample (1, i, x);
                }

                // The plug-in may leave events of its own in the buffer, and they must not come
                // back as input with the next block.
                midi.clear();

                try
                {
                    instance->processBlock (view, midi);
                }
                catch (...)
                {
                    // Whatever the plug-in throws becomes a HostingFailure, the one kind of
                    // failure the tools report.
                    fail (exitRuntime, instance->getName() + " threw while processing");
                }

                for (int i = 0; i < n; ++i)
                {
                    // Position within the capture, negative while settling. With a start of 14400,
                    // the block at 14336 has its first 64 samples skipped, and its sample 64
                    // becomes index 0.
                    const juce::int64 index = position + i - start;

                    if (index < 0)
                        continue;

                    for (int ch = 0; ch < 2; ++ch)
                    {
                        const float y = view.getSample (ch, i);

                        // One NaN or infinity would spread through the sums of the analysis and
                        // spoil the whole figure, so the run stops and names the tone.
                        if (! std::isfinite (y))
                            fail (exitRuntime, instance->getName() + " produced a non-finite sample at " + juce::String (hz) + " Hz");

                        out[(size_t) ch][(size_t) index] = y;
                    }
                }
            }

            return out;
        }

        juce::String name() const   { return instance->getName(); }

        const int rate, block;
        int latency = 0;
        std::int64_t serial = 0;

    private:
        std::unique_ptr<juce::AudioPluginInstance> instance;
        juce::AudioBuffer<float> work;
        juce::MidiBuffer midi;
        // Starts true because a newly prepared plug-in needs the long settling time as well.
        bool freshChange = true;
    };

    /** Level of each tone in dBFS, the two channels' powers averaged. */
    std::vector<double> measureTones (Rig& rig, const std::vector<int>& tones, double amplitude, int window)
    {
        std::vector<double> levels;

        for (const int hz : tones)
        {
            const auto out = rig.tone (hz, amplitude, window);
            double power = 0.0;

            for (const auto& channel : out)
            {
                const double a = toneAmplitude (channel.data(), window, hz, rig.rate);
                // The 0.5 averages the two channels. An amplitude of 1 in both gives a power of 1,
                // or 0 dB; the same in one channel and silence in the other gives 0.5, or about -3
                // dB.
                power += 0.5 * a * a;
            }

            // Zero power has no finite logarithm, so silence is given a fixed low level that can
            // still be subtracted in the tables.
            levels.push_back (power > 0.0 ? 10.0 * std::log10 (power) : -200.0);
        }

        return levels;
    }

    // Throws on the first failure. A rate is added to the results only once all its tiers are
    // done, so what is left behind after a failure holds complete rates only.
    void runAll (const Options& options, Results& results, const ProgressCallback& progress)
    {
        // Done before any tone is played, so an unusable folder is reported at once and not after
        // a long measurement.
        if (options.pngFolder != juce::File() && ! options.pngFolder.isDirectory() && ! options.pngFolder.createDirectory())
            fail (exitRuntime, "cannot create the folder " + quoted (options.pngFolder));

        // Converts dBFS to a peak value: -6 dB gives about 0.501.
        const double amplitude = std::pow (10.0, options.levelDb / 20.0);
        // Progress counts one step per rate and tier. Two rates and three tiers make six steps,
        // reported from 1/6 up to 1.
        const double steps = (double) (options.rates.size() * options.tiers.size());
        double done = 0.0;

        results.options = options;

        for (const int rate : options.rates)
        {
            RateRun rateRun;
            rateRun.sampleRate = rate;
            rateRun.tones = toneFrequencies (rate);
            // One window serves all tones and tiers of a rate. The tones are multiples of 1 kHz,
            // so 0.1 s holds whole periods of each: 4800 samples at 48000 Hz are 100 periods of 1
            // kHz.
            const int window = wholePeriodWindow (rate, rateRun.tones, (int) std::lround (toneWindowSeconds * rate));

            // Checked here because the limit depends on the rate: 12000 Hz passes at 48000 but not
            // at 22050, where the limit is 11025. The exit status is the one for a bad command
            // line.
            if (options.aliasing && options.aliasHz >= rate / 2.0)
                fail (exitUsage, "the alias tone " + juce::String (options.aliasHz) + " Hz is not below half of " + juce::String (rate) + " Hz");

            for (const auto tier : options.tiers)
            {
                // A new instance for each tier, so the global mix changed at the end of one pass
                // does not reach the next.
                Rig rig (options, rate, tier);
                results.pluginName = rig.name();
                results.serial = rig.serial;

                TierRun tierRun;
                tierRun.tier = tier;
                tierRun.latencySamples = rig.latency;

                if (options.response)
                    tierRun.toneDb = measureTones (rig, rateRun.tones, amplitude, window);

                if (options.aliasing)
                {
                    // The tone that is fed and the one that is analysed must be the same adjusted
                    // frequency, not the one the user typed.
                    const double hz = binCentredFrequency (options.aliasHz, aliasFftSize, rate);
                    const auto out = rig.tone (hz, amplitude, aliasFftSize);
                    const auto figures = analyseAliasing (out, aliasFftSize, hz, rate);
                    tierRun.aliasNonHarmonicDb = figures.nonHarmonicDb;
                    tierRun.aliasStrongestDbfs = figures.strongestDbfs;
                    tierRun.aliasStrongestHz = figures.strongestHz;
                    tierRun.aliasSpectrumDbfs = figures.spectrumDbfs;
                }

                // Comes last because it overwrites globalMix; the response and aliasing passes
                // above need the mix that the state and settings gave.
                if (options.mix)
                {
                    for (const int percent : mixPercents)
                    {
                        rig.set ("globalMix", juce::String (percent));
                        // Stored in the order of mixPercents, which formatResults relies on when
                        // it pairs each row with its percentage.
                        tierRun.mixToneDb.push_back (measureTones (rig, rateRun.tones, amplitude, window));
                    }
                }

                rateRun.tiers.push_back (std::move (tierRun));

                if (progress)
                    progress (++done / steps);
            }

            results.rates.push_back (std::move (rateRun));
        }
    }

    //==============================================================================
    juce::String cell (double value, int width = 10, int decimals = 2)
    {
        // "-0.00" reads as a finding where there is none.
        if (std::abs (value) < 0.5 * std::pow (10.0, -decimals))
            value = 0.0;

        return juce::String (value, decimals).paddedLeft (' ', width);
    }

    // Returns null when the tier was not measured, in which case the tables have no difference
    // columns. The pointer refers into rateRun and lives no longer than it.
    const TierRun* findTier (const RateRun& rateRun, Tier tier)
    {
        for (const auto& t : rateRun.tiers)
            if (t.tier == tier)
                return &t;

        return nullptr;
    }
}

//==============================================================================
juce::String tierName (Tier tier)
{
    return tierNames[(int) tier];
}

// Keeps the tones strictly below half the rate, in rising order: 22050 Hz leaves 1, 2, 5, 8 and 10
// kHz, and 44100 Hz keeps them all. The 1 kHz tone must stay first, because formatResults takes
// element 0 as its reference.
std::vector<int> toneFrequencies (int sampleRate)
{
    std::vector<int> tones;

    for (const int hz : { 1000, 2000, 5000, 8000, 10000, 12000, 15000, 16000, 18000, 19000, 20000 })
        if (hz < sampleRate / 2.0)
            tones.push_back (hz);

    return tones;
}

// Stops at the first problem and returns its message in error. The options set up to that point
// stay in the result, so error has to be looked at before they are used.
ParseResult parseArguments (const juce::StringArray& args, const juce::File& defaultBundle)
{
    ParseResult result;
    auto& o = result.options;
    o.plugin = defaultBundle;

    auto error = [&result] (const juce::String& message) -> ParseResult&
    {
        result.error = message;
        return result;
    };

    // Tells the first --rate, which replaces the default rates, from later ones, which add to
    // them.
    bool ratesGiven = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (arg == "--help" || arg == "-h")
        {
            o.showHelp = true;
            // Help ends the parsing at once, so mistakes further along the line are not reported.
            return result;
        }

        static const juce::StringArray takesValue { "--plugin", "--state", "--serial", "--set", "--tiers", "--rate",
                                                   "--level", "--alias-hz", "--measure", "--block", "--png" };

        juce::String value;
        if (const auto problem = tools::takeOptionValue (args, i, takesValue, value); problem.isNotEmpty())
            return error (problem);

        if (tools::takeBundleOption (arg, value, o.plugin, o.stateFile))
            continue;

        double number = 0.0;

        if (arg == "--serial")
        {
            if (const auto problem = tools::parseSerialArgument (value, o.serial); problem.isNotEmpty())
                return error (problem);

            o.serialGiven = true;
        }
        else if (arg == "--set")
        {
            tools::ParameterSetting setting;
            if (const auto problem = tools::parseSetting (value, setting); problem.isNotEmpty())
                return error (problem);

            // Each Rig sets this parameter itself after the user's settings, so a value given here
            // would have no effect.
            if (setting.id == "quality")
                return error ("the quality tier is chosen with --tiers");

            o.settings.push_back (setting);
        }
        else if (arg == "--tiers")
        {
            // A later --tiers replaces an earlier one, unlike --rate, which accumulates.
            o.tiers.clear();

            for (const auto& name : juce::StringArray::fromTokens (value, ",", ""))
            {
                // The comparison ignores case. "master,eco,Eco" ends up as Eco and Master, once
                // each and sorted.
                const int index = tierNames.indexOf (name.trim(), true);

                if (index < 0)
                    return error ("unknown tier '" + name.trim() + "' (eco, studio, master)");

                const auto tier = (Tier) index;

                if (std::find (o.tiers.begin(), o.tiers.end(), tier) == o.tiers.end())
                    o.tiers.push_back (tier);
            }

            // Eco first: the other tiers are shown as differences from it.
            std::sort (o.tiers.begin(), o.tiers.end());

            if (o.tiers.empty())
                return error ("--tiers needs at least one of eco, studio, master");
        }
        else if (arg == "--rate")
        {
            // "--rate 44100 --rate 96000" measures both rates and none of the defaults.
            if (! ratesGiven)
                o.rates.clear();

            ratesGiven = true;

            for (const auto& text : juce::StringArray::fromTokens (value, ",", ""))
            {
                // The range check comes before the cast to int below, and the comparison with
                // floor refuses fractions such as 44100.5.
                if (! tools::parseNumber (text, number) || number != std::floor (number) || number < 22050.0 || number > 384000.0)
                    return error ("--rate needs whole sample rates from 22050 to 384000 Hz, got '" + text.trim() + "'");

                // A repeated rate is dropped, since it would only run the same measurements again;
                // the order typed is kept.
                if (std::find (o.rates.begin(), o.rates.end(), (int) number) == o.rates.end())
                    o.rates.push_back ((int) number);
            }

            if (o.rates.empty())
                return error ("--rate needs a sample rate");
        }
        else if (arg == "--level")
        {
            // The upper limit of 0 keeps the peak of the sine at or below full scale.
            if (! tools::parseNumber (value, number) || number < -60.0 || number > 0.0)
                return error ("--level needs dBFS from -60 to 0, got '" + value + "'");

            o.levelDb = number;
        }
        else if (arg == "--alias-hz")
        {
            // There is no upper limit here, because --rate may still follow; runAll compares the
            // tone with each rate.
            if (! tools::parseNumber (value, number) || number < 20.0)
                return error ("--alias-hz needs a frequency of at least 20 Hz, got '" + value + "'");

            o.aliasHz = number;
        }
        else if (arg == "--measure")
        {
            // Clears the defaults so that only the listed measurements run; a later --measure
            // replaces an earlier one.
            o.response = o.aliasing = o.mix = false;

            for (const auto& name : juce::StringArray::fromTokens (value, ",", ""))
            {
                const auto n = name.trim().toLowerCase();

                if (n == "response")    o.response = true;
                else if (n == "alias")  o.aliasing = true;
                else if (n == "mix")    o.mix = true;
                else return error ("unknown measurement '" + name.trim() + "' (response, alias, mix)");
            }

            if (! (o.response || o.aliasing || o.mix))
                return error ("--measure needs at least one of response, alias, mix");
        }
        else if (arg == "--block")
        {
            if (! tools::parseNumber (value, number) || number != std::floor (number) || number < 16.0 || number > 8192.0)
                return error ("--block needs a whole number of samples from 16 to 8192, got '" + value + "'");

            o.blockSize = (int) number;
        }
        else if (arg == "--png")
        {
            o.pngFolder = tools::fileArgument (value);
        }
    }

    return result;
}

// The defaults, tones and mix percentages are written out as plain text, so a change to any of
// them in the code has to be repeated here.
juce::String usageText()
{
    return "Usage: zmox-measure [--plugin BUNDLE] [--state FILE] [--serial N] [--set id=value ...]\n"
           "                    [--tiers eco,studio,master] [--rate HZ[,HZ]] [--level DB]\n"
           "                    [--measure response,alias,mix] [--alias-hz HZ] [--block N] [--png FOLDER]\n"
           "\n"
           "Measures the rack per quality tier with sine tones and prints one table per measurement:\n"
           "  response  the level of 1, 2, 5, 8, 10, 12, 15, 16, 18, 19 and 20 kHz tones (those below\n"
           "            Nyquist) relative to 1 kHz, on the fundamental only, and each tier's\n"
           "            difference from Eco\n"
           "  alias     for one tone (7 kHz), the energy outside DC, the tone and its harmonics,\n"
           "            relative to the total, and the strongest such component (65536-point FFT)\n"
           "  mix       the same tones at global mix 0, 25, 50 and 75 % relative to 100 %; with no\n"
           "            --set this is the dry/wet blend of neutral stages\n"
           "\n"
           "  --plugin BUNDLE   VST3 bundle to host (default: the zMox Deza.vst3 built with this tool)\n"
           "  --state FILE      restore this saved host state (raw bytes) first\n"
           "  --serial N        the unit serial to measure, in decimal or as 0x and hexadecimal digits\n"
           "                    (default 1; with --state, the state's own)\n"
           "  --set id=value    set a parameter by id in its own units, e.g. busSatBypass=0\n"
           "                    busSatMode=Drive busSatDrive=50; repeatable; applied to every tier\n"
           "  --tiers LIST      quality tiers to measure (default eco,studio,master)\n"
           "  --rate LIST       sample rates in Hz, comma-separated or repeated (default 44100,48000)\n"
           "  --level DB        tone level in dBFS (default -6)\n"
           "  --measure LIST    which measurements (default response,alias,mix)\n"
           "  --alias-hz HZ     the aliasing tone (default 7000)\n"
           "  --block N         block size in samples (default 512)\n"
           "  --png FOLDER      also draw response-RATE.png, alias-RATE.png and mix-RATE.png there\n"
           "\n"
           "Levels are the mean power of the two channels. Exit status: 0 done, 1 the measurement\n"
           "failed, 2 bad command line.\n";
}

// Catches what runAll throws through runReportingFailures, so callers get an exit status and a
// message instead of an exception.
int run (const Options& options, Results& results, juce::String& error, const ProgressCallback& progress)
{
    return tools::runReportingFailures ([&] { runAll (options, results, progress); }, error);
}

// Reads toneDb and mixToneDb by index without checking their sizes, so it needs results from a
// completed run, with the options that run stored in them.
juce::String formatResults (const Results& results)
{
    const auto& o = results.options;
    juce::String text;
    text << "plug-in:  " << results.pluginName << ", unit serial " << juce::String (results.serial) << "\n"
         << "tones:    " << juce::String (o.levelDb, 1) << " dBFS, blocks of " << o.blockSize << "\n";

    if (! o.settings.empty())
    {
        text << "settings:";

        for (const auto& s : o.settings)
            text << " " << s.id << "=" << s.value;

        text << "\n";
    }

    // The widths must match the rows below: 8 for the first column, 10 for each tier as in cell's
    // default, and 12 for each difference.
    auto header = [&text] (const RateRun& r, const juce::String& first, bool withDifferences)
    {
        text << first.paddedRight (' ', 8);

        for (const auto& t : r.tiers)
            text << tierName (t.tier).paddedLeft (' ', 10);

        if (withDifferences && findTier (r, Tier::eco) != nullptr)
            for (const auto& t : r.tiers)
                if (t.tier != Tier::eco)
                    text << (tierName (t.tier) + "-Eco").paddedLeft (' ', 12);

        text << "\n";
    };

    for (const auto& r : results.rates)
    {
        juce::StringArray latencies;

        for (const auto& t : r.tiers)
            latencies.add (tierName (t.tier) + " " + juce::String (t.latencySamples));

        text << "\n=== " << r.sampleRate << " Hz (reported latency in samples: " << latencies.joinIntoString (", ") << ")\n";

        if (o.response)
        {
            text << "\nFrequency response, dB re 1 kHz (fundamental only)\n";
            header (r, "Hz", true);
            const auto* eco = findTier (r, Tier::eco);

            // Each level is taken relative to the same tier's 1 kHz level, so an overall gain
            // cancels out. With 1 kHz at -6.00 and 20 kHz at -6.50, the cell shows -0.50; if Eco
            // shows -1.20 there, the difference column shows 0.70.
            for (size_t i = 0; i < r.tones.size(); ++i)
            {
                text << juce::String (r.tones[i]).paddedRight (' ', 8);

                for (const auto& t : r.tiers)
                    text << cell (t.toneDb[i] - t.toneDb[0]);

                if (eco != nullptr)
                    for (const auto& t : r.tiers)
                        if (t.tier != Tier::eco)
                            text << cell ((t.toneDb[i] - t.toneDb[0]) - (eco->toneDb[i] - eco->toneDb[0]), 12);

                text << "\n";
            }

            // Gives the absolute level that the relative rows leave out.
            text << juce::String ("1 kHz at").paddedRight (' ', 8);

            for (const auto& t : r.tiers)
                text << cell (t.toneDb[0]);

            text << "  dBFS\n";
        }

        if (o.aliasing)
        {
            // Repeats the call made in runAll with the same arguments, so the printed frequency is
            // the one that was played.
            text << "\nAliasing of a " << juce::String (binCentredFrequency (o.aliasHz, aliasFftSize, r.sampleRate), 2)
                 << " Hz tone (" << aliasFftSize << "-point Blackman-Harris FFT)\n";
            text << juce::String().paddedRight (' ', 30);

            for (const auto& t : r.tiers)
                text << tierName (t.tier).paddedLeft (' ', 10);

            text << "\n" << juce::String ("non-harmonic energy, dB re total").paddedRight (' ', 30);

            for (const auto& t : r.tiers)
                text << cell (t.aliasNonHarmonicDb, 10, 1);

            text << "\n" << juce::String ("strongest alias, dBFS").paddedRight (' ', 30);

            for (const auto& t : r.tiers)
                text << cell (t.aliasStrongestDbfs, 10, 1);

            text << "\n" << juce::String ("  at Hz").paddedRight (' ', 30);

            for (const auto& t : r.tiers)
                text << juce::String (juce::roundToInt (t.aliasStrongestHz)).paddedLeft (' ', 10);

            text << "\n";
        }

        if (o.mix)
        {
            // The last entry of mixPercents is the reference and gets no table of its own. The
            // heading calls it 100 %, so that entry has to stay 100 and stay last.
            const size_t full = mixPercents.size() - 1;

            for (size_t m = 0; m < full; ++m)
            {
                text << "\nGlobal mix " << mixPercents[m] << " %, dB re mix 100 %\n";
                header (r, "Hz", false);

                for (size_t i = 0; i < r.tones.size(); ++i)
                {
                    text << juce::String (r.tones[i]).paddedRight (' ', 8);

                    // Compares the same tone and tier at two mix settings, so the tier's own
                    // frequency response cancels out and only the effect of the blend is left.
                    for (const auto& t : r.tiers)
                        text << cell (t.mixToneDb[m][i] - t.mixToneDb[full][i]);

                    text << "\n";
                }
            }
        }
    }

    return text;
}
}
