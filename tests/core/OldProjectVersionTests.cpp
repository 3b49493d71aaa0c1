// What the version fields of the rack's files do on restore: "zMoxRackVersion" of host projects
// and patch cards, "tolEngineVer" of those and of unit files and the pinned unit. Older, missing
// and unreadable versions restore as today's; newer ones restore as far as this build can and
// leave an event that the diagnostics report prints. The cases start from the first release's
// stored project, so what is restored is a real project, not one this build just wrote.

#include "core/ZMoxRackProcessor.h"
#include "diagnostics/DiagnosticsReport.h"
#include "support/ProbeFx.h"
#include "support/ProjectFixtures.h"
#include "support/RackTestUtils.h"
#include "support/UserFolders.h"
#include "units/UnitFiles.h"

#include <gtest/gtest.h>

using namespace rack_test;
using namespace rack_test::projects;
using zmox::EventCode;

namespace
{
    constexpr std::int64_t ownSerial = 4321;

    juce::File firstRelease()    { return fixturesFolder().getChildFile ("v1"); }

    std::unique_ptr<juce::XmlElement> firstReleasesDocument()
    {
        const auto bytes = fromBase64Lines (firstRelease().getChildFile (hostStateFile).loadFileAsString());
        return juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
    }

    void setOrRemove (juce::XmlElement& document, const char* attribute, const char* value)
    {
        if (value == nullptr)
            document.removeAttribute (attribute);
        else
            document.setAttribute (attribute, value);
    }

    /** The report's lines for the events of one code, as the diagnostics file prints them (without the time). */
    juce::StringArray reportLines (const zmox::EventLog& log, EventCode code)
    {
        juce::StringArray lines;
        for (const auto& event : eventsWithCode (log, code))
        {
            char line[128];
            const auto length = zmox::formatEventLine (line, sizeof (line), event);
            lines.add (juce::String::fromUTF8 (line, (int) length).fromFirstOccurrenceOf ("] ", false, false));
        }
        return lines;
    }

    /** How a document reaches the rack: a host restoring its project, or the Load Patch button. */
    enum class Route { hostProject, recallCard, applyCardSettings };

    const char* nameOf (Route route)
    {
        switch (route)
        {
            case Route::hostProject:       return "host project";
            case Route::recallCard:        return "patch card, Recall Unit";
            case Route::applyCardSettings: return "patch card, Apply Settings Only";
        }
        return "";
    }

    void restore (ZMoxRackProcessor& rack, const juce::XmlElement& document, Route route)
    {
        if (route == Route::hostProject)
        {
            juce::MemoryBlock bytes;
            juce::AudioProcessor::copyXmlToBinary (document, bytes);
            rack.setStateInformation (bytes.getData(), (int) bytes.getSize());
        }
        else
        {
            rack.getControl().applyPatchDocument (&document, route == Route::applyCardSettings);
        }
    }
}

using OldProjectVersions = CleanUserFolders;

