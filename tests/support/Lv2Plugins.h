#pragma once

#include "hosting/PluginLoading.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

/**
    Real LV2 plug-ins from Debian's mda-lv2 and lv2-examples packages (installed by
    scripts/deps.sh), and a made-up bundle in a temporary folder for what no package shows.
*/
namespace lv2_test
{
    inline const juce::String mdaDelay  = "http://drobilla.net/plugins/mda/Delay";   // stereo, state, no UI
    inline const juce::String mdaLeslie = "http://drobilla.net/plugins/mda/Leslie";  // stereo
    inline const juce::String egAmp     = "http://lv2plug.in/plugins/eg-amp";        // mono

    /** The plug-in as the rack's formats describe it; an empty description when it is not installed. */
    inline juce::PluginDescription describe (const juce::String& uri)
    {
        return zmox::loading::describeFirst (uri).value_or (juce::PluginDescription());
    }

    /** A hosted plug-in's parameter by its name, or null. */
    inline juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& plugin, const juce::String& name)
    {
        for (auto* p : plugin.getParameters())
            if (p->getName (100) == name)
                return p;
        return nullptr;
    }

    /**
        A folder on LV2_PATH for the object's lifetime, holding a bundle whose plug-in requires
        an LV2 feature no host offers; its binary is eg-amp's, which is never reached. Create it
        before the rack whose format should see it: the LV2 search path is read when the
        process's LV2 world is built.
    */
    struct BundleNeedingAMissingFeature
    {
        static constexpr const char* uri = "urn:zmox:test:needs-feature";
        static constexpr const char* missingFeature = "urn:zmox:test:missing";
        static constexpr const char* name = "Needs Feature";

        BundleNeedingAMissingFeature()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("zmox-lv2-" + juce::String ((int) getpid()), "", false))
        {
            const auto bundle = folder.getChildFile ("needs-feature.lv2");
            EXPECT_TRUE (bundle.createDirectory());

            const juce::String prefixes = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                          "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                                          "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";

            EXPECT_TRUE (bundle.getChildFile ("manifest.ttl").replaceWithText (
                prefixes + "<" + uri + "> a lv2:Plugin ;\n"
                "    lv2:binary <file:///usr/lib/lv2/eg-amp.lv2/amp.so> ;\n"
                "    rdfs:seeAlso <plugin.ttl> .\n"));

            EXPECT_TRUE (bundle.getChildFile ("plugin.ttl").replaceWithText (
                prefixes + "<" + uri + "> a lv2:Plugin , lv2:AmplifierPlugin ;\n"
                "    doap:name \"" + name + "\" ;\n"
                "    lv2:requiredFeature <" + missingFeature + "> ;\n"
                "    lv2:port [ a lv2:AudioPort , lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\" ] ,\n"
                "             [ a lv2:AudioPort , lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] .\n"));

            if (const char* existing = std::getenv ("LV2_PATH"))
                previous = existing;
            setenv ("LV2_PATH", folder.getFullPathName().toRawUTF8(), 1);
        }

        ~BundleNeedingAMissingFeature()
        {
            if (previous.isNotEmpty())
                setenv ("LV2_PATH", previous.toRawUTF8(), 1);
            else
                unsetenv ("LV2_PATH");

            folder.deleteRecursively();
        }

        juce::File folder;
        juce::String previous;
    };

    /**
        The plain-C bundle built with the tests (tests/fixtures/shapes), one plug-in per bus shape:
        "mono", "stereo", "sidechain", "second-input", "6", "10", "16", "1x9", "instrument". Its
        pair (outputs 0 and 1) carries pairGain times its input plus every other input; outputs
        from 2 on carry markerLevel; the instrument writes instrumentLevel to its pair.
    */
    namespace shapes
    {
        inline constexpr float pairGain = 0.5f;
        inline constexpr float markerLevel = 0.5f;
        inline constexpr float instrumentLevel = 0.25f;

        inline juce::String uri (const juce::String& shape)   { return "urn:zmox:test:shape:" + shape; }

        /**
            Makes the folder holding only the shapes bundle the LV2_PATH for the object's
            lifetime. Create it before the rack whose format should see it: the LV2 search path
            is read when the process's LV2 world is built.
        */
        struct OnLv2Path
        {
            OnLv2Path()
            {
                if (const char* existing = std::getenv ("LV2_PATH"))
                    previous = existing;
                setenv ("LV2_PATH", ZMOX_SHAPES_LV2_FOLDER, 1);
            }

            ~OnLv2Path()
            {
                if (previous.isNotEmpty())
                    setenv ("LV2_PATH", previous.toRawUTF8(), 1);
                else
                    unsetenv ("LV2_PATH");
            }

            juce::String previous;
        };
    }
}
