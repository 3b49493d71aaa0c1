// zmox-render run as a child process, the way a user or a script runs it: real files in,
// real files out, and the exit status and stderr as the only channel for failures.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include "support/BundleLoader.h"
#include "support/ProbeFx.h"
#include "support/RackTestUtils.h"
#include "support/ToolRun.h"

#include <cmath>
#include <optional>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <string>
#include <vector>

using namespace rack_test;

namespace
{

    // What readWav recovers from a file. The bit depth is kept so that a test can check the format
    // as well as the samples.
    struct Wav
    {
        juce::AudioBuffer<float> audio;
        double rate = 0.0;
        int bits = 0;
    };

    // Writes 32 bits per sample, which JUCE's WAV writer stores as floating point, so the input
    // tones are not rounded to integer steps. A failed ASSERT ends only this helper and marks the
    // test as failed.
    void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
    {
        // A JUCE file output stream opens an existing file at its end, so an old file has to go
        // first or the new data would be appended.
        file.deleteFile();
        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        // The writer owns the stream once it exists. Releasing before the null check would leak
        // the stream when no writer could be made.
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
    }

    std::optional<Wav> readWav (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        // The reader takes over the stream, and the true argument deletes it if the data is not
        // readable as WAV, so release() leaks nothing in either case.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

        if (reader == nullptr)
            return std::nullopt;

        Wav result;
        result.rate = reader->sampleRate;
        result.bits = (int) reader->bitsPerSample;
        result.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&result.audio, 0, (int) reader->lengthInSamples, 0, true, true);
        return result;
    }

    /** Two different tones, so a swapped or duplicated channel shows. */
    juce::AudioBuffer<float> twoTones (double rate, int numSamples)
    {
        juce::AudioBuffer<float> audio (2, numSamples);

        for (int i = 0; i < numSamples; ++i)
        {
            const double t = i / rate;
            // The peaks differ as well as the pitches: 0.25 is about -12.04 dB and 0.20 about
            // -13.98 dB, so level checks also notice swapped channels.
            audio.setSample (0, i, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * 997.0 * t));
            audio.setSample (1, i, 0.20f * (float) std::sin (juce::MathConstants<double>::twoPi * 1499.0 * t + 0.3));
        }

        return audio;
    }

    // Takes the largest absolute sample, so 0.5 gives -6.02 dB. Silence is held at -100 dB instead
    // of minus infinity, which lets it be compared like any other level.
    float peakDb (const juce::AudioBuffer<float>& audio, int channel)
    {
        return juce::Decibels::gainToDecibels (audio.getMagnitude (channel, 0, audio.getNumSamples()), -100.0f);
    }

    /** The "input L" / "output R" rows of the printed report: name, peak, RMS. */
    double reportedPeak (const juce::String& report, const juce::String& row)
    {
        // The added space makes the whole row name match. The first token after the name is the
        // peak: a row "input L  -12.04  -15.05" gives -12.04.
        for (const auto& line : juce::StringArray::fromLines (report))
            if (line.startsWith (row + " "))
                return juce::StringArray::fromTokens (line.fromFirstOccurrenceOf (row, false, false).trim(), true)[0].getDoubleValue();

        // No real peak is near 1000 dB, so a missing row fails the caller's comparison instead of
        // passing as some plausible level.
        return 1000.0;
    }

    /**
        A host state of the rack, as a DAW saves it, whose unit is `serial`, with the real values
        given and every other control at its default: the tool's rack otherwise starts as a unit
        of its own, whose character differs a little.
    */
    void writeRackStateWithUnit (const juce::File& file, std::int64_t serial,
                                 const std::vector<std::pair<const char*, float>>& settings = {})
    {
        ZMoxRackProcessor source;
        ASSERT_TRUE (source.getControl().setSerial (serial));
        for (const auto& [id, value] : settings)
            setParameter (source, id, value);
        juce::MemoryBlock rackBytes, hostBytes;
        source.getStateInformation (rackBytes);

        auto hosted = loadBundle (ZMOX_RACK_BUNDLE);
        ASSERT_NE (hosted, nullptr);
        ASSERT_TRUE (setHostedRackState (*hosted, rackBytes));
        hosted->getStateInformation (hostBytes);
        ASSERT_TRUE (file.replaceWithData (hostBytes.getData(), hostBytes.getSize()));
    }

    /** What the rack makes of the input in this process: unit `serial`, "id=value" settings, 48 kHz, blocks of 512, its latency removed. */
    juce::AudioBuffer<float> renderInProcess (const juce::AudioBuffer<float>& input, std::int64_t serial,
                                              const std::vector<juce::String>& settings)
    {
        ZMoxRackProcessor rack;
        rack.getControl().setSerial (serial);
        for (const auto& setting : settings)
        {
            auto* parameter = rack.getParameterTree().getParameter (setting.upToFirstOccurrenceOf ("=", false, false));
            const auto value = setting.fromFirstOccurrenceOf ("=", false, false);
            EXPECT_NE (parameter, nullptr) << setting;
            if (parameter != nullptr)
                parameter->setValueNotifyingHost (parameter->getValueForText (value));
        }

        constexpr int block = 512;
        rack.prepareToPlay (48000.0, block);
        const int latency = rack.getLatencySamples();
        const int length = input.getNumSamples();

        juce::AudioBuffer<float> work (2, length + latency + block), output (2, length);
        work.clear();
        for (int ch = 0; ch < 2; ++ch)
            work.copyFrom (ch, 0, input, ch, 0, length);

        juce::MidiBuffer midi;
        for (int start = 0; start + block <= work.getNumSamples(); start += block)
        {
            float* pointers[2] = { work.getWritePointer (0) + start, work.getWritePointer (1) + start };
            juce::AudioBuffer<float> view (pointers, 2, block);
            rack.processBlock (view, midi);
        }

        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom (ch, 0, work, ch, latency, length);
        return output;
    }

    /**
        The largest difference between two renders from 0.1 s on: the hosted rack's parameters
        reach it in its first block and glide there from their defaults, where the rack in this
        process starts at them.
    */
    float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        float largest = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 4800; i < juce::jmin (a.getNumSamples(), b.getNumSamples()); ++i)
                largest = juce::jmax (largest, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
        return largest;
    }

    // Every test gets a fresh temporary folder with two parts. Audio and state files go in work,
    // while the captured stdout and stderr go in logs, so tests that count the entries of work see
    // only what they and the tool put there.
    class RenderTool : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            folder = juce::File::createTempFile ("zmox-render-test");
            ASSERT_TRUE (folder.createDirectory());
            logs = folder.getChildFile ("logs");
            work = folder.getChildFile ("work");
            ASSERT_TRUE (logs.createDirectory());
            ASSERT_TRUE (work.createDirectory());
        }

        void TearDown() override { folder.deleteRecursively(); }

        // Each run truncates the same two log files, but the returned ToolRun holds its own text,
        // so an earlier result stays usable after a later run.
        ToolRun run (const std::vector<juce::String>& args) { return runTool (ZMOX_RENDER_TOOL, args, logs); }

        juce::File folder, logs, work;
        const juce::String rack { ZMOX_RACK_BUNDLE };
        const juce::String probe { probefx::bundle().getFullPathName() };
    };
}

