#include "RenderJob.h"
#include "../common/CommandLine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace zmox::render
{
namespace
{
    constexpr double defaultSignalSeconds = 5.0;
    constexpr double defaultSignalRate = 48000.0;
    constexpr double minimumTailSeconds = 0.25;
    constexpr double maximumTailSeconds = 30.0;
    constexpr double maximumSeconds = 3600.0;
    constexpr float signalAmplitude = 0.5f;   // -6 dBFS leaves headroom for any gain stage

    // Thrown inside the job (here and by the shared hosting helpers); turned into the one
    // error line and the exit code at the edge.
    using Failure = tools::HostingFailure;
    using tools::fail;
    using tools::parseNumber;
    using tools::quoted;
    using tools::loadPlugin;
    using tools::useStereoLayout;
    using tools::restoreState;
    using tools::applySettings;

    static_assert (tools::runtimeFailure == exitRuntime);

    double toDb (double linear)
    {
        return linear > 0.0 ? juce::jmax (-100.0, 20.0 * std::log10 (linear)) : -100.0;
    }

    //==============================================================================
    /** Where the audio comes from, pulled block by block so that an hour-long file never
        has to fit in memory. Channels 0 and 1 are written; reads past the end give silence. */
    class Source
    {
    public:
        virtual ~Source() = default;
        virtual void read (juce::AudioBuffer<float>& destination, int numSamples) = 0;

        juce::int64 length = 0;   // frames at the processing rate
    };

    class FileSource final : public Source
    {
    public:
        FileSource (std::unique_ptr<juce::AudioFormatReader> readerIn, double targetRate, juce::int64 maxFrames, const juce::File& fileIn)
            : reader (std::move (readerIn)), file (fileIn), ratio (reader->sampleRate / targetRate),
              resampling (std::abs (ratio - 1.0) > 1.0e-9)
        {
            length = resampling ? (juce::int64) std::ceil ((double) reader->lengthInSamples / ratio)
                                : reader->lengthInSamples;

            if (maxFrames > 0)
                length = juce::jmin (length, maxFrames);

            // The interpolator delays its output by a fixed number of input samples; those
            // are dropped up front so the resampled audio stays aligned with the file.
            if (resampling)
                toSkip = (int) std::lround (juce::LagrangeInterpolator::getBaseLatency() / ratio);
        }

        void read (juce::AudioBuffer<float>& destination, int numSamples) override
        {
            if (! resampling)
            {
                readRaw (destination, 0, numSamples);
                return;
            }

            while (toSkip > 0)
            {
                juce::AudioBuffer<float> scratch (2, toSkip);
                resampleInto (scratch, toSkip);
                toSkip = 0;
            }

            resampleInto (destination, numSamples);
        }

    private:
        void readRaw (juce::AudioBuffer<float>& destination, int start, int numSamples)
        {
            // The reader fills past its end with silence and copies a mono file to both sides.
            if (! reader->read (&destination, start, numSamples, position, true, true))
                fail (exitRuntime, "could not read the audio in " + quoted (file));

            position += numSamples;
        }

        void resampleInto (juce::AudioBuffer<float>& destination, int numSamples)
        {
            const int needed = (int) std::ceil (numSamples * ratio) + 8;

            if (pending.getNumSamples() < needed)
                pending.setSize (2, needed, true, true, false);

            if (pendingCount < needed)
            {
                readRaw (pending, pendingCount, needed - pendingCount);
                pendingCount = needed;
            }

            int used = 0;

            for (int ch = 0; ch < 2; ++ch)
                used = interpolators[ch].process (ratio, pending.getReadPointer (ch), destination.getWritePointer (ch), numSamples);

            for (int ch = 0; ch < 2; ++ch)
                std::memmove (pending.getWritePointer (ch), pending.getReadPointer (ch) + used, sizeof (float) * (size_t) (pendingCount - used));

            pendingCount -= used;
        }

        std::unique_ptr<juce::AudioFormatReader> reader;
        const juce::File file;
        const double ratio;
        const bool resampling;
        juce::int64 position = 0;
        int toSkip = 0;
        juce::LagrangeInterpolator interpolators[2];
        juce::AudioBuffer<float> pending;
        int pendingCount = 0;
    };

    std::unique_ptr<juce::AudioFormatReader> openInput (const juce::File& file)
    {
        if (! file.existsAsFile())
            fail (exitRuntime, "input file not found: " + quoted (file));

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader;

        if (auto stream = file.createInputStream())
            reader.reset (wav.createReaderFor (stream.release(), true));

        if (reader == nullptr || reader->sampleRate <= 0.0 || reader->numChannels == 0)
            fail (exitRuntime, "not a readable WAV file: " + quoted (file));

        if (reader->numChannels > 2)
            fail (exitRuntime, "input has " + juce::String (reader->numChannels) + " channels; mono or stereo expected: " + quoted (file));

        if (reader->lengthInSamples > (juce::int64) (maximumSeconds * reader->sampleRate))
            fail (exitRuntime, "input is longer than one hour: " + quoted (file));

        return reader;
    }

    class SignalSource final : public Source
    {
    public:
        SignalSource (Signal signalIn, double hzIn, double secondsIn, double rateIn)
            : signal (signalIn), hz (hzIn), seconds (secondsIn), rate (rateIn)
        {
            length = (juce::int64) std::llround (seconds * rate);

            if (signal == Signal::sine && hz >= rate / 2.0)
                fail (exitUsage, "sine frequency " + juce::String (hz) + " Hz is not below half the sample rate");
        }

        void read (juce::AudioBuffer<float>& destination, int numSamples) override
        {
            auto* left = destination.getWritePointer (0);
            auto* right = destination.getWritePointer (1);

            for (int i = 0; i < numSamples; ++i, ++position)
            {
                left[i] = right[i] = 0.0f;

                if (position >= length)
                    continue;

                const double t = (double) position / rate;

                switch (signal)
                {
                    case Signal::sine:
                        left[i] = right[i] = signalAmplitude * (float) std::sin (juce::MathConstants<double>::twoPi * hz * t);
                        break;

                    case Signal::noise:
                        left[i]  = signalAmplitude * (random.nextFloat() * 2.0f - 1.0f);
                        right[i] = signalAmplitude * (random.nextFloat() * 2.0f - 1.0f);
                        break;

                    case Signal::sweep:
                    {
                        // Exponential: equal time per octave, 20 Hz to 20 kHz (or near Nyquist).
                        const double f0 = 20.0, f1 = juce::jmin (20000.0, 0.45 * rate);
                        const double k = std::log (f1 / f0);
                        const double phase = juce::MathConstants<double>::twoPi * f0 * seconds / k * (std::exp (t / seconds * k) - 1.0);
                        left[i] = right[i] = signalAmplitude * (float) std::sin (phase);
                        break;
                    }

                    case Signal::silence:
                    case Signal::none:
                        break;
                }
            }
        }

    private:
        const Signal signal;
        const double hz, seconds, rate;
        juce::int64 position = 0;
        juce::Random random { 0x5eed };   // the same noise on every run, so renders compare
    };

    std::unique_ptr<juce::AudioFormatWriter> openWriter (const juce::File& file, double rate, bool floatOutput)
    {
        auto stream = file.createOutputStream();

        if (stream == nullptr || stream->failedToOpen())
            fail (exitRuntime, "cannot write to the folder " + quoted (file.getParentDirectory()));

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, floatOutput ? 32 : 24, {}, 0));

        if (writer == nullptr)
            fail (exitRuntime, "cannot write a WAV file at " + juce::String (rate) + " Hz");

        stream.release();   // the writer owns it now
        return writer;
    }

    int countAndClearNonFinite (juce::AudioBuffer<float>& buffer, int numSamples)
    {
        int count = 0;

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            auto* data = buffer.getWritePointer (ch);

            for (int i = 0; i < numSamples; ++i)
            {
                if (! std::isfinite (data[i]))
                {
                    data[i] = 0.0f;
                    ++count;
                }
            }
        }

        return count;
    }

    void runJob (const Options& options, Report& report, const ProgressCallback& progress)
    {
        // Everything the command line can get wrong is checked before the plug-in is loaded.
        if (options.output.isDirectory())
            fail (exitRuntime, "output is a folder: " + quoted (options.output));

        if (! options.output.getParentDirectory().isDirectory())
            fail (exitRuntime, "output folder does not exist: " + quoted (options.output.getParentDirectory()));

        std::unique_ptr<Source> source;
        double rate = options.sampleRate;

        if (options.signal == Signal::none)
        {
            auto reader = openInput (options.input);

            if (rate <= 0.0)
                rate = reader->sampleRate;

            const auto maxFrames = options.seconds > 0.0 ? (juce::int64) std::llround (options.seconds * rate) : (juce::int64) 0;
            source = std::make_unique<FileSource> (std::move (reader), rate, maxFrames, options.input);
        }
        else
        {
            if (rate <= 0.0)
                rate = defaultSignalRate;

            source = std::make_unique<SignalSource> (options.signal, options.sineHz,
                                                     options.seconds > 0.0 ? options.seconds : defaultSignalSeconds, rate);
        }

        if (options.stateFile != juce::File() && ! options.stateFile.existsAsFile())
            fail (exitRuntime, "state file not found: " + quoted (options.stateFile));

        const int block = options.blockSize;
        auto instance = loadPlugin (options.plugin, rate, block);

        instance->setNonRealtime (true);
        useStereoLayout (*instance);
        instance->prepareToPlay (rate, block);

        if (options.stateFile != juce::File())
            restoreState (*instance, options.stateFile);

        applySettings (*instance, options.settings);

        // A state or parameter change may move the plug-in's latency asynchronously; let
        // it settle, then start from a fresh prepare, which reports the latency directly.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        instance->releaseResources();
        instance->prepareToPlay (rate, block);

        const int latency = juce::jmax (0, instance->getLatencySamples());
        const double reportedTail = instance->getTailLengthSeconds();
        const double tailSeconds = options.tailSeconds >= 0.0
                                       ? options.tailSeconds
                                       : juce::jlimit (minimumTailSeconds, maximumTailSeconds, std::isfinite (reportedTail) ? reportedTail : 0.0);

        const juce::int64 inputLength = source->length;
        const juce::int64 outputLength = inputLength + (juce::int64) std::llround (tailSeconds * rate);
        const juce::int64 totalToProcess = outputLength + latency;

        // Written beside the target and renamed over it only when complete, so a failed
        // render never leaves a truncated file where the user expects a good one.
        juce::TemporaryFile temporary (options.output, juce::TemporaryFile::useHiddenFile);
        auto writer = openWriter (temporary.getFile(), rate, options.floatOutput);

        const int numChannels = juce::jmax (2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
        juce::AudioBuffer<float> work (numChannels, block);
        juce::MidiBuffer midi;
        LevelMeter inputMeter, outputMeter;
        juce::int64 nonFinite = 0;

        for (juce::int64 position = 0; position < totalToProcess; position += block)
        {
            const int n = (int) juce::jmin ((juce::int64) block, totalToProcess - position);
            juce::AudioBuffer<float> view (work.getArrayOfWritePointers(), numChannels, n);
            view.clear();

            if (position < inputLength)
            {
                const int available = (int) juce::jmin ((juce::int64) n, inputLength - position);
                juce::AudioBuffer<float> fresh (work.getArrayOfWritePointers(), 2, available);
                source->read (fresh, available);
                inputMeter.add (fresh, available);
            }

            midi.clear();

            try
            {
                instance->processBlock (view, midi);
            }
            catch (const std::exception& e)
            {
                fail (exitRuntime, instance->getName() + " threw while processing: " + e.what());
            }
            catch (...)
            {
                fail (exitRuntime, instance->getName() + " threw while processing");
            }

            // The first `latency` samples out of the plug-in precede the input; dropping them
            // keeps the output aligned with the input.
            const juce::int64 outStart = position - latency;
            const int skip = (int) juce::jlimit ((juce::int64) 0, (juce::int64) n, -outStart);
            const int count = (int) juce::jmin ((juce::int64) (n - skip), outputLength - (outStart + skip));

            if (count > 0)
            {
                float* channels[] = { view.getWritePointer (0, skip), view.getWritePointer (1, skip) };
                juce::AudioBuffer<float> chunk (channels, 2, count);
                nonFinite += countAndClearNonFinite (chunk, count);
                outputMeter.add (chunk, count);

                if (! writer->writeFromAudioSampleBuffer (chunk, 0, count))
                    fail (exitRuntime, "writing " + quoted (options.output) + " failed");
            }

            if (progress)
                progress ((double) (position + n) / (double) totalToProcess);
        }

        instance->releaseResources();

        if (! writer->flush())
            fail (exitRuntime, "writing " + quoted (options.output) + " failed");

        writer.reset();

        report.pluginName = instance->getName();
        report.latencySamples = latency;
        report.sampleRate = rate;
        report.blockSize = block;
        report.inputFrames = inputLength;
        report.outputFrames = outputLength;
        report.nonFiniteSamples = nonFinite;
        report.input = inputMeter.levels();
        report.output = outputMeter.levels();
        report.outputFile = options.output;
        report.outputBits = options.floatOutput ? 32 : 24;

        instance.reset();

        if (! temporary.overwriteTargetFileWithTemporary())
            fail (exitRuntime, "could not move the result into " + quoted (options.output));
    }
}

