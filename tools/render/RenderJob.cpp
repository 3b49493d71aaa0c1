/*
 * Renders a source through a hosted plug-in into a WAV file and sums up the result. The work
 * happens in one pass: check the paths, open the source, load and set up the plug-in, then process
 * block by block while dropping the plug-in's latency from the front. Errors travel as exceptions
 * from wherever they occur to run(), which hands back an exit code and a message. Two level meters
 * watch the audio going in and the audio written, and their figures end up in the Report that
 * formatReport turns into text.
 */
#include "RenderJob.h"
#include "RenderSources.h"
#include "../common/CommandLine.h"

#include "dsp/UnitSerial.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace zmox::render
{
namespace
{
    constexpr double minimumTailSeconds = 0.25;

    // Thrown inside the job (here and by the shared hosting helpers); turned into the one
    // error line and the exit code at the edge.
    using Failure = tools::HostingFailure;
    using tools::fail;
    using tools::quoted;
    using tools::loadPlugin;
    using tools::useStereoLayout;
    using tools::restoreState;
    using tools::applySettings;

    // The shared helpers throw with their own failure code, which is passed on as this tool's exit
    // code, so the two values have to agree.
    static_assert (tools::runtimeFailure == exitRuntime);

    // Converts a linear level to decibels with a floor of -100, which also stands in for 0, where
    // the logarithm has no finite value. 0.5 gives about -6.02; 0.000001 would be -120 and becomes
    // -100.
    double toDb (double linear)
    {
        return linear > 0.0 ? juce::jmax (-100.0, 20.0 * std::log10 (linear)) : -100.0;
    }

    // Opens a two-channel writer, 24-bit or 32-bit float, or throws. The stream stays with its
    // unique_ptr until a writer exists, so a refused format still closes it.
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

    // Replaces NaN and infinite samples by 0 and returns how many there were, counted per channel:
    // a frame that is bad on both sides counts as 2.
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

    // Does the whole job or throws. The report is filled near the end, before the final move, so a
    // filled report alone does not prove success; the exit code does.
    void runJob (const Options& options, Report& report, const ProgressCallback& progress)
    {
        // Everything the command line can get wrong is checked before the plug-in is loaded.
        if (options.output.isDirectory())
            fail (exitRuntime, "output is a folder: " + quoted (options.output));

        if (! options.output.getParentDirectory().isDirectory())
            fail (exitRuntime, "output folder does not exist: " + quoted (options.output.getParentDirectory()));

        double rate = options.sampleRate;
        // From here on the processing rate is rate, not options.sampleRate; the plug-in, the tail
        // length and the writer must all use the same one.
        auto source = openSource (options, rate);

        if (options.stateFile != juce::File() && ! options.stateFile.existsAsFile())
            fail (exitRuntime, "state file not found: " + quoted (options.stateFile));

        const int block = options.blockSize;
        auto instance = loadPlugin (options.plugin, rate, block);

        instance->setNonRealtime (true);
        useStereoLayout (*instance);
        instance->prepareToPlay (rate, block);

        // The order decides who wins: the saved state first, then the requested serial over the
        // state's unit, then single settings over both. The serial is read back last, so the
        // report names the unit that was really rendered.
        if (options.stateFile != juce::File())
            restoreState (*instance, options.stateFile);

        if (options.serial != 0)
            tools::adoptRackSerial (*instance, options.serial);

        applySettings (*instance, options.settings);
        const auto serial = tools::readRackSerial (*instance);

        // A state or parameter change may move the plug-in's latency asynchronously; let
        // it settle, then start from a fresh prepare, which reports the latency directly.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        instance->releaseResources();
        instance->prepareToPlay (rate, block);

        // Read after the second prepare, since both the total length and the trimming below depend
        // on it. A negative report counts as 0.
        const int latency = juce::jmax (0, instance->getLatencySamples());
        const double reportedTail = instance->getTailLengthSeconds();
        // A negative option means that no tail was given. The plug-in's own figure is then held
        // between the minimum and maximum, and an infinite tail counts as 0 and so becomes 0.25 s.
        // An explicit 0 is kept and renders no tail.
        const double tailSeconds = options.tailSeconds >= 0.0
                                       ? options.tailSeconds
                                       : juce::jlimit (minimumTailSeconds, maximumTailSeconds, std::isfinite (reportedTail) ? reportedTail : 0.0);

        const juce::int64 inputLength = source->length;
        const juce::int64 outputLength = inputLength + (juce::int64) std::llround (tailSeconds * rate);
        // Enough extra input is processed to push the delayed end out of the plug-in. 240000 input
        // frames at 48000 Hz with a 0.25 s tail give 252000 output frames; a latency of 100 makes
        // 252100 to process.
        const juce::int64 totalToProcess = outputLength + latency;

        // Written beside the target and renamed over it only when complete, so a failed
        // render never leaves a truncated file where the user expects a good one.
        juce::TemporaryFile temporary (options.output, juce::TemporaryFile::useHiddenFile);
        // temporary is declared before the writer, so when an exception unwinds, the writer closes
        // the file first and the temporary file is deleted after that.
        auto writer = openWriter (temporary.getFile(), rate, options.floatOutput);

        // At least two channels, because the source is read into and the output taken from
        // channels 0 and 1 whatever the plug-in's layout; more if its inputs or outputs need them.
        const int numChannels = juce::jmax (2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
        juce::AudioBuffer<float> work (numChannels, block);
        juce::MidiBuffer midi;
        LevelMeter inputMeter, outputMeter;
        juce::int64 nonFinite = 0;

        // Reports progress and throws if the callback asks to stop, so stopping takes the same
        // clean-up path as an error. Without a callback the render runs to its end.
        auto carryOn = [&] (juce::int64 done)
        {
            if (progress && ! progress ({ done, totalToProcess, rate }))
                fail (exitInterrupted, options.output.existsAsFile() ? "interrupted; " + quoted (options.output) + " left as it was"
                                                                     : "interrupted; nothing written");
        };

        carryOn (0);

        for (juce::int64 position = 0; position < totalToProcess; position += block)
        {
            const int n = (int) juce::jmin ((juce::int64) block, totalToProcess - position);
            // A view onto work's memory, not a copy, shortened for the last block. Clearing it
            // removes the previous output, which processBlock left in place, and supplies the
            // silence for extra channels, the tail and the latency.
            juce::AudioBuffer<float> view (work.getArrayOfWritePointers(), numChannels, n);
            view.clear();

            if (position < inputLength)
            {
                // The last input block may be partly filled: with 240000 frames and blocks of 512,
                // the one at 239616 gets 384 and the rest stays silent. Only these real input
                // frames enter the input meter.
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
            // With a latency of 700 and blocks of 512, the first block has outStart -700, so skip
            // is 512 and nothing is written. The second has outStart -188, so skip is 188 and 324
            // frames are written. Over the run the counts add up to outputLength.
            const int skip = (int) juce::jlimit ((juce::int64) 0, (juce::int64) n, -outStart);
            const int count = (int) juce::jmin ((juce::int64) (n - skip), outputLength - (outStart + skip));

            if (count > 0)
            {
                float* channels[] = { view.getWritePointer (0, skip), view.getWritePointer (1, skip) };
                juce::AudioBuffer<float> chunk (channels, 2, count);
                // Must come before metering and writing: a single NaN would otherwise spoil the
                // RMS sum for the rest of the render.
                nonFinite += countAndClearNonFinite (chunk, count);
                outputMeter.add (chunk, count);

                if (! writer->writeFromAudioSampleBuffer (chunk, 0, count))
                    fail (exitRuntime, "writing " + quoted (options.output) + " failed");
            }

            carryOn (position + n);
        }

        instance->releaseResources();

        if (! writer->flush())
            fail (exitRuntime, "writing " + quoted (options.output) + " failed");

        // Destroying the writer closes the file, which has to happen before it is moved over the
        // target.
        writer.reset();

        report.pluginName = instance->getName();
        report.serial = serial;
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
void LevelMeter::add (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    // Channels past the second are ignored, and a mono buffer leaves the second channel's figures
    // unchanged.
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

    // Counted once per call, not per channel, because each channel's sum of squares is divided by
    // it separately.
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
    text << "plug-in:  " << report.pluginName << "\n";

    if (report.serial != 0)
        text << "unit:     serial " << juce::String (zmox::serialText (report.serial)) << "\n";

    text << "latency:  " << report.latencySamples << " samples\n"
         << "render:   " << juce::String (report.sampleRate, 0) << " Hz, blocks of " << report.blockSize
         << ", " << report.inputFrames << " frames in, " << report.outputFrames << " frames out\n"
         << "                peak dBFS   RMS dBFS\n";

    // The widths 14, 11 and 11 line up with the heading above, whose two titles end at columns 25
    // and 36; change them together.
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
