// The rack in a real DAW: Debian's Ardour 7, driven headless by ardour7-lua. One process builds
// a session with the rack on a track, sets a control and saves; a new process opens the
// session, reads the control back and bounces the track through the rack. The VST3 and the
// LV2 build go through the same Lua scripts (tests/fixtures/ardour).

#include "core/RackParameters.h"
#include "support/ToolRun.h"
#include "support/UserFolders.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace rack_test;

namespace
{
    const juce::File ardourLua { "/usr/bin/ardour7-lua" };
    const juce::File ardourLibraries { "/usr/lib/ardour7" };
    const juce::File vst3Scanner = ardourLibraries.getChildFile ("ardour-vst3-scanner");
    const juce::File scripts { ZMOX_ARDOUR_SCRIPTS };

    constexpr double sampleRate = 48000.0;
    constexpr int bounceSeconds = 2;
    // 1 kHz at 48 kHz repeats every 48 samples: the looped file and any whole second of the
    // bounce hold whole cycles, so the RMS does not depend on where a bounce starts.
    constexpr double toneHz = 1000.0;
    constexpr float toneAmplitude = 0.25f;
    constexpr double trimDb = -6.0;

    /** What ardour7-lua printed: Lua's print separates its arguments with tabs. */
    struct Printed
    {
        juce::StringArray lines;

        /** The fields of the first line whose first field is key, key included; empty if none. */
        juce::StringArray fieldsOf (const juce::String& key) const
        {
            for (const auto& line : lines)
                if (line.startsWith (key + "\t"))
                    return juce::StringArray::fromTokens (line, "\t", "");
            return {};
        }

        /** The files a bounce wrote, by channel. */
        std::map<int, juce::File> bounce (const juce::String& take) const
        {
            std::map<int, juce::File> files;
            for (const auto& line : lines)
                if (line.startsWith ("bounced\t" + take + "\t"))
                {
                    const auto fields = juce::StringArray::fromTokens (line, "\t", "");
                    files[fields[2].getIntValue()] = juce::File (fields.strings.getLast());
                }
            return files;
        }

        juce::String text() const { return lines.joinIntoString ("\n"); }
    };

    /** The control the sessions set, as the rack declares it. */
    const zmox::ParameterSpec& outputTrim()
    {
        return *zmox::findParameterSpec ("outputTrim");
    }

    /** The rack's parameter range, as JUCE's VST3 wrapper normalises it for the host. */
    juce::NormalisableRange<float> rangeOf (const zmox::ParameterSpec& parameter)
    {
        return { parameter.low, parameter.high, parameter.step };
    }

