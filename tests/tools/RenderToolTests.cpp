// zmox-render run as a child process, the way a user or a script runs it: real files in,
// real files out, and the exit status and stderr as the only channel for failures.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include "support/ProbeFx.h"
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

    struct Wav
    {
        juce::AudioBuffer<float> audio;
        double rate = 0.0;
        int bits = 0;
    };

    void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
    {
        file.deleteFile();
        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
    }

    std::optional<Wav> readWav (const juce::File& file)
    {
        juce::WavAudioFormat wav;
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
            audio.setSample (0, i, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * 997.0 * t));
            audio.setSample (1, i, 0.20f * (float) std::sin (juce::MathConstants<double>::twoPi * 1499.0 * t + 0.3));
        }

        return audio;
    }

    float peakDb (const juce::AudioBuffer<float>& audio, int channel)
    {
        return juce::Decibels::gainToDecibels (audio.getMagnitude (channel, 0, audio.getNumSamples()), -100.0f);
    }

    /** The "input L" / "output R" rows of the printed report: name, peak, RMS. */
    double reportedPeak (const juce::String& report, const juce::String& row)
    {
        for (const auto& line : juce::StringArray::fromLines (report))
            if (line.startsWith (row + " "))
                return juce::StringArray::fromTokens (line.fromFirstOccurrenceOf (row, false, false).trim(), true)[0].getDoubleValue();

        return 1000.0;
    }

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

    const auto result = run ({ "--in", input.getFullPathName(), "--set", "inputTrim=-3.5", "--out", output.getFullPathName() });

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
}

TEST_F (RenderTool, GainAndLatencyOfTheProbeShowExactlyInTheOutputFile)
{
    struct Case { const char* gain; const char* latency; const char* blockSize; };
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
        ASSERT_GE (rendered->audio.getNumSamples(), tones.getNumSamples());

        // Latency removed, gain applied, channels in place, sample for sample.
        const float gain = std::pow (10.0f, juce::String (c.gain).getFloatValue() / 20.0f);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < tones.getNumSamples(); ++i)
                ASSERT_NEAR (rendered->audio.getSample (ch, i), tones.getSample (ch, i) * gain, 1.0e-5f) << "channel " << ch << " sample " << i;
    }
}

TEST_F (RenderTool, InputFileIsResampledToTheChosenRate)
{
    const auto input = work.getChildFile ("in.wav");
    const auto tones = twoTones (48000.0, 48000);
    writeWav (input, tones, 48000.0);

    auto risingZeroCrossings = [] (const juce::AudioBuffer<float>& audio, int channel, int numSamples)
    {
        int count = 0;

        for (int i = 1; i < numSamples; ++i)
            if (audio.getSample (channel, i - 1) < 0.0f && audio.getSample (channel, i) >= 0.0f)
                ++count;

        return count;
    };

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
        EXPECT_NEAR (risingZeroCrossings (rendered->audio, 0, n), risingZeroCrossings (tones, 0, tones.getNumSamples()), 1);
        EXPECT_NEAR (risingZeroCrossings (rendered->audio, 1, n), risingZeroCrossings (tones, 1, tones.getNumSamples()), 1);

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (peakDb (rendered->audio, ch), peakDb (tones, ch), 0.1);
    }
}

TEST_F (RenderTool, GeneratedSignalsHaveTheChosenRateLengthAndLevel)
{
    struct Case { const char* signal; double peakLow, peakHigh; };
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
        auto instance = probefx::create();
        ASSERT_NE (instance, nullptr);
        ASSERT_TRUE (probefx::setParameter (*instance, "gain", -12.0f));
        juce::MemoryBlock state;
        instance->getStateInformation (state);
        ASSERT_TRUE (stateFile.replaceWithData (state.getData(), state.getSize()));
    }

    struct Case { std::vector<juce::String> extra; float expectedDb; };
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

    struct Case { const char* what; std::vector<juce::String> args; int exitCode; };
    const std::vector<Case> cases = {
        { "missing input file",       { "--plugin", probe, "--in", work.getChildFile ("nope.wav").getFullPathName() }, 1 },
        { "unreadable WAV",           { "--plugin", probe, "--in", garbageWav.getFullPathName() }, 1 },
        { "unknown parameter id",     { "--plugin", probe, "--in", in, "--set", "loudness=3" }, 1 },
        { "value above the range",    { "--plugin", probe, "--in", in, "--set", "gain=24.5" }, 1 },
        { "value below the range",    { "--plugin", probe, "--in", in, "--set", "latency=-1" }, 1 },
        { "not a number",             { "--plugin", probe, "--in", in, "--set", "gain=loud" }, 1 },
        { "not one of the choices",   { "--plugin", probe, "--in", in, "--set", "badKind=Purple" }, 1 },
        { "rack value out of range",  { "--plugin", rack, "--in", in, "--set", "inputTrim=30" }, 1 },
        { "bundle that does not load", { "--plugin", brokenBundle.getFullPathName(), "--in", in }, 1 },
        { "bundle that does not exist", { "--plugin", work.getChildFile ("none.vst3").getFullPathName(), "--in", in }, 1 },
        { "missing state file",       { "--plugin", probe, "--in", in, "--state", work.getChildFile ("none.state").getFullPathName() }, 1 },
        { "plug-in throws mid-render", { "--plugin", probe, "--in", in, "--set", "throwFromBlock=3" }, 1 },
        { "unknown option",           { "--in", in, "--loud" }, 2 },
        { "no input",                 {}, 2 },
        { "both input and signal",    { "--in", in, "--signal", "noise" }, 2 },
        { "bad block size",           { "--in", in, "--block", "0" }, 2 },
        { "bad signal",               { "--signal", "square" }, 2 },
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
        EXPECT_FALSE (output.exists());

        // Nothing else left behind either: no temporary file beside the target.
        EXPECT_EQ (work.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no).size(), before);
    }
}

TEST_F (RenderTool, FailedRenderLeavesAnExistingOutputUntouched)
{
    const auto output = work.getChildFile ("out.wav");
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
    EXPECT_TRUE (result.err.isEmpty());
}
