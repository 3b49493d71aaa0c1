#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

/**
    The stored files of released versions (tests/fixtures/projects/<version>/) and the pinned
    parameter table beside them (tests/fixtures/projects/parameters.txt), read the way the tests
    compare them with the build.

    A version's folder holds what that release wrote: the rack's host state, a patch card, a
    unit file and a pinned unit, and `expected.txt`, what its generator set before saving them.
*/
namespace rack_test::projects
{
    juce::File fixturesFolder();
    juce::File pinnedParametersFile();

    /** Every version folder, oldest first ("v1", "v2", ..., "v10" sorts after "v9"). */
    juce::Array<juce::File> versionFolders();

    inline constexpr const char* hostStateFile = "host-state.b64";
    inline constexpr const char* patchCardFile = "patch-card.json";
    inline constexpr const char* unitFile = "unit.json";
    inline constexpr const char* pinnedUnitFile = "pinned-unit.json";
    inline constexpr const char* expectedFile = "expected.txt";

    //==============================================================================
    /** One line of parameters.txt. */
    struct PinnedParameter
    {
        int index = -1;
        juce::String id, vst3Id, lv2Uri, kind;   // kind: number, choice or toggle
        float low = 0.0f, high = 0.0f, step = 0.0f, defaultValue = 0.0f;
        juce::StringArray choices;

        /** The line as parameters.txt writes it. */
        juce::String line() const;
        float normalisedDefault() const   { return (defaultValue - low) / (high - low); }
    };

    /** The pinned table in host index order; a line that does not parse fails the calling test. */
    std::vector<PinnedParameter> readPinnedParameters();

    /** What the processor built here declares for one of its parameters, as a pinned line would say it. */
    PinnedParameter describeBuiltParameter (juce::RangedAudioParameter& parameter, int index);

    /** Seven significant digits, the way parameters.txt writes numbers. */
    juce::String numberText (float value);

    //==============================================================================
    /** What a version's generator set before saving its fixtures. */
    struct Expected
    {
        std::int64_t serial = 0;          // the host state's and the card's unit
        std::int64_t unitSerial = 0;      // unit.json's
        juce::String unitName;
        std::int64_t pinnedSerial = 0;    // pinned-unit.json's
        int probeSlot = -1;               // the slot holding ProbeFx (its LV2 build)
        float probeGainDb = 0.0f;
        juce::String probeNote;

        struct Value
        {
            float real = 0.0f;
            juce::String label;           // a choice's label; empty for the others
        };
        std::vector<std::pair<juce::String, Value>> parameters;   // in the order written

        std::optional<Value> valueOf (const juce::String& id) const;
        juce::String text() const;
    };

    /** The folder's expected.txt; a file that does not parse fails the calling test. */
    Expected readExpected (const juce::File& versionFolder);

    /** What a parameter must restore to from a version's files: the value it stored, or the default of one added since. */
    Expected::Value valueFor (const Expected& e, const PinnedParameter& p);

    /**
        What a rack restored from a version's files must hold: every value the version stored,
        under the id it stored it with, and each pinned parameter added since at its default.
    */
    std::vector<std::pair<juce::String, Expected::Value>> everyValue (const Expected& e, const std::vector<PinnedParameter>& pinned);

    /** Every one of those values in an in-process parameter tree, by its real value and a choice's label. */
    void expectTreeValues (juce::AudioProcessorValueTreeState& tree, const Expected& e, const std::vector<PinnedParameter>& pinned);

    //==============================================================================
    /** The bytes as base 64 (RFC 4648), in lines of 76 characters, which `base64 -d` reads. */
    juce::String base64Lines (const juce::MemoryBlock& bytes);
    juce::MemoryBlock fromBase64Lines (const juce::String& text);
}