//==============================================================================
TEST_F (RenderTool, RendersAWavFileThroughTheRackByDefault)
{
    const auto input = work.getChildFile ("in.wav");
    const auto output = work.getChildFile ("out.wav");
    const auto tones = twoTones (48000.0, 48000);
    writeWav (input, tones, 48000.0);
    const auto unit = work.getChildFile ("unit.state");
    writeRackStateWithUnit (unit, 7);

    const auto result = run ({ "--in", input.getFullPathName(), "--state", unit.getFullPathName(), "--set", "inputTrim=-3.5",
                               "--out", output.getFullPathName() });

    ASSERT_EQ (result.exitCode, 0) << result.err;
    EXPECT_TRUE (result.err.isEmpty()) << result.err;
    EXPECT_TRUE (result.out.contains ("zMox Deza")) << result.out;
    EXPECT_TRUE (result.out.contains ("latency:")) << result.out;

    const auto rendered = readWav (output);
    ASSERT_TRUE (rendered.has_value());
    EXPECT_EQ (rendered->rate, 48000.0);
    EXPECT_EQ (rendered->bits, 24);
    EXPECT_EQ (rendered->audio.getNumChannels(), 2);
    EXPECT_GE (rendered->audio.getNumSamples(), tones.getNumSamples());

    // The report describes the files as they are.
    for (int ch = 0; ch < 2; ++ch)
    {
        const juce::String side = ch == 0 ? "L" : "R";
        EXPECT_NEAR (reportedPeak (result.out, "input " + side), peakDb (tones, ch), 0.01);
        EXPECT_NEAR (reportedPeak (result.out, "output " + side), peakDb (rendered->audio, ch), 0.01);
        EXPECT_GT (rendered->audio.getMagnitude (ch, 0, rendered->audio.getNumSamples()), 0.01f);
    }

    // The trim arrived: the file is what the same unit makes of the tones with it, within
    // 24-bit rounding, and far from what it makes of them without it.
    const auto trimmed = renderInProcess (tones, 7, { "inputTrim=-3.5" });
    EXPECT_LT (largestDifference (rendered->audio, trimmed), 1.0e-5f);
    EXPECT_GT (largestDifference (rendered->audio, renderInProcess (tones, 7, {})), 0.02f);
}