//==============================================================================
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

    bool haveInput = false, haveSignal = false, haveOutput = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (arg == "--help" || arg == "-h")
        {
            o.showHelp = true;
            return result;
        }

        static const juce::StringArray takesValue { "--plugin", "--state", "--set", "--in", "--signal",
                                                   "--seconds", "--rate", "--block", "--tail", "--out" };

        if (arg == "--float")
        {
            o.floatOutput = true;
            continue;
        }

        juce::String value;
        if (const auto problem = tools::takeOptionValue (args, i, takesValue, value); problem.isNotEmpty())
            return error (problem);

        if (tools::takeBundleOption (arg, value, o.plugin, o.stateFile))
            continue;

        double number = 0.0;

        if (arg == "--set")
        {
            tools::ParameterSetting setting;
            if (const auto problem = tools::parseSetting (value, setting); problem.isNotEmpty())
                return error (problem);

            o.settings.push_back (setting);
        }
        else if (arg == "--in")
        {
            o.input = tools::fileArgument (value);
            haveInput = true;
        }
        else if (arg == "--signal")
        {
            const auto kind = value.upToFirstOccurrenceOf (":", false, false);
            haveSignal = true;

            if (kind == "sine")
            {
                o.signal = Signal::sine;

                if (value.containsChar (':'))
                    if (! parseNumber (value.fromFirstOccurrenceOf (":", false, false), o.sineHz) || o.sineHz <= 0.0)
                        return error ("--signal sine:HZ needs a positive frequency, got '" + value + "'");
            }
            else if (kind == "noise" && ! value.containsChar (':'))   o.signal = Signal::noise;
            else if (kind == "sweep" && ! value.containsChar (':'))   o.signal = Signal::sweep;
            else if (kind == "silence" && ! value.containsChar (':')) o.signal = Signal::silence;
            else return error ("unknown signal '" + value + "' (sine[:HZ], noise, sweep or silence)");
        }
        else if (arg == "--seconds")
        {
            if (! parseNumber (value, number) || number <= 0.0 || number > maximumSeconds)
                return error ("--seconds needs a length above 0 and at most 3600, got '" + value + "'");

            o.seconds = number;
        }
        else if (arg == "--rate")
        {
            if (! parseNumber (value, number) || number < 8000.0 || number > 768000.0)
                return error ("--rate needs a sample rate from 8000 to 768000 Hz, got '" + value + "'");

            o.sampleRate = number;
        }
        else if (arg == "--block")
        {
            if (! parseNumber (value, number) || number != std::floor (number) || number < 1.0 || number > 65536.0)
                return error ("--block needs a whole number of samples from 1 to 65536, got '" + value + "'");

            o.blockSize = (int) number;
        }
        else if (arg == "--tail")
        {
            if (! parseNumber (value, number) || number < 0.0 || number > maximumTailSeconds)
                return error ("--tail needs seconds from 0 to 30, got '" + value + "'");

            o.tailSeconds = number;
        }
        else if (arg == "--out")
        {
            o.output = tools::fileArgument (value);
            haveOutput = true;
        }
    }

    if (haveInput == haveSignal)
        return error (haveInput ? "give either --in or --signal, not both" : "nothing to render: give --in FILE.wav or --signal");

    if (! haveOutput)
        return error ("no output file: give --out FILE.wav");

    if (haveInput && o.input == o.output)
        return error ("the output would overwrite the input file");

    return result;
}

