// The factory patch cards: found in the binary, whole and in-range settings, each doing to the
// sound what its name says (measured through the processor), and each unchanged by a save and
// a reload.

#include "core/RackParameters.h"
#include "dsp/DspTestHelpers.h"
#include "support/RackTestUtils.h"
#include "support/ToolRun.h"
#include "support/UserFolders.h"
#include "units/FactoryCards.h"
#include "units/PatchCards.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

using namespace rack_test;
namespace patches = zmox::patches;

namespace
{
    constexpr int blockSize = 512;

    using Values = std::map<juce::String, double>;

    /** The card's PARAM values by id; a repeated id is recorded as NaN so that it fails. */
    Values cardValues (const patches::FactoryCard& card)
    {
        Values values;
        if (auto document = card.document())
            for (auto* param : document->getChildWithTagNameIterator ("PARAM"))
            {
                const auto id = param->getStringAttribute ("id");
                values[id] = values.count (id) != 0 ? std::nan ("") : param->getDoubleAttribute ("value");
            }
        return values;
    }

    float valueOf (ZMoxRackProcessor& rack, const juce::String& id)
    {
        return rack.getParameterTree().getRawParameterValue (id)->load();
    }

    /** Every parameter of the rack holds the card's value (within the float the parameter keeps), or its default where the card names none. */
    void expectCardValues (ZMoxRackProcessor& rack, const patches::FactoryCard& card)
    {
        const auto values = cardValues (card);
        for (const auto& row : zmox::parameterTable())
        {
            const auto it = values.find (row.id);
            EXPECT_NEAR (valueOf (rack, row.id), it != values.end() ? it->second : row.defaultValue, 1.0e-4) << row.id;
        }
    }

    const patches::FactoryCard& card (const juce::String& name)
    {
        for (const auto& c : patches::factoryCards())
            if (c.name == name)
                return c;

        ADD_FAILURE() << "no factory card " << name;
        static const patches::FactoryCard none;
        return none;
    }

    /**
        Unit 1 with the card applied as the Load Patch menu applies it, then any further
        settings, prepared at the rate.
    */
    std::unique_ptr<ZMoxRackProcessor> rackWithCard (const juce::String& name, double rate,
                                                      const std::vector<std::pair<const char*, float>>& then = {})
    {
        auto rack = std::make_unique<ZMoxRackProcessor>();
        rack->getControl().setSerial (1);
        rack->getControl().applyPatchDocument (card (name).document().get(), true);
        for (const auto& [id, value] : then)
            setParameter (*rack, id, value);
        rack->prepareToPlay (rate, blockSize);
        return rack;
    }

    /**
        The left output for the signal (the same on both inputs), whole blocks; afterBlock sees
        the rack after every block.
    */
    std::vector<float> render (ZMoxRackProcessor& rack, const std::function<float (int)>& signal, int numSamples,
                               const std::function<void (ZMoxRackProcessor&)>& afterBlock = {})
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        std::vector<float> out;