TEST_F (OldProjectVersions, ADocumentOfAnyFormatVersionRestoresWholeAndANewerMajorIsLogged)
{
    ASSERT_TRUE (probefx::installLv2().has_value());
    const auto pinned = readPinnedParameters();
    const auto e = readExpected (firstRelease());

    struct Case { const char* version; const char* reportLine; };   // reportLine: nullptr, nothing logged
    const Case cases[] = {
        { "1.0",          nullptr },
        { nullptr,        nullptr },   // written before the field, or by hand
        { "0.9",          nullptr },
        { "1.7",          nullptr },   // a minor version only adds what this build may pass over
        { "banana",       nullptr },
        { "",             nullptr },
        { "2.0",          "STATE_FROM_NEWER_VERSION a=2 b=%d" },
        { " 3 ",          "STATE_FROM_NEWER_VERSION a=3 b=%d" },
        { "12.4.1",       "STATE_FROM_NEWER_VERSION a=12 b=%d" },
        { "123456.0",     "STATE_FROM_NEWER_VERSION a=32767 b=%d" },   // as far as the log's number reaches
        { "99999999999",  nullptr },   // more digits than any version has: unreadable
    };

    for (const auto route : { Route::hostProject, Route::recallCard })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (nameOf (route)) + ", zMoxRackVersion " + (c.version != nullptr ? "\"" + juce::String (c.version) + "\"" : "missing"));
            auto document = firstReleasesDocument();
            ASSERT_NE (document, nullptr);
            setOrRemove (*document, "zMoxRackVersion", c.version);
            // A parameter of that newer version, which this build does not have.
            document->createNewChildElement ("PARAM")->setAttribute ("id", "aKnobFromLater");
            document->getChildByAttribute ("id", "aKnobFromLater")->setAttribute ("value", "0.25");

            ZMoxRackProcessor rack;
            ASSERT_TRUE (rack.getControl().setSerial (ownSerial));
            restore (rack, *document, route);

            expectTreeValues (rack.getParameterTree(), e, pinned);
            EXPECT_EQ (rack.getControl().getSerial(), e.serial);
            EXPECT_NE (rack.getControl().getSlotPlugin (e.probeSlot), nullptr);

            juce::StringArray expected;
            if (c.reportLine != nullptr)
                expected.add (juce::String::formatted (c.reportLine, route == Route::hostProject ? 0 : 1));
            EXPECT_EQ (reportLines (rack.getControl().getEventLog(), EventCode::stateFromNewerVersion), expected);

            // The next save is this build's format, and keeps what it did not understand.
            const auto saved = rack.createStateDocument();
            ASSERT_NE (saved, nullptr);
            EXPECT_EQ (saved->getStringAttribute ("zMoxRackVersion"), "1.0");
            const auto* kept = saved->getChildByAttribute ("id", "aKnobFromLater");
            ASSERT_NE (kept, nullptr);
            EXPECT_EQ (kept->getStringAttribute ("value"), "0.25");
        }
    }
}

TEST_F (OldProjectVersions, ASerialFromANewerToleranceEngineIsKeptAndLoggedWhenAdopted)
{
    ASSERT_TRUE (probefx::installLv2().has_value());
    const auto e = readExpected (firstRelease());

    struct Case { const char* engine; int loggedAs; const char* savedAs; };   // loggedAs: 0, nothing logged
    const Case cases[] = {
        { "1", 0, "1" }, { nullptr, 0, "1" }, { "0", 0, "1" }, { "-3", 0, "1" }, { "1.5", 0, "1" }, { "x", 0, "1" },
        { "4000000000", 0, "1" },
        { "2", 2, "2" }, { " 7 ", 7, "7" }, { "123456", 32767, "123456" },
    };

    for (const auto route : { Route::hostProject, Route::recallCard, Route::applyCardSettings })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (nameOf (route)) + ", tolEngineVer " + (c.engine != nullptr ? "\"" + juce::String (c.engine) + "\"" : "missing"));
            auto document = firstReleasesDocument();
            ASSERT_NE (document, nullptr);
            setOrRemove (*document, "tolEngineVer", c.engine);

            ZMoxRackProcessor rack;
            ASSERT_TRUE (rack.getControl().setSerial (ownSerial));
            restore (rack, *document, route);

            // The unit is never lost: the serial is the one the document names, unless the user
            // chose to keep their own.
            const bool adopted = route != Route::applyCardSettings;
            EXPECT_EQ (rack.getControl().getSerial(), adopted ? e.serial : ownSerial);

            juce::StringArray expected;
            if (adopted && c.loggedAs != 0)
                expected.add ("UNIT_FROM_NEWER_ENGINE a=" + juce::String (c.loggedAs) + " b=" + (route == Route::hostProject ? "0" : "1"));
            EXPECT_EQ (reportLines (rack.getControl().getEventLog(), EventCode::unitFromNewerEngine), expected);

            // The next save names the engine the serial came with, so that the newer version
            // finds its own unit again; a unit of the user's own stays this build's.
            EXPECT_EQ (rack.createStateDocument()->getStringAttribute ("tolEngineVer"), adopted ? c.savedAs : "1");

            // A new unit is this build's, whatever came before.
            rack.getControl().rollNewSerial();
            EXPECT_EQ (rack.createStateDocument()->getStringAttribute ("tolEngineVer"), "1");
        }
    }
}