juce::String usageText()
{
    return "Usage: zmox-render [--plugin BUNDLE] [--state FILE] [--set id=value ...]\n"
           "                   (--in FILE.wav | --signal sine[:HZ]|noise|sweep|silence)\n"
           "                   [--seconds S] [--rate HZ] [--block N] [--tail S] [--float]\n"
           "                   --out FILE.wav\n"
           "\n"
           "Renders audio offline through a VST3 plug-in and writes the result as a WAV file.\n"
           "\n"
           "  --plugin BUNDLE   VST3 bundle to host (default: the zMox Deza.vst3 built with this tool)\n"
           "  --state FILE      restore this saved host state (raw bytes) before rendering\n"
           "  --set id=value    set a parameter by id to a value in its own units, e.g. inputTrim=3.5;\n"
           "                    choices and switches take their text, e.g. preampMode=Warm; repeatable\n"
           "  --in FILE.wav     input audio, mono or stereo\n"
           "  --signal KIND     generated input at -6 dBFS: sine (1000 Hz or sine:HZ), noise, sweep\n"
           "                    (20 Hz to 20 kHz) or silence\n"
           "  --seconds S       length of a generated signal (default 5), or of the input to use\n"
           "  --rate HZ         processing sample rate (default: the input file's, or 48000);\n"
           "                    an input file at another rate is resampled\n"
           "  --block N         block size in samples (default 512)\n"
           "  --tail S          extra seconds rendered after the input (default: the plug-in's\n"
           "                    reported tail, at least 0.25)\n"
           "  --float           write 32-bit float instead of 24-bit\n"
           "  --out FILE.wav    the result, aligned with the input (the plug-in's latency removed)\n"
           "\n"
           "Prints the plug-in name, its reported latency and the peak and RMS level of every\n"
           "input and output channel. Exit status: 0 done, 1 the job failed, 2 bad command line.\n";
}