        for (int start = 0; start < numSamples; start += blockSize)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                const float v = signal (start + i);
                buffer.setSample (0, i, v);
                buffer.setSample (1, i, v);
            }

            rack.processBlock (buffer, midi);
            if (afterBlock)
                afterBlock (rack);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
        }

        return out;
    }

    std::function<float (int)> sineAt (double hz, double dbfs, double rate)
    {
        const double amplitude = juce::Decibels::decibelsToGain (dbfs);
        return [=] (int i) { return (float) (amplitude * std::sin (zmox::test::twoPi * hz * i / rate)); };
    }

    /**
        Harmonics of f0 against the fundamental, in dB, over the last second of two. f0 divides
        the rate, so the second holds whole periods of every harmonic.
    */
    double harmonicsDb (const std::vector<float>& out, double f0, double rate, std::initializer_list<int> harmonics)
    {
        const std::vector<float> tail (out.end() - (std::ptrdiff_t) rate, out.end());
        double sum = 0.0;
        for (int h : harmonics)
            sum += std::pow (zmox::test::toneMagnitude (tail, h * f0, rate), 2.0);
        return 10.0 * std::log10 (sum / std::pow (zmox::test::toneMagnitude (tail, f0, rate), 2.0) + 1.0e-30);
    }

    /**
        A drum loop at 120 bpm, peaks near -6 dBFS: a kick (a 55 Hz thump falling from 110 Hz)
        on every beat and a noise snare on the off-beats.
    */
    std::function<float (int)> drumLoop (double rate)
    {
        auto snareNoise = std::make_shared<std::vector<float>> ((size_t) rate / 2);
        juce::Random random (7);
        for (auto& v : *snareNoise)
            v = random.nextFloat() * 2.0f - 1.0f;

        return [=] (int i)
        {
            const double beat = 0.5 * rate;
            const double tKick = std::fmod ((double) i, beat) / rate;
            const double tSnare = std::fmod ((double) i + beat / 2, beat) / rate;
            const double kickPhase = zmox::test::twoPi * (55.0 * tKick + 55.0 * 0.02 * (1.0 - std::exp (-tKick / 0.02)));
            const double kick = 0.45 * std::exp (-tKick / 0.12) * std::sin (kickPhase);
            const double snare = 0.25 * std::exp (-tSnare / 0.05) * (*snareNoise)[(size_t) (tSnare * rate) % snareNoise->size()];
            return (float) (kick + snare);
        };
    }

    double innerProduct (const std::vector<float>& a, const std::vector<float>& b, size_t from)
    {
        double sum = 0.0;
        for (size_t i = from; i < std::min (a.size(), b.size()); ++i)
            sum += (double) a[i] * b[i];
        return sum;
    }

    //==============================================================================
    /** Clean Bus: what THD (2nd to 5th) a 1 kHz tone at -18 dBFS picks up. */
    double cleanBusDistortionDb()
    {
        constexpr double rate = 48000.0;
        auto rack = rackWithCard ("Clean Bus", rate);
        return harmonicsDb (render (*rack, sineAt (1000.0, -18.0, rate), 2 * (int) rate), 1000.0, rate, { 2, 3, 4, 5 });
    }

    /** Gentle Glue: the bus compressor's deepest gain reduction (dB) on the drum loop. */
    double gentleGlueReductionDb()
    {
        constexpr double rate = 48000.0;
        auto rack = rackWithCard ("Gentle Glue", rate);
        float deepest = 0.0f;
        render (*rack, drumLoop (rate), 4 * (int) rate,
                [&] (ZMoxRackProcessor& r) { deepest = std::max (deepest, r.getControl().getMeters().compGainReduction.get()); });
        return deepest;
    }

    /** Warm Tape Bus: the odd harmonics (3rd, 5th, 7th) of 250 Hz at -12 dBFS, re the fundamental. */
    double warmTapeOddHarmonicsDb()
    {
        constexpr double rate = 48000.0;
        auto rack = rackWithCard ("Warm Tape Bus", rate);
        return harmonicsDb (render (*rack, sineAt (250.0, -12.0, rate), 2 * (int) rate), 250.0, rate, { 3, 5, 7 });
    }

    /**
        Parallel Crush: the processed signal's share of the output. The same card at 0 % and
        100 % gives the dry and the wet; the card's output is fitted as dry + share (wet - dry).
    */
    double parallelCrushWetShare()
    {
        constexpr double rate = 48000.0;
        const auto signal = drumLoop (rate);
        const int n = 2 * (int) rate;

        auto mixed = render (*rackWithCard ("Parallel Crush", rate), signal, n);
        const auto dry = render (*rackWithCard ("Parallel Crush", rate, { { "globalMix", 0.0f } }), signal, n);
        auto wet = render (*rackWithCard ("Parallel Crush", rate, { { "globalMix", 100.0f } }), signal, n);

        for (size_t i = 0; i < wet.size(); ++i)
        {
            wet[i] -= dry[i];
            mixed[i] -= dry[i];
        }

        const size_t settled = (size_t) rate / 10;
        return innerProduct (mixed, wet, settled) / innerProduct (wet, wet, settled);
    }

    /**
        Master Chain: the tier in force after a block, with the latency it reports at 44.1 and
        48 kHz checked against the Eco tier's (the tiers share one latency).
    */
    double masterChainTier()
    {
        int tier = -1;
        for (double rate : { 44100.0, 48000.0 })
        {
            auto master = rackWithCard ("Master Chain", rate);
            auto eco = rackWithCard ("Master Chain", rate, { { "quality", 0.0f } });
            render (*master, sineAt (1000.0, -18.0, rate), blockSize);

            EXPECT_EQ (master->getLatencySamples(), eco->getLatencySamples()) << rate;
            EXPECT_GT (master->getLatencySamples(), 0) << rate;
            tier = master->getControl().getAppliedTier();
        }
        return tier;
    }
}