TEST_F (OldProjectVersions, AUnitFileOrPinnedUnitFromANewerToleranceEngineKeepsItsSerialAndIsLogged)
{
    // The first release's files, with their engine changed as a later release might write it.
    const auto unitText = firstRelease().getChildFile (unitFile).loadFileAsString();
    const auto pinnedText = firstRelease().getChildFile (pinnedUnitFile).loadFileAsString();
    const auto e = readExpected (firstRelease());
    ASSERT_TRUE (unitText.contains ("\"tolEngineVer\": 1,")) << unitText;
    ASSERT_TRUE (pinnedText.contains ("\"tolEngineVer\": 1,")) << pinnedText;

    struct Case { const char* engine; int loggedAs; int savedAs; };   // engine: the JSON written in place of 1; nullptr, none
    const Case cases[] = {
        { "1", 0, 1 }, { nullptr, 0, 1 }, { "0", 0, 1 }, { "\"abc\"", 0, 1 }, { "1.5", 0, 1 }, { "true", 0, 1 },
        { "[2]", 0, 1 }, { "123456789012", 0, 1 },
        { "2", 2, 2 }, { "\"3\"", 3, 3 }, { "2.0", 2, 2 }, { "40000", 32767, 40000 },
    };

    const auto withEngine = [] (const juce::String& text, const char* engine)
    {
        return engine != nullptr ? text.replace ("\"tolEngineVer\": 1,", "\"tolEngineVer\": " + juce::String (engine) + ",")
                                 : text.replace ("\"tolEngineVer\": 1,", "");
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("tolEngineVer ") + (c.engine != nullptr ? c.engine : "missing"));
        const auto logged = [&] (int storedIn) {
            return c.loggedAs != 0 ? juce::StringArray { "UNIT_FROM_NEWER_ENGINE a=" + juce::String (c.loggedAs) + " b=" + juce::String (storedIn) }
                                   : juce::StringArray();
        };

        const auto engineIn = [] (const juce::File& file) { return (int) zmox::units::readJsonObject (file)["tolEngineVer"]; };

        // Unit > Load saved rack, then Save Deza... and Pin this rack: the unit's engine goes with it.
        const auto file = scratch().getChildFile ("unit.json");
        const auto savedAgain = scratch().getChildFile ("saved again.json");
        ASSERT_TRUE (file.replaceWithText (withEngine (unitText, c.engine)));
        {
            ZMoxRackProcessor rack;
            EXPECT_TRUE (rack.getControl().loadUnitFile (file));
            EXPECT_EQ (rack.getControl().getSerial(), e.unitSerial);
            EXPECT_EQ (reportLines (rack.getControl().getEventLog(), EventCode::unitFromNewerEngine), logged (2));

            ASSERT_TRUE (rack.getControl().saveUnitFile (savedAgain, "again").wasOk());
            EXPECT_EQ (engineIn (savedAgain), c.savedAs);
            ASSERT_TRUE (rack.getControl().pinCurrentUnit().wasOk());
            EXPECT_EQ (engineIn (pinnedFile()), c.savedAs);
            pinnedFile().deleteFile();
        }

        // The pinned unit, adopted by a new instance and recalled from the menu.
        ASSERT_TRUE (pinnedFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (pinnedFile().replaceWithText (withEngine (pinnedText, c.engine)));
        {
            ZMoxRackProcessor rack;
            EXPECT_EQ (rack.getControl().getSerial(), e.pinnedSerial);
            EXPECT_EQ (reportLines (rack.getControl().getEventLog(), EventCode::unitFromNewerEngine), logged (3));

            ASSERT_TRUE (rack.getControl().setSerial (ownSerial));
            EXPECT_TRUE (rack.getControl().recallPinnedUnit());
            EXPECT_EQ (rack.getControl().getSerial(), e.pinnedSerial);
            auto twice = logged (3);
            twice.addArray (logged (3));
            EXPECT_EQ (reportLines (rack.getControl().getEventLog(), EventCode::unitFromNewerEngine), twice);

            // Use a new rack for new instances: the pinned unit is rewritten, its engine with it.
            ASSERT_TRUE (rack.getControl().stopAutoAdopt().wasOk());
            EXPECT_EQ (engineIn (pinnedFile()), c.savedAs);
        }
        pinnedFile().deleteFile();
    }
}