//==============================================================================
void LevelMeter::add (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    for (int ch = 0; ch < juce::jmin (2, buffer.getNumChannels()); ++ch)
    {
        const float* data = buffer.getReadPointer (ch);

        for (int i = 0; i < numSamples; ++i)
        {
            const double x = std::abs ((double) data[i]);
            peak[ch] = juce::jmax (peak[ch], x);
            sumOfSquares[ch] += x * x;
        }
    }

    frames += numSamples;
}

std::vector<ChannelLevels> LevelMeter::levels() const
{
    std::vector<ChannelLevels> result;

    for (int ch = 0; ch < 2; ++ch)
    {
        const double rms = frames > 0 ? std::sqrt (sumOfSquares[ch] / (double) frames) : 0.0;
        result.push_back ({ toDb (peak[ch]), toDb (rms) });
    }

    return result;
}

int run (const Options& options, Report& report, juce::String& error, const ProgressCallback& progress)
{
    return tools::runReportingFailures ([&] { runJob (options, report, progress); }, error);
}

juce::String formatReport (const Report& report)
{
    juce::String text;
    text << "plug-in:  " << report.pluginName << "\n"
         << "latency:  " << report.latencySamples << " samples\n"
         << "render:   " << juce::String (report.sampleRate, 0) << " Hz, blocks of " << report.blockSize
         << ", " << report.inputFrames << " frames in, " << report.outputFrames << " frames out\n"
         << "                peak dBFS   RMS dBFS\n";

    auto rows = [&text] (const char* label, const std::vector<ChannelLevels>& levels)
    {
        for (size_t ch = 0; ch < levels.size(); ++ch)
        {
            const auto name = juce::String (label) + (ch == 0 ? " L" : ch == 1 ? " R" : " " + juce::String ((int) ch + 1));
            text << name.paddedRight (' ', 14)
                 << juce::String (levels[ch].peakDb, 2).paddedLeft (' ', 11)
                 << juce::String (levels[ch].rmsDb, 2).paddedLeft (' ', 11) << "\n";
        }
    };

    rows ("input", report.input);
    rows ("output", report.output);

    if (report.nonFiniteSamples > 0)
        text << "warning:  " << report.nonFiniteSamples << " non-finite output samples written as 0\n";

    text << "wrote:    " << report.outputFile.getFullPathName() << " (" << report.outputBits
         << (report.outputBits == 32 ? "-bit float" : "-bit") << ")\n";
    return text;
}
}
