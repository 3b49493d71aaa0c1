#pragma once

#include "hosting/ScanHelper.h"
#include "support/RackTestUtils.h"
#include "support/UserFolders.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace rack_test
{
    /**
        A rack loaded from a bundle names, in its own diagnostics report, the zmox-scan beside
        its shared object, and that copy of the helper describes the test plug-in out of process.
        load starts the rack from the bundle under test; helper is where the bundle carries it.
    */
    inline void expectTheRackFindsAndRunsItsScanHelper (const std::function<std::unique_ptr<juce::AudioPluginInstance>()>& load,
                                                        const juce::File& helper)
    {
        ASSERT_TRUE (helper.existsAsFile());
        const auto report = diagnosticsFolder().getChildFile ("zMoxRack_0_diag.txt");

        diagnosticsFolder().getChildFile ("zMox").deleteRecursively();
        report.deleteFile();
        {
            auto plugin = load();
            ASSERT_NE (plugin, nullptr);
            EXPECT_TRUE (pumpUntil ([&] { return report.existsAsFile(); })) << "no report was written";
        }

        juce::StringArray lines;
        report.readLines (lines);
        EXPECT_TRUE (lines.contains ("Scanner: " + helper.getFullPathName())) << lines.joinIntoString ("\n");

        zmox::ScanHelperProcess run (helper, "VST3", ZMOX_PROBE_BUNDLE);
        pumpUntil ([&] { return run.poll() != zmox::ScanHelperProcess::Outcome::running; });
        ASSERT_EQ (run.poll(), zmox::ScanHelperProcess::Outcome::described);
        ASSERT_EQ (run.getDescriptions().size(), 1);
        EXPECT_EQ (run.getDescriptions()[0]->name, "ProbeFx");
        EXPECT_EQ (run.getDescriptions()[0]->fileOrIdentifier, ZMOX_PROBE_BUNDLE);
    }
}