using FactoryCards = CleanUserFolders;

TEST_F (FactoryCards, SetEveryControlWithinRangeAndCarryNoUnitOrPlugIns)
{
    const auto& cards = patches::factoryCards();
    ASSERT_FALSE (cards.empty());

    std::set<juce::String> names;
    for (const auto& c : cards)
    {
        SCOPED_TRACE (c.name);
        EXPECT_TRUE (names.insert (c.name).second) << "names are unique";
        EXPECT_TRUE (c.name.isNotEmpty() && c.name.length() <= 16) << "fits the menu";

        const auto document = c.document();
        ASSERT_NE (document, nullptr);
        EXPECT_EQ (document->getTagName(), zmox::parameterTreeType);
        EXPECT_EQ (document->getStringAttribute ("zMoxPatchType"), patches::productPatchType);
        EXPECT_FALSE (document->hasAttribute ("serial"));
        int params = 0;
        for (auto* child : document->getChildIterator())
            params += child->hasTagName ("PARAM") ? 1 : 0;
        EXPECT_EQ (document->getNumChildElements(), params) << "only parameters, no slots";

        // A card may leave a parameter out (it then sets it to its default), never name one twice.
        const auto values = cardValues (c);
        EXPECT_LE (values.size(), zmox::parameterTable().size());

        for (const auto& [id, value] : values)
        {
            const auto* spec = zmox::findParameterSpec (id);
            ASSERT_NE (spec, nullptr) << id;
            EXPECT_GE (value, spec->low) << id;
            EXPECT_LE (value, spec->high) << id;
            if (spec->step > 0.0f)
            {
                EXPECT_NEAR (std::remainder (value - spec->low, (double) spec->step), 0.0, 1.0e-6) << id << " is on its step";
            }
        }
    }
}

TEST_F (FactoryCards, AreAppliedAtOnceLikeAUsersCardWithoutASerial)
{
    for (const auto& c : patches::factoryCards())
    {
        SCOPED_TRACE (c.name);
        const auto file = scratch().getChildFile (c.name + ".json");
        ASSERT_TRUE (file.replaceWithText (c.text));
        EXPECT_EQ (patches::planPatchLoad (file).action, patches::LoadPlan::Action::applyAtOnce);

        ZMoxRackProcessor rack;
        ASSERT_TRUE (rack.getControl().setSerial (0x5EED));
        setParameter (rack, "inputTrim", 9.0f);
        setParameter (rack, "slot3_level", -6.0f);
        rack.getControl().applyPatchDocument (c.document().get(), true);

        EXPECT_EQ (rack.getControl().getSerial(), 0x5EED);
        expectCardValues (rack, c);
        const auto loads = eventsWithCode (rack.getControl().getEventLog(), zmox::EventCode::patchLoaded);
        ASSERT_EQ (loads.size(), 1u);
        EXPECT_EQ (loads[0].a, 1);
        EXPECT_EQ (loads[0].b, 1);
    }
}