    void writeTone (const juce::File& file)
    {
        juce::AudioBuffer<float> tone (2, (int) sampleRate * bounceSeconds);
        for (int i = 0; i < tone.getNumSamples(); ++i)
        {
            const auto v = toneAmplitude * (float) std::sin (juce::MathConstants<double>::twoPi * toneHz * i / sampleRate);
            tone.setSample (0, i, v);
            tone.setSample (1, i, v);
        }

        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples()));
    }

    /**
        The RMS in dB of the bounce's middle second: the first half second holds the rack's
        latency and its smoothers settling.
    */
    double middleSecondRmsDb (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        if (reader == nullptr)
        {
            ADD_FAILURE() << "not a WAV file Ardour bounced: " << file.getFullPathName();
            return -200.0;
        }

        EXPECT_EQ (reader->sampleRate, sampleRate) << file.getFullPathName();
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) sampleRate * bounceSeconds) << file.getFullPathName();

        const int start = (int) sampleRate / 2, length = (int) sampleRate;
        juce::AudioBuffer<float> audio ((int) reader->numChannels, length);
        reader->read (&audio, 0, length, start, true, true);
        return juce::Decibels::gainToDecibels ((double) audio.getRMSLevel (0, 0, length), -200.0);
    }

    struct Format
    {
        juce::String name, pluginId;
        // VST3 controls run 0..1 in Ardour (JUCE's VST3 wrapper hands out normalised values);
        // LV2 properties carry the parameter's own range.
        bool normalised;
    };

    class ArdourRoundTrip : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (ardourLua.existsAsFile() && vst3Scanner.existsAsFile())
                << "Debian's ardour package is not installed: run scripts/deps.sh (the test command does)";

            // Ardour and the rack inside it get a home of their own, emptied with the test, so
            // their caches, settings and reports never mix with the other tests' files.
            home = privateHome().getChildFile ("ardour-round-trip");
            home.deleteRecursively();
            ASSERT_TRUE (home.getChildFile ("logs").createDirectory());
            ASSERT_TRUE (sessions().createDirectory());

            // The WAV source's script reads source.wav beside the session's folder.
            writeTone (sessions().getChildFile ("source.wav"));
            const auto userScripts = home.getChildFile (".config/ardour7/scripts");
            ASSERT_TRUE (userScripts.createDirectory());
            ASSERT_TRUE (scripts.getChildFile ("wav_source.lua").copyFileTo (userScripts.getChildFile ("wav_source.lua")));
        }

        void TearDown() override { home.deleteRecursively(); }

        juce::File sessions() const { return home.getChildFile ("sessions"); }

        ToolRun runInArdourHome (const juce::String& stepName, std::vector<juce::String> command)
        {
            const auto path = home.getFullPathName();
            std::vector<juce::String> args { "HOME=" + path, "XDG_CONFIG_HOME=" + path + "/.config",
                                             "XDG_CACHE_HOME=" + path + "/.cache", "XDG_DATA_HOME=" + path + "/.local/share",
                                             "XDG_DOCUMENTS_DIR=" + path + "/Documents" };
            args.insert (args.end(), command.begin(), command.end());

            const auto logs = home.getChildFile ("logs").getChildFile (stepName);
            logs.createDirectory();
            return runTool ("/usr/bin/env", args, logs);
        }

        ToolRun runLua (const juce::String& script, const std::vector<juce::String>& scriptArgs)
        {
            // "--" keeps a negative value among the script's arguments from reading as an option.
            std::vector<juce::String> command { ardourLua.getFullPathName(), "--", scripts.getChildFile (script).getFullPathName() };
            command.insert (command.end(), scriptArgs.begin(), scriptArgs.end());
            return runInArdourHome (script, command);
        }

        /**
            ardour7-lua only reads Ardour's VST3 index, which Ardour's scanner writes. Ardour
            trusts an index only when it is newer than the module, in whole seconds, and the
            scanner stamps it with the later of the two times: a bundle installed and indexed in
            the same second would stay unseen. The copied module is dated a minute back, as an
            installed bundle would be.
        */
        void installVst3()
        {
            const juce::File built { ZMOX_RACK_BUNDLE };
            const auto installed = home.getChildFile (".vst3").getChildFile (built.getFileName());
            ASSERT_TRUE (installed.getParentDirectory().createDirectory());
            ASSERT_TRUE (built.copyDirectoryTo (installed));

            const auto module = installed.getChildFile ("Contents/x86_64-linux").getChildFile (built.getFileNameWithoutExtension() + ".so");
            ASSERT_TRUE (module.existsAsFile());
            ASSERT_TRUE (module.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::minutes (1)));

            const auto scan = runInArdourHome ("vst3-scanner", { "LD_LIBRARY_PATH=" + ardourLibraries.getFullPathName(),
                                                                 vst3Scanner.getFullPathName(), "-f", installed.getFullPathName() });
            ASSERT_EQ (scan.exitCode, 0) << scan.out << scan.err;
        }

        void installLv2()
        {
            const juce::File built { ZMOX_RACK_LV2_BUNDLE };
            const auto installed = home.getChildFile (".lv2").getChildFile (built.getFileName());
            ASSERT_TRUE (installed.getParentDirectory().createDirectory());
            ASSERT_TRUE (built.copyDirectoryTo (installed));
        }

        static Printed printed (const ToolRun& run)
        {
            Printed result;
            result.lines.addLines (run.out);
            return result;
        }

        static void expectNoErrorFromArdour (const ToolRun& run)
        {
            for (const auto& text : { run.out, run.err })
                for (const auto& line : juce::StringArray::fromLines (text))
                    EXPECT_FALSE (line.contains ("[ERROR]") || line.containsIgnoreCase ("warning: patch:Set")) << line;
        }

        /** Ardour names the rack, its maker and its stereo I/O as the bundles describe them. */
        static void expectRackAsAdvertised (const Printed& out)
        {
            const auto rack = out.fieldsOf ("rack");
            ASSERT_EQ (rack.size(), 7) << out.text();
            EXPECT_EQ (rack[1], "zMox Deza");
            EXPECT_EQ (rack[2], "zMox");
            EXPECT_EQ (rack[3], "2") << "audio inputs";
            EXPECT_EQ (rack[4], "2") << "audio outputs";
        }

        /**
            Builds, saves, reopens and renders the session; returns the second process's
            output, after checking what holds for both formats: the rack renders the restored
            trim and the same unit it was saved with, and the trim follows the control.
        */
        Printed roundTrip (const Format& format)
        {
            const auto& trim = outputTrim();
            const auto range = rangeOf (trim);
            const auto inArdour = [&] (double db) { return format.normalised ? (double) range.convertTo0to1 ((float) db) : db; };

            const auto session = sessions().getChildFile (format.name);
            const auto build = runLua ("build_session.lua", { session.getFullPathName(), format.name, format.name, format.pluginId, trim.name,
                                                              juce::String (inArdour (trimDb), 9), juce::String (bounceSeconds) });
            EXPECT_EQ (build.exitCode, 0) << build.out << build.err;
            expectNoErrorFromArdour (build);
            const auto built = printed (build);
            expectRackAsAdvertised (built);
            EXPECT_TRUE (session.getChildFile (format.name + ".ardour").existsAsFile());

            const auto render = runLua ("render_session.lua", { session.getFullPathName(), format.name, trim.name,
                                                                juce::String (bounceSeconds), juce::String (inArdour (0.0), 9) });
            EXPECT_EQ (render.exitCode, 0) << render.out << render.err;
            expectNoErrorFromArdour (render);
            const auto rendered = printed (render);
            expectRackAsAdvertised (rendered);
            EXPECT_FALSE (render.out.contains ("unknown processor")) << render.out;

            const auto saved = built.bounce ("saved");
            const auto restored = rendered.bounce ("restored");
            const auto changed = rendered.bounce ("changed");
            EXPECT_EQ (saved.size(), 2u) << build.out;
            EXPECT_EQ (restored.size(), 2u) << render.out;
            EXPECT_EQ (changed.size(), 2u) << render.out;

            for (int channel = 0; channel < 2; ++channel)
            {
                if (saved.count (channel) == 0 || restored.count (channel) == 0 || changed.count (channel) == 0)
                    continue;

                const auto savedDb = middleSecondRmsDb (saved.at (channel));
                const auto restoredDb = middleSecondRmsDb (restored.at (channel));
                const auto changedDb = middleSecondRmsDb (changed.at (channel));
                SCOPED_TRACE ("channel " + std::to_string (channel));

                // The rack at 0 dB passes the tone at about its own level: the bounce really
                // ran the source through the rack.
                const auto toneDb = juce::Decibels::gainToDecibels (toneAmplitude / std::sqrt (2.0));
                EXPECT_NEAR (changedDb, toneDb, 1.5);

                EXPECT_NEAR (restoredDb - changedDb, trimDb, 0.05) << "the reopened session's render against the same rack at 0 dB";

                // Each new rack draws its own unit, whose level differs by tenths of a dB; the
                // reopened rack matches the saved one to within rounding.
                EXPECT_NEAR (restoredDb, savedDb, 0.02) << "the render before the save against the reopened session's";
            }

            return rendered;
        }

        juce::File home;
    };
}