TEST_F (RenderTool, GainAndLatencyOfTheProbeShowExactlyInTheOutputFile)
{
    struct Case { const char* gain; const char* latency; const char* blockSize; };
    // The latencies are chosen against the block size: none, then 100 samples over blocks of 64
    // (one block and 36 samples), then 4097 over blocks of 1000 (four blocks and 97). Compensation
    // that worked only in whole blocks would fail the last two.
    const Case cases[] = {
        { "-6",  "0",    "512" },
        { "-6",  "100",  "64" },
        { "12",  "4097", "1000" },
    };

    const auto input = work.getChildFile ("in.wav");
    const auto tones = twoTones (44100.0, 30000);
    writeWav (input, tones, 44100.0);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("gain ") + c.gain + ", latency " + c.latency + ", block " + c.blockSize);
        const auto output = work.getChildFile ("out.wav");

        const auto result = run ({ "--plugin", probe, "--in", input.getFullPathName(),
                                   "--set", juce::String ("gain=") + c.gain, "--set", juce::String ("latency=") + c.latency,
                                   "--block", c.blockSize, "--float", "--out", output.getFullPathName() });

        ASSERT_EQ (result.exitCode, 0) << result.err;
        EXPECT_TRUE (result.out.contains (juce::String ("latency:  ") + c.latency + " samples")) << result.out;

        const auto rendered = readWav (output);
        ASSERT_TRUE (rendered.has_value());
        EXPECT_EQ (rendered->rate, 44100.0);
        // This has to be an ASSERT, because the loop below reads the rendered buffer up to the
        // length of the input.
        ASSERT_GE (rendered->audio.getNumSamples(), tones.getNumSamples());

        // Latency removed, gain applied, channels in place, sample for sample.
        const float gain = std::pow (10.0f, juce::String (c.gain).getFloatValue() / 20.0f);

        // A gain of -6 dB is a factor of about 0.501 and 12 dB about 3.981, which takes the left
        // peak of 0.25 to about 0.995. ASSERT stops at the first wrong sample; a one-sample shift
        // would otherwise print thousands of failures.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < tones.getNumSamples(); ++i)
                ASSERT_NEAR (rendered->audio.getSample (ch, i), tones.getSample (ch, i) * gain, 1.0e-5f) << "channel " << ch << " sample " << i;
    }
}

TEST_F (RenderTool, EverySetValueIsHeardInTheRenderedFile)
{
    // The file is what the same unit makes of the input with all the settings given, and far
    // from what it makes of it without any one of them; a trim is heard as exactly its level.
    // The valve only colours once driven: at drive 0 it sounds as Clean.
    struct Case { const char* what; std::vector<juce::String> settings; std::optional<float> levelChangeDb; };
    const Case cases[] = {
        { "output trim", { "outputTrim=-6" }, -6.0f },
        { "every colouring stage at the heaviest tier",
          { "quality=Master", "preampMode=Valve", "preampDrive=50", "busSatBypass=0", "consoleMode=Tape" }, std::nullopt },
    };

    const auto input = work.getChildFile ("in.wav");
    const auto tones = twoTones (48000.0, 24000);
    writeWav (input, tones, 48000.0);
    const auto unit = work.getChildFile ("unit.state");
    writeRackStateWithUnit (unit, 7);
    const auto atDefaults = renderInProcess (tones, 7, {});

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto output = work.getChildFile ("out.wav");
        std::vector<juce::String> args { "--in", input.getFullPathName(), "--state", unit.getFullPathName(),
                                         "--tail", "0", "--float", "--out", output.getFullPathName() };
        for (const auto& setting : c.settings)
        {
            args.push_back ("--set");
            args.push_back (setting);
        }

        const auto result = run (args);
        ASSERT_EQ (result.exitCode, 0) << result.err;
        const auto rendered = readWav (output);
        ASSERT_TRUE (rendered.has_value());
        ASSERT_EQ (rendered->audio.getNumSamples(), tones.getNumSamples());

        EXPECT_LT (largestDifference (rendered->audio, renderInProcess (tones, 7, c.settings)), 1.0e-5f);

        for (size_t left = 0; left < c.settings.size(); ++left)
        {
            auto others = c.settings;
            others.erase (others.begin() + (std::ptrdiff_t) left);
            EXPECT_GT (largestDifference (rendered->audio, renderInProcess (tones, 7, others)), 1.0e-3f)
                << "without " << c.settings[left];
        }

        if (c.levelChangeDb.has_value())
        {
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_NEAR (juce::Decibels::gainToDecibels (rendered->audio.getRMSLevel (ch, 4800, 19200)
                                                             / atDefaults.getRMSLevel (ch, 4800, 19200)),
                             *c.levelChangeDb, 0.01f) << "channel " << ch;
        }
    }
}