TEST_F (FactoryCards, EachDoesWhatItsNameSays)
{
    struct Row
    {
        const char* card;
        const char* figure;
        std::function<double()> measure;
        double low, high;
    };

    const Row rows[] = {
        { "Clean Bus",      "THD of 1 kHz at -18 dBFS, dB",                   cleanBusDistortionDb,  -200.0, -70.0 },
        { "Gentle Glue",    "deepest gain reduction on a drum loop, dB",      gentleGlueReductionDb,    1.0,   4.0 },
        { "Warm Tape Bus",  "3rd+5th+7th of 250 Hz at -12 dBFS, dB re fund.", warmTapeOddHarmonicsDb,  -55.0, -25.0 },
        { "Parallel Crush", "share of the processed signal in the output",    parallelCrushWetShare,    0.34,  0.36 },
        { "Master Chain",   "quality tier in force (2 = Master)",             masterChainTier,          2.0,   2.0 },
    };

    std::set<juce::String> measured, shipped;
    for (const auto& c : patches::factoryCards())
        shipped.insert (c.name);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.card);
        measured.insert (row.card);
        const auto figure = row.measure();
        std::printf ("  %-15s %-48s %8.3f\n", row.card, row.figure, figure);
        EXPECT_GE (figure, row.low) << row.figure;
        EXPECT_LE (figure, row.high) << row.figure;
    }

    EXPECT_EQ (measured, shipped) << "every card shipped is measured here, and only those";
}

TEST_F (FactoryCards, SavingALoadedCardAndReloadingItKeepsEveryValue)
{
    for (const auto& c : patches::factoryCards())
    {
        SCOPED_TRACE (c.name);
        ZMoxRackProcessor loaded;
        loaded.getControl().applyPatchDocument (c.document().get(), true);

        const auto saved = scratch().getChildFile ("saved " + c.name + ".json");
        loaded.getControl().savePatchFile (saved);

        ZMoxRackProcessor reloaded;
        setParameter (reloaded, "outputTrim", -7.0f);
        reloaded.getControl().applyPatchFile (saved, true);

        expectCardValues (loaded, c);
        expectCardValues (reloaded, c);
    }
}

TEST_F (FactoryCards, NamesThatCannotBeProgramNamesStopTheBuildBeforeItStarts)
{
    // Each card is a program named after its file, and JUCE's LV2 wrapper writes the names into
    // the manifest's Turtle unescaped. The check the build runs when it is configured, run here
    // on a folder of one card each.
    struct Case { const char* file; bool refused; };
    const Case cases[] = {
        { "Warm Tape Bus.json",   false },
        { "Tape \"Hot\" Bus.json", true },
        { "Back\\slash.json",     true },
        { "Two\nLines.json",      true },
        { "Tab\tBus.json",        true },
        { "Default.json",         true },
        { "default.json",         true },
        { ".json",                true },
    };

    const auto logs = scratch().getChildFile ("logs");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.file).replace ("\n", "\\n"));
        const auto folder = scratch().getChildFile ("cards");
        folder.deleteRecursively();
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (logs.createDirectory());
        ASSERT_TRUE (folder.getChildFile (c.file).replaceWithText ("{}"));

        const auto run = runTool (ZMOX_CMAKE_COMMAND, { "-DZMOX_CARD_FOLDER=" + folder.getFullPathName(), "-P", ZMOX_CARD_NAME_CHECK }, logs);
        EXPECT_EQ (run.exitCode != 0, c.refused) << run.err;
        if (c.refused)
        {
            EXPECT_TRUE (run.err.contains ("cannot be program names")) << run.err;
        }
        logs.deleteRecursively();
    }

    // The cards that ship pass it.
    ASSERT_TRUE (logs.createDirectory());
    const auto shipped = runTool (ZMOX_CMAKE_COMMAND, { "-DZMOX_CARD_FOLDER=" ZMOX_FACTORY_CARD_FOLDER, "-P", ZMOX_CARD_NAME_CHECK }, logs);
    EXPECT_EQ (shipped.exitCode, 0) << shipped.err;
}