//==============================================================================
TEST_F (ArdourRoundTrip, Vst3SessionReopensWithTheRacksTrimAndRendersIt)
{
    ASSERT_NO_FATAL_FAILURE (installVst3());
    const auto rendered = roundTrip ({ "VST3", "zMox Deza", true });

    // The reopened session's control holds the setting, so Ardour's own view of the rack (its
    // generic controls, automation) starts from what the rack plays.
    const auto restored = rendered.fieldsOf ("restored");
    ASSERT_EQ (restored.size(), 2) << rendered.text();
    EXPECT_NEAR (restored[1].getDoubleValue(), rangeOf (outputTrim()).convertTo0to1 ((float) trimDb), 1.0e-6);
}

TEST_F (ArdourRoundTrip, Lv2SessionReopensWithTheRacksTrimAndRendersIt)
{
    ASSERT_NO_FATAL_FAILURE (installLv2());
    const auto rendered = roundTrip ({ "LV2", ZMOX_RACK_LV2_URI, false });

    // Ardour's own control is not held to the setting here: Ardour 7.3 stores no value for an
    // LV2 patch property in the session, and its control does not follow the value the rack
    // restores, so after a reload it reads 0. The renders above show the restored trim.
    EXPECT_EQ (rendered.fieldsOf ("restored").size(), 2) << rendered.text();
}