TEST_F (RenderTool, InputFileIsResampledToTheChosenRate)
{
    const auto input = work.getChildFile ("in.wav");
    const auto tones = twoTones (48000.0, 48000);
    writeWav (input, tones, 48000.0);

    // Counts one crossing per cycle, whatever the sample rate, so a one-second file of 997 Hz
    // gives about 997 before and after resampling. A sample of exactly zero counts as risen, so a
    // crossing that lands on zero is counted once.
    auto risingZeroCrossings = [] (const juce::AudioBuffer<float>& audio, int channel, int numSamples)
    {
        int count = 0;

        for (int i = 1; i < numSamples; ++i)
            if (audio.getSample (channel, i - 1) < 0.0f && audio.getSample (channel, i) >= 0.0f)
                ++count;

        return count;
    };

    // One rate is a plain doubling of 48000, the other the uneven ratio 147/160, so both
    // directions and a fractional step are covered.
    for (const char* rate : { "96000", "44100" })
    {
        SCOPED_TRACE (rate);
        const auto output = work.getChildFile ("out.wav");
        const auto result = run ({ "--plugin", probe, "--in", input.getFullPathName(), "--rate", rate,
                                   "--tail", "0", "--float", "--out", output.getFullPathName() });
        ASSERT_EQ (result.exitCode, 0) << result.err;

        const auto rendered = readWav (output);
        ASSERT_TRUE (rendered.has_value());
        const double newRate = juce::String (rate).getDoubleValue();
        EXPECT_EQ (rendered->rate, newRate);
        EXPECT_NEAR (rendered->audio.getNumSamples(), newRate, 1.0);   // still one second

        // Same pitch and level: one second of 997 Hz and 1499 Hz, at their original peaks.
        const int n = rendered->audio.getNumSamples();
        // One crossing of slack covers a cycle cut off at either end of the file.
        EXPECT_NEAR (risingZeroCrossings (rendered->audio, 0, n), risingZeroCrossings (tones, 0, tones.getNumSamples()), 1);
        EXPECT_NEAR (risingZeroCrossings (rendered->audio, 1, n), risingZeroCrossings (tones, 1, tones.getNumSamples()), 1);

        // The new sample positions do not hit the crests of the tones at the same points, so the
        // peaks are compared within 0.1 dB and not exactly.
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (peakDb (rendered->audio, ch), peakDb (tones, ch), 0.1);
    }
}

TEST_F (RenderTool, GeneratedSignalsHaveTheChosenRateLengthAndLevel)
{
    struct Case { const char* signal; double peakLow, peakHigh; };
    // A peak of 0.5 is -6.02 dB, which the sine and the sweep must reach almost exactly. Noise
    // need not touch its limit in half a second, so its lower bound is looser. Silence has to sit
    // on the -100 dB floor of peakDb.
    const Case cases[] = {
        { "sine:440", -6.03, -6.01 },
        { "sweep",    -6.03, -6.01 },
        { "noise",    -6.5,  -6.02 },
        { "silence",  -100.0, -100.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.signal);
        const auto output = work.getChildFile ("signal.wav");
        const auto result = run ({ "--plugin", probe, "--signal", c.signal, "--seconds", "0.5", "--rate", "44100",
                                   "--block", "128", "--tail", "0", "--out", output.getFullPathName() });

        ASSERT_EQ (result.exitCode, 0) << result.err;
        const auto rendered = readWav (output);
        ASSERT_TRUE (rendered.has_value());
        EXPECT_EQ (rendered->rate, 44100.0);
        // Half a second at 44100 Hz is 22050 samples, or 172 blocks of 128 and 34 samples more.
        // The exact count shows that the last, partial block is not rounded up.
        EXPECT_EQ (rendered->audio.getNumSamples(), 22050);

        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_GE (peakDb (rendered->audio, ch), c.peakLow - 0.001);
            EXPECT_LE (peakDb (rendered->audio, ch), c.peakHigh + 0.001);
        }
    }
}

TEST_F (RenderTool, StateFileIsRestoredBeforeParametersAreSet)
{
    // A state saved by a host: the probe at -12 dB.
    const auto stateFile = work.getChildFile ("probe.state");
    {
        // The state is taken from an instance in this process and written as the bare bytes of
        // getStateInformation, with no wrapper around them. The scope ends the instance before the
        // tool starts.
        auto instance = probefx::create();
        ASSERT_NE (instance, nullptr);
        ASSERT_TRUE (probefx::setParameter (*instance, "gain", -12.0f));
        juce::MemoryBlock state;
        instance->getStateInformation (state);
        ASSERT_TRUE (stateFile.replaceWithData (state.getData(), state.getSize()));
    }

    struct Case { std::vector<juce::String> extra; float expectedDb; };
    // The second case proves the order. If --set were applied first, the state would put the gain
    // back to -12 dB and both runs would measure the same.
    const Case cases[] = {
        { {}, -12.0f },
        { { "--set", "gain=-6" }, -6.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expectedDb);
        const auto output = work.getChildFile ("out.wav");
        std::vector<juce::String> args { "--plugin", probe, "--state", stateFile.getFullPathName(), "--signal", "sine",
                                         "--seconds", "0.25", "--tail", "0", "--float", "--out", output.getFullPathName() };
        args.insert (args.end(), c.extra.begin(), c.extra.end());

        const auto result = run (args);
        ASSERT_EQ (result.exitCode, 0) << result.err;

        const auto rendered = readWav (output);
        ASSERT_TRUE (rendered.has_value());
        // The generated sine peaks at 0.5, or -6.0206 dB, so the expected peaks are -18.02 dB with
        // the state alone and -12.02 dB with the later --set.
        EXPECT_NEAR (peakDb (rendered->audio, 0), -6.0206f + c.expectedDb, 0.01f);
    }
}

TEST_F (RenderTool, BadInputFailsWithOneErrorLineAndNoOutputFile)
{
    const auto goodInput = work.getChildFile ("in.wav");
    writeWav (goodInput, twoTones (48000.0, 4800), 48000.0);

    const auto garbageWav = work.getChildFile ("garbage.wav");
    ASSERT_TRUE (garbageWav.replaceWithText ("RIFF this is not audio at all, just text pretending"));

    // A bundle with the right shape whose shared object is not a library.
    const auto brokenBundle = work.getChildFile ("x.vst3");
    const auto brokenSo = brokenBundle.getChildFile ("Contents/x86_64-linux/x.so");
    ASSERT_TRUE (brokenSo.getParentDirectory().createDirectory());
    ASSERT_TRUE (brokenSo.replaceWithText ("\x7f" "ELF but nothing else"));

    const auto in = goodInput.getFullPathName();

    // Each error names what was wrong, so that a user can tell which argument to fix.
    struct Case { const char* what; std::vector<juce::String> args; int exitCode; const char* says; };
    const std::vector<Case> cases = {
        { "missing input file",       { "--plugin", probe, "--in", work.getChildFile ("nope.wav").getFullPathName() }, 1, "input file not found: \"" },
        { "unreadable WAV",           { "--plugin", probe, "--in", garbageWav.getFullPathName() }, 1, "not a readable WAV file: \"" },
        { "unknown parameter id",     { "--plugin", probe, "--in", in, "--set", "loudness=3" }, 1, "unknown parameter id 'loudness' in ProbeFx" },
        { "value above the range",    { "--plugin", probe, "--in", in, "--set", "gain=24.5" }, 1, "'gain': 24.5 is out of range [-60, 24]" },
        { "value below the range",    { "--plugin", probe, "--in", in, "--set", "latency=-1" }, 1, "'latency': -1 is out of range [0, 20000]" },
        { "not a number",             { "--plugin", probe, "--in", in, "--set", "gain=loud" }, 1, "'gain': 'loud' is not a number" },
        { "not one of the choices",   { "--plugin", probe, "--in", in, "--set", "badKind=Purple" }, 1, "'badKind': 'Purple' is not one of: NaN, Inf, Huge" },
        { "rack value out of range",  { "--plugin", rack, "--in", in, "--set", "inputTrim=30" }, 1, "'inputTrim': 30 is out of range [-18, 18]" },
        { "unknown rack id",          { "--plugin", rack, "--in", in, "--set", "loudness=3" }, 1, "unknown parameter id 'loudness' in zMox Deza" },
        { "bundle that does not load", { "--plugin", brokenBundle.getFullPathName(), "--in", in }, 1, "could not load a VST3 plug-in from \"" },
        { "bundle that does not exist", { "--plugin", work.getChildFile ("none.vst3").getFullPathName(), "--in", in }, 1, "plug-in bundle not found: \"" },
        { "missing state file",       { "--plugin", probe, "--in", in, "--state", work.getChildFile ("none.state").getFullPathName() }, 1, "state file not found: \"" },
        { "plug-in throws mid-render", { "--plugin", probe, "--in", in, "--set", "throwFromBlock=3" }, 1, "ProbeFx threw while processing" },
        { "unknown option",           { "--in", in, "--loud" }, 2, "unknown option --loud" },
        { "no input",                 {}, 2, "nothing to render" },
        { "both input and signal",    { "--in", in, "--signal", "noise" }, 2, "either --in or --signal, not both" },
        { "bad block size",           { "--in", in, "--block", "0" }, 2, "--block needs a whole number of samples from 1 to 65536, got '0'" },
        { "bad signal",               { "--signal", "square" }, 2, "unknown signal 'square'" },
        { "serial 0",                 { "--in", in, "--serial", "0" }, 2, "--serial needs a unit serial: a decimal number other than 0 from -9223372036854775808 to 9223372036854775807, or 0x and up to 16 hexadecimal digits, got '0'" },
        { "serial not a number",      { "--in", in, "--serial", "12ab" }, 2, "--serial needs a unit serial" },
        { "serial past 64 bits",      { "--in", in, "--serial", "9223372036854775808" }, 2, "got '9223372036854775808'" },
        { "serial below 64 bits",     { "--in", in, "--serial", "-9223372036854775809" }, 2, "got '-9223372036854775809'" },
        { "serial of 17 hex digits",  { "--in", in, "--serial", "0x10000000000000000" }, 2, "got '0x10000000000000000'" },
        { "serial 0 in hexadecimal",  { "--in", in, "--serial", "0x0" }, 2, "got '0x0'" },
        { "bad hexadecimal serial",   { "--in", in, "--serial", "0x12G4" }, 2, "got '0x12G4'" },
        { "serial of a plug-in without one", { "--plugin", probe, "--in", in, "--serial", "5" }, 1, "ProbeFx has no unit serial to set" },
    };

    const auto before = work.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no).size();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto output = work.getChildFile ("out.wav");
        auto args = c.args;
        args.push_back ("--out");
        args.push_back (output.getFullPathName());

        const auto result = run (args);

        EXPECT_EQ (result.exitCode, c.exitCode) << result.err;
        const auto lines = juce::StringArray::fromLines (result.err.trimEnd());
        EXPECT_EQ (lines.size(), 1) << result.err;
        EXPECT_TRUE (lines[0].startsWith ("zmox-render: error: ")) << result.err;
        EXPECT_TRUE (lines[0].contains (c.says)) << result.err;
        EXPECT_FALSE (output.exists());

        // Nothing else left behind either: no temporary file beside the target.
        EXPECT_EQ (work.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no).size(), before);
    }
}

TEST_F (RenderTool, FailedRenderLeavesAnExistingOutputUntouched)
{
    const auto output = work.getChildFile ("out.wav");
    // Plain text stands in for the old render, so a comparison of the whole content shows whether
    // the tool truncated or partly overwrote the file before it failed.
    ASSERT_TRUE (output.replaceWithText ("the previous render"));

    const auto result = run ({ "--plugin", probe, "--signal", "noise", "--seconds", "2", "--set", "throwFromBlock=50",
                               "--out", output.getFullPathName() });

    EXPECT_EQ (result.exitCode, 1) << result.err;
    EXPECT_EQ (output.loadFileAsString(), "the previous render");
}

namespace
{
    /** The rack at its heaviest tier: a render that lasts a few seconds, long enough to be watched and interrupted. */
    /**
        A render through the test plug-in, each of its blocks held for `stallMicroseconds`: it
        lasts at least blocks x stall however fast the machine, so a test can count on it
        running for a while without reading a clock.
    */
    std::vector<juce::String> pacedRender (const juce::File& output, const char* seconds, const char* stallMicroseconds)
    {
        return { "--plugin", probefx::bundle().getFullPathName(), "--signal", "noise", "--seconds", seconds,
                 "--block", "512", "--rate", "48000", "--set", juce::String ("stallMicroseconds=") + stallMicroseconds,
                 "--out", output.getFullPathName() };
    }

    /** Blocks until a file appears in the folder (inotify), or the bound that only turns a hang into a failure passes. */
    bool waitForANewFile (const juce::File& folder, int filesBefore, int timeoutMs = 60000)
    {
        const int watcher = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        if (watcher < 0)
            return false;

        const int watch = inotify_add_watch (watcher, folder.getFullPathName().toRawUTF8(), IN_CREATE | IN_MOVED_TO);
        bool appeared = folder.getNumberOfChildFiles (juce::File::findFiles, "*") > filesBefore;

        if (watch >= 0 && ! appeared)
        {
            pollfd ready { watcher, POLLIN, 0 };
            appeared = poll (&ready, 1, timeoutMs) > 0;
        }

        close (watcher);
        return appeared || folder.getNumberOfChildFiles (juce::File::findFiles, "*") > filesBefore;
    }
}

TEST_F (RenderTool, ProgressLineOnlyOnATerminalAndOnlyForLongRenders)
{
    const auto output = work.getChildFile ("out.wav");

    // The long renders are paced by the test plug-in: 94 blocks of 2 ms each per second of
    // audio, so ten seconds of it last at least 1.9 s on any machine. The short one is 47 blocks
    // of a plug-in that does next to nothing.
    struct Case { const char* what; bool terminal; const char* seconds; const char* stall; bool progressExpected; };
    const Case cases[] = {
        { "long render on a terminal",      true,  "10",  "2000", true },
        { "long render, stderr to a file",  false, "10",  "2000", false },
        { "short render on a terminal",     true,  "0.5", "0",    false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto args = pacedRender (output, c.seconds, c.stall);
        const auto result = c.terminal ? runToolInTerminal (ZMOX_RENDER_TOOL, args) : run (args);

        ASSERT_EQ (result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE (result.err.isEmpty()) << result.err;

        if (c.progressExpected)
        {
            // Redrawn in place, with the percentage, the speed and the time left; wiped before the report.
            EXPECT_TRUE (result.out.contains ("% ")) << result.out;
            EXPECT_TRUE (result.out.contains ("x realtime")) << result.out;
            EXPECT_TRUE (result.out.contains (" left")) << result.out;
            EXPECT_TRUE (result.out.contains ("\r\033[K")) << result.out;
            EXPECT_TRUE (result.out.fromLastOccurrenceOf ("\033[K", false, false).trimStart().startsWith ("plug-in:")) << result.out;
        }
        else
        {
            EXPECT_FALSE (result.out.contains ("realtime")) << result.out;
            EXPECT_FALSE (result.out.contains ("\033[K")) << result.out;
        }
    }
}

TEST_F (RenderTool, CtrlCStopsCleanlyAndLeavesTheOutputAsItWas)
{
    const auto output = work.getChildFile ("out.wav");

    for (const bool existing : { true, false })
    {
        SCOPED_TRACE (existing ? "over an existing file" : "no file yet");
        output.deleteFile();

        if (existing)
        {
            ASSERT_TRUE (output.replaceWithText ("the previous render"));
        }

        const auto filesBefore = work.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*");

        // Sixty paced seconds of audio last at least eleven: the render is still going when
        // the interrupt comes, as soon as its temporary file beside the output appears.
        const auto process = startTool (ZMOX_RENDER_TOOL, pacedRender (output, "60", "2000"), logs);
        ASSERT_NE (process.pid, 0);
        ASSERT_TRUE (waitForANewFile (work, (int) existing));
        kill (process.pid, SIGINT);
        const auto result = finishTool (process);

        EXPECT_EQ (result.exitCode, 130) << result.err;
        const auto lines = juce::StringArray::fromLines (result.err.trimEnd());
        EXPECT_EQ (lines.size(), 1) << result.err;
        EXPECT_TRUE (lines[0].startsWith ("zmox-render: interrupted")) << result.err;
        EXPECT_TRUE (result.out.isEmpty()) << result.out;

        EXPECT_EQ (output.existsAsFile(), existing);

        if (existing)
        {
            EXPECT_EQ (output.loadFileAsString(), "the previous render");
        }

        // No temporary file left, hidden or not.
        EXPECT_EQ (work.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), filesBefore);
    }
}

TEST_F (RenderTool, HelpPrintsUsageAndSucceeds)
{
    const auto result = run ({ "--help" });
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_TRUE (result.out.startsWith ("Usage: zmox-render")) << result.out;
    EXPECT_TRUE (result.out.contains ("[--serial N]")) << result.out;
    EXPECT_TRUE (result.out.contains ("  --serial N ")) << result.out;
    EXPECT_TRUE (result.err.isEmpty());
}

namespace
{
    /** The serial the report names ("unit:     serial N"); empty when it names none. */
    juce::String reportedSerial (const juce::String& report)
    {
        for (const auto& line : juce::StringArray::fromLines (report))
            if (line.startsWith ("unit:"))
                return line.fromFirstOccurrenceOf ("serial", false, false).trim();
        return {};
    }

    juce::MemoryBlock bytesOf (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    }
}

TEST_F (RenderTool, ASerialRendersTheSameFileOnEveryRunAndAnotherSerialAnother)
{
    // The colouring stages at the heaviest tier, where a unit's tolerances show most, over its
    // own noise floor.
    auto render = [this] (const std::vector<juce::String>& unit, const juce::String& name)
    {
        const auto output = work.getChildFile (name + ".wav");
        std::vector<juce::String> args { "--signal", "noise", "--seconds", "0.5", "--set", "quality=Master",
                                         "--set", "preampMode=Valve", "--set", "preampDrive=50", "--set", "busSatBypass=0",
                                         "--set", "consoleMode=Tape", "--out", output.getFullPathName() };
        args.insert (args.begin(), unit.begin(), unit.end());
        const auto result = run (args);
        EXPECT_EQ (result.exitCode, 0) << result.err;
        return std::make_pair (reportedSerial (result.out), bytesOf (output));
    };

    const auto first = render ({ "--serial", "123456789" }, "first");
    ASSERT_GT (first.second.getSize(), 1000u);
    EXPECT_EQ (first.first, "123456789");

    // The same unit, by its decimal serial again or by the panel's hexadecimal form of it: the
    // same file, byte for byte. The next serial is another unit.
    EXPECT_EQ (render ({ "--serial", "123456789" }, "again").second, first.second);
    EXPECT_EQ (render ({ "--serial", "0x75BCD15" }, "hex").second, first.second);
    EXPECT_NE (render ({ "--serial", "123456790" }, "next").second, first.second);

    // The ends of the range, as the report names them.
    struct Case { const char* given; const char* reported; };
    const Case ends[] = {
        { "-9223372036854775808", "-9223372036854775808" },
        { "9223372036854775807",  "9223372036854775807" },
        { "0xFFFFFFFFFFFFFFFF",   "-1" },
        { "0x8000000000000000",   "-9223372036854775808" },
    };
    for (const auto& c : ends)
        EXPECT_EQ (render ({ "--serial", c.given }, "end").first, c.reported) << c.given;

    // Without --serial each run is a unit of its own, as before; the one the report names
    // renders the same file again.
    const auto own = render ({}, "own");
    const auto another = render ({}, "another");
    ASSERT_TRUE (own.first.isNotEmpty());
    EXPECT_NE (own.first, another.first);
    EXPECT_NE (own.second, another.second);
    EXPECT_EQ (render ({ "--serial", own.first }, "repeated").second, own.second);
}

TEST_F (RenderTool, SerialReplacesTheStatesUnitAndKeepsTheRestOfTheState)
{
    const auto input = work.getChildFile ("in.wav");
    const auto tones = twoTones (48000.0, 24000);
    writeWav (input, tones, 48000.0);

    // A project of unit 7 with the preamp driven and the output trimmed.
    const auto project = work.getChildFile ("project.state");
    writeRackStateWithUnit (project, 7, { { "preampMode", 3.0f }, { "preampDrive", 50.0f }, { "outputTrim", -6.0f } });
    const std::vector<juce::String> projectSettings { "preampMode=Valve", "preampDrive=50", "outputTrim=-6" };

    // --serial comes after the state whichever comes first on the command line.
    const std::vector<juce::String> orders[] = {
        { "--state", project.getFullPathName(), "--serial", "9" },
        { "--serial", "9", "--state", project.getFullPathName() },
    };

    std::vector<juce::MemoryBlock> files;
    for (const auto& order : orders)
    {
        SCOPED_TRACE (order[0]);
        const auto output = work.getChildFile ("out.wav");
        auto args = order;
        args.insert (args.end(), { "--in", input.getFullPathName(), "--tail", "0", "--float", "--out", output.getFullPathName() });

        const auto result = run (args);
        ASSERT_EQ (result.exitCode, 0) << result.err;
        EXPECT_EQ (reportedSerial (result.out), "9");

        const auto rendered = readWav (output);
        ASSERT_TRUE (rendered.has_value());
        EXPECT_LT (largestDifference (rendered->audio, renderInProcess (tones, 9, projectSettings)), 1.0e-5f);
        EXPECT_GT (largestDifference (rendered->audio, renderInProcess (tones, 7, projectSettings)), 1.0e-3f) << "the state's own unit";
        files.push_back (bytesOf (output));
    }

    EXPECT_EQ (files[0], files[1]);
}
