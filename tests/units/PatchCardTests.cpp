// Patch cards: the JSON mapping, saving and applying through the processor, the Load Patch
// decisions and texts, and the rule that a card only runs plug-in modules the user installed.

#include "core/RackParameters.h"
#include "units/StateDocument.h"
#include "diagnostics/AtomicTextFile.h"
#include "support/RackWithProbes.h"
#include "support/UserFolders.h"
#include "units/PatchCards.h"

#include <gtest/gtest.h>

using namespace rack_test;
using zmox::EventCode;
namespace patches = zmox::patches;
using Action = patches::LoadPlan::Action;

namespace
{
    // A failed write is recorded as a test failure but the file is returned all the same, so the
    // caller carries on and may fail again further down.
    juce::File writeCard (const juce::String& name, const juce::String& text)
    {
        const auto file = documentsFolder().getChildFile ("zMox/scratch").getChildFile (name);
        file.getParentDirectory().createDirectory();
        EXPECT_TRUE (file.replaceWithText (text));
        return file;
    }

    juce::File writeCard (const juce::String& name, const juce::XmlElement& document)
    {
        // Turns the document into card text with the program's own function, so tests can alter a
        // state document and still load it as a card.
        return writeCard (name, patches::cardText (document));
    }

    // Reduces each patchLoaded event to its two values. The first is 1 when only the settings were
    // asked for and 0 for a recall; the second is 1 when the card was applied and 0 when it could
    // not be read. So { 1, 0 } is a failed request for settings only.
    std::vector<std::pair<int, int>> patchLoads (const zmox::EventLog& log)
    {
        std::vector<std::pair<int, int>> found;
        for (const auto& e : eventsWithCode (log, EventCode::patchLoaded))
            found.push_back ({ e.a, e.b });
        return found;
    }

    /** A document naming the probe in one slot, through the given module path. */
    std::unique_ptr<juce::XmlElement> documentWithProbeAt (ZMoxRackProcessor& rack, int slot, const juce::String& modulePath)
    {
        auto document = rack.createStateDocument();
        // Clears slots 0 to 7 so that the probe's slot is the only one the document names,
        // whatever the rack had loaded.
        for (int i = 0; i < 8; ++i)
            if (auto* existing = document->getChildByName ("SLOT_" + juce::String (i)))
                document->removeChildElement (existing, true);

        auto description = RackWithProbes::probeDescription();
        // Taken before the path is replaced, because JUCE works a hash of fileOrIdentifier into
        // this string. Taken afterwards, the id would change with modulePath and no longer name
        // the scanned probe.
        const auto identifier = description.createIdentifierString();
        description.fileOrIdentifier = modulePath;

        auto* element = document->createNewChildElement ("SLOT_" + juce::String (slot));
        element->setAttribute ("pluginId", identifier);
        element->setAttribute ("pluginName", description.name);
        // addChildElement takes ownership of the raw pointer, hence the release().
        element->addChildElement (description.createXml().release());
        element->setAttribute ("pluginState", "0.");
        return document;
    }
}

using PatchCards = CleanUserFolders;

TEST (PatchCardMapping, ElementBecomesAnObjectWithTagFirstAndChildrenLast)
{
    // The attributes stand as b before a on purpose: a mapping that sorted its keys would pass
    // unnoticed if they were already in alphabetical order.
    auto xml = juce::parseXML (R"(<ROOT b="2" a="x &amp; y"><PARAM id="p" value="0.5"/><EMPTY/></ROOT>)");
    ASSERT_NE (xml, nullptr);

    const auto json = patches::xmlToJson (*xml);
    juce::StringArray keys;
    for (auto& p : json.getDynamicObject()->getProperties())
        keys.add (p.name.toString());

    EXPECT_EQ (keys, juce::StringArray ({ "_tag", "b", "a", "_children" }));
    EXPECT_EQ (json["_tag"], juce::var ("ROOT"));
    EXPECT_TRUE (json["b"].isString()) << "attribute values are strings, even numeric ones";
    EXPECT_EQ (json["a"], juce::var ("x & y"));
    ASSERT_EQ (json["_children"].size(), 2);
    EXPECT_EQ (json["_children"][0]["value"], juce::var ("0.5"));
    // An element without children gets no _children key at all, not an empty array.
    EXPECT_FALSE (json["_children"][1].getDynamicObject()->hasProperty ("_children"));

    // Goes through JSON text and not just the object in memory, so that the writer and parser are
    // covered as well.
    auto back = patches::jsonToXml (juce::JSON::parse (juce::JSON::toString (json)));
    ASSERT_NE (back, nullptr);
    // With false the order of the attributes counts too, so the round trip has to keep b ahead of
    // a.
    EXPECT_TRUE (back->isEquivalentTo (xml.get(), false));
}

TEST (PatchCardMapping, NamesThatAreNotXmlNamesAreDropped)
{
    // Names with a space, a leading digit or a "<" cannot be written as XML. The two with escaped
    // non-ASCII letters are dropped too, although XML itself would allow them. Children are
    // skipped when they are not objects, or when their tag is missing, empty, not a string or not
    // a usable name.
    const auto card = juce::JSON::parse (R"({
        "_tag": "ZMOXRACK_PARAMS", "serial": "5", "bad name": "1", "1st": "2", "a<b": "3", "ok:ns": "4",
        "nested": {"x": 1}, "count": 7, "\u00c0b": "5", "a\u00b7b": "6",
        "_children": [
            {"_tag": "PARAM", "id": "inputTrim", "value": "3", "x\"y": "z"},
            {"_tag": "\u00c9T\u00c9"},
            {"_tag": "no good", "id": "lost"},
            {"_tag": "", "id": "lost"},
            {"id": "no tag"},
            "text",
            {"_tag": 12},
            {"_tag": "SLOT_1", "_children": "not an array"}
        ]})");

    auto xml = patches::jsonToXml (card);
    ASSERT_NE (xml, nullptr);

    // Left are serial, ok:ns, nested and count; the five badly named keys are gone.
    EXPECT_EQ (xml->getNumAttributes(), 4);
    EXPECT_EQ (xml->getStringAttribute ("serial"), "5");
    EXPECT_EQ (xml->getStringAttribute ("ok:ns"), "4");
    EXPECT_EQ (xml->getStringAttribute ("count"), "7");
    // A value that is an object still yields an attribute. The test checks its presence and not
    // its text.
    EXPECT_TRUE (xml->hasAttribute ("nested"));
    // Two of the eight entries survive: the PARAM and SLOT_1, whose _children is no array but
    // costs it nothing else.
    ASSERT_EQ (xml->getNumChildElements(), 2);
    // The id and the value remain; the key with a quote in it is dropped without taking its
    // element along.
    EXPECT_EQ (xml->getChildElement (0)->getNumAttributes(), 2);
    EXPECT_EQ (xml->getChildElement (1)->getTagName(), "SLOT_1");

    // What comes out must read back, or the next host save of the rack would be lost.
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);
    auto reread = zmox::state::parseStateBlock (block.getData(), block.getSize());
    ASSERT_NE (reread, nullptr);
    EXPECT_TRUE (reread->isEquivalentTo (xml.get(), false));

    // A bad name on the root leaves nothing to return, so the result is null, as it is for JSON
    // that is not an object.
    EXPECT_EQ (patches::jsonToXml (juce::JSON::parse (R"({"_tag": "has space"})")), nullptr);
    EXPECT_EQ (patches::jsonToXml (juce::var ("ZMOXRACK_PARAMS")), nullptr);
}

TEST_F (PatchCards, HandEditedCardWithBadNamesLeavesTheRackSaveable)
{
    ZMoxRackProcessor rack;
    // Mixes the kinds of damage: a bad attribute name on the root, a tag with a space, and a name
    // that starts with a dash. The value of y has a good name and holds the characters XML must
    // escape, so it has to survive the saving below.
    const auto card = writeCard ("edited.json", R"({"_tag": "ZMOXRACK_PARAMS", "zMoxPatchType": "zMox Deza",
        "odd key!": "v", "_children": [{"_tag": "PARAM", "id": "inputTrim", "value": "4.5"},
                                      {"_tag": "SLOT 2", "pluginId": "x"}, {"_tag": "EXTRA", "-x": "1", "y": "<&>\"'"}]})");

    rack.getControl().applyPatchFile (card, true);
    // The bad names do not make the load fail: it counts as applied, and the trim next to them
    // arrives.
    EXPECT_EQ (patchLoads (rack.getControl().getEventLog()), (std::vector<std::pair<int, int>> { { 1, 1 } }));
    EXPECT_NEAR (rack.getParameterTree().getRawParameterValue ("inputTrim")->load(), 4.5f, 1e-4f);

    juce::MemoryBlock saved;
    rack.getStateInformation (saved);
    // A second rack reads the saved block, because unparsable XML would only show up on loading.
    // One stateLoaded event and the trim of 4.5 prove that it parsed.
    ZMoxRackProcessor other;
    other.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (eventsWithCode (other.getControl().getEventLog(), EventCode::stateLoaded).size(), 1u);
    EXPECT_NEAR (other.getParameterTree().getRawParameterValue ("inputTrim")->load(), 4.5f, 1e-4f);
}

TEST_F (PatchCards, RecallUnitReproducesTheRackAndItsPlugInStates)
{
    RackWithProbes source;
    ASSERT_TRUE (source.load (2));
    // The note lives inside the plug-in, so finding it in the other rack shows that the card
    // carried the plug-in's own state and not just its name.
    ASSERT_TRUE (probefx::writeNote (source.probe (2), "card note"));
    ASSERT_TRUE (source.control().setSerial (-77));
    setParameter (source.rack, "inputTrim", -3.0f);
    setParameter (source.rack, "slot2_level", -6.0f);

    const auto file = documentsFolder().getChildFile ("zMox/scratch/card.json");
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (source.control().savePatchFile (file).wasOk());

    const auto bytes = fileBytes (file);
    EXPECT_EQ (bytes.substr (0, 1), "{");
    EXPECT_TRUE (onlyCrLfLineBreaks (bytes));
    EXPECT_EQ (eventsWithCode (source.control().getEventLog(), EventCode::patchSaved).size(), 1u);
    EXPECT_TRUE (eventsWithCode (source.control().getEventLog(), EventCode::saveFailed).empty());
    // Saving a card also logs one stateSaved event, beside the patchSaved event.
    EXPECT_EQ (eventsWithCode (source.control().getEventLog(), EventCode::stateSaved).size(), 1u);

    const auto plan = patches::planPatchLoad (file);
    // The card holds a usable serial, here a negative one, so the user has to be asked which way
    // to load it.
    EXPECT_EQ (plan.action, Action::askRecallOrApply);
    EXPECT_EQ (plan.header.serial, -77);

    // The receiving rack has scanned the plug-in, so the card may load it.
    RackWithProbes target;
    target.control().getKnownPluginList().addType (RackWithProbes::probeDescription());
    // Slot 5 is filled in the target only. The card says nothing of it, which makes it the witness
    // that unnamed slots are left alone.
    ASSERT_TRUE (target.load (5));
    // False asks for a recall, so the serial is taken over along with the settings.
    target.control().applyPatchFile (file, false);

    EXPECT_EQ (target.control().getSerial(), -77);
    ASSERT_NE (target.control().getSlotPlugin (2), nullptr);
    EXPECT_EQ (probefx::readRecord (target.probe (2)).note, "card note");
    ASSERT_NE (target.control().getSlotPlugin (5), nullptr) << "slots the card does not name keep their plug-in";
    EXPECT_EQ (patchLoads (target.control().getEventLog()), (std::vector<std::pair<int, int>> { { 0, 1 } }));
}

TEST_F (PatchCards, DocumentAfterSaveAndLoadEqualsTheOneBefore)
{
    RackWithProbes rack;
    // Without this entry the card could be refused its plug-in on the way back in, and the two
    // documents would differ.
    rack.control().getKnownPluginList().addType (RackWithProbes::probeDescription());
    ASSERT_TRUE (rack.load (0));
    setParameter (rack.rack, "busCompThresh", -20.0f);

    // JUCE stamps the time into every description a hosted instance reports; that one
    // attribute is the clock's, not the card's.
    const auto withoutReportTime = [] (std::unique_ptr<juce::XmlElement> document)
    {
        // Parameter elements have no PLUGIN child and are passed over.
        for (auto* slot : document->getChildIterator())
            if (auto* plugin = slot->getChildByName ("PLUGIN"))
                plugin->removeAttribute ("infoUpdateTime");
        return document;
    };

    auto before = withoutReportTime (rack.rack.createStateDocument());
    const auto file = writeCard ("same.json", *before);
    // The card is applied to the rack it came from, as a recall, so any difference afterwards
    // comes from the saving or the loading.
    rack.control().applyPatchFile (file, false);
    auto after = withoutReportTime (rack.rack.createStateDocument());

    EXPECT_TRUE (after->isEquivalentTo (before.get(), false)) << before->toString() << "\n---\n" << after->toString();
}

TEST_F (PatchCards, EmptyRackCardHoldsOnlyParameters)
{
    ZMoxRackProcessor rack;
    const auto file = documentsFolder().getChildFile ("zMox/scratch/empty.json");
    file.getParentDirectory().createDirectory();
    rack.getControl().savePatchFile (file);

    const auto json = juce::JSON::parse (file);
    EXPECT_EQ (json["_tag"], juce::var ("ZMOXRACK_PARAMS"));
    // Compared with a string because the mapping writes every attribute as one.
    EXPECT_EQ (json["tolEngineVer"], juce::var ("1"));
    EXPECT_EQ (json["zMoxPatchType"], juce::var ("zMox Deza"));

    const auto* children = json["_children"].getArray();
    ASSERT_NE (children, nullptr);
    // One child per entry of the parameter table and nothing more: empty slots leave no element in
    // the card.
    EXPECT_EQ (children->size(), (int) zmox::parameterTable().size());
    for (const auto& child : *children)
        EXPECT_EQ (child["_tag"], juce::var ("PARAM"));
}

TEST_F (PatchCards, CardsOfAnotherProductAreRefusedWithTheirName)
{
    ZMoxRackProcessor rack;
    ASSERT_TRUE (rack.getControl().setSerial (3));
    auto document = rack.createStateDocument();
    document->setAttribute ("zMoxPatchType", "zMox Console");
    // The foreign serial differs from the rack's 3, so a card that was applied in spite of its
    // product would show up in the check below.
    document->setAttribute ("serial", "99");
    const auto file = writeCard ("console.json", *document);

    const auto plan = patches::planPatchLoad (file);
    EXPECT_EQ (plan.action, Action::refuseOtherProduct);
    EXPECT_EQ (patches::wrongPatchTitle(), "Wrong Patch");
    EXPECT_EQ (patches::wrongPatchMessage (plan.otherProduct),
               "This patch was saved for zMox Console, not this unit.\nOpen it in zMox Console instead.");

    // Called without regard to the plan, because applyPatchFile has to refuse by itself and not
    // rely on its caller having asked first.
    rack.getControl().applyPatchFile (file, false);
    EXPECT_EQ (rack.getControl().getSerial(), 3);
    // A refused card logs no patchLoaded event at all, unlike an unreadable file, which logs one
    // with 0 as its second value.
    EXPECT_TRUE (patchLoads (rack.getControl().getEventLog()).empty());

    // Refused on the JSON alone, even when the rest does not convert.
    EXPECT_EQ (patches::planPatchLoad (writeCard ("broken.json", R"({"zMoxPatchType": "zTape"})")).otherProduct, "zTape");
}

TEST_F (PatchCards, CardsWithoutASerialApplyAtOnceAndKeepTheUnit)
{
    ZMoxRackProcessor rack;
    ASSERT_TRUE (rack.getControl().setSerial (11));

    // The empty string stands for a card with no serial attribute. Zero and text that is not a
    // number have to be treated the same way.
    for (auto* serial : { "", "0", "abc" })
    {
        SCOPED_TRACE (serial);
        auto document = rack.createStateDocument();
        // With the product name gone as well, the card must still be accepted: only a different
        // name leads to a refusal.
        document->removeAttribute ("zMoxPatchType");
        if (*serial == 0)
            document->removeAttribute ("serial");
        else
            document->setAttribute ("serial", serial);

        const auto file = writeCard ("noserial.json", *document);
        const auto plan = patches::planPatchLoad (file);
        EXPECT_EQ (plan.action, Action::applyAtOnce);
        EXPECT_FALSE (plan.header.hasSerial);

        // Even a request to recall keeps serial 11, because the card has no unit to bring back.
        rack.getControl().applyPatchFile (file, false);
        EXPECT_EQ (rack.getControl().getSerial(), 11);
    }
}

TEST_F (PatchCards, AParameterADocumentLeavesOutTakesItsDefault)
{
    // A card written before a parameter existed, or a project from such a release, is the whole
    // rack all the same: what it does not name is at rest, not what the rack had before.
    struct Case { const char* name; bool asProject; };
    // The same document goes in by both routes, since a card and a host project must treat missing
    // parameters alike.
    for (const auto& c : { Case { "patch card", false }, Case { "host project", true } })
    {
        SCOPED_TRACE (c.name);
        ZMoxRackProcessor source;
        setParameter (source, "inputTrim", 4.5f);
        auto document = source.createStateDocument();
        // Removes the whole PARAM elements, so the document is silent about these two and does not
        // set them to zero.
        for (const char* left : { "busSatDrive", "slot2_level" })
            if (auto* param = document->getChildByAttribute ("id", left))
                document->removeChildElement (param, true);

        ZMoxRackProcessor rack;
        // Both parameters start away from their defaults. Had they been at rest already, a loader
        // that skipped missing entries would pass.
        setParameter (rack, "busSatDrive", 70.0f);
        setParameter (rack, "slot2_level", -6.0f);

        if (c.asProject)
        {
            juce::MemoryBlock block;
            juce::AudioProcessor::copyXmlToBinary (*document, block);
            rack.setStateInformation (block.getData(), (int) block.getSize());
        }
        else
        {
            // Leaves the document with settings alone, in keeping with the call below, which asks
            // to keep the unit.
            document->removeAttribute ("serial");
            rack.getControl().applyPatchDocument (document.get(), true);
        }

        // Shows that the document was applied, so the zeros that follow are not those of an
        // untouched rack.
        EXPECT_NEAR (rack.getParameterTree().getRawParameterValue ("inputTrim")->load(), 4.5f, 1e-4f);
        EXPECT_EQ (rack.getParameterTree().getRawParameterValue ("busSatDrive")->load(), 0.0f);
        EXPECT_EQ (rack.getParameterTree().getRawParameterValue ("slot2_level")->load(), 0.0f);
    }
}

TEST_F (PatchCards, OwnCardStillAsksAndShowsTheSameSerialTwice)
{
    ZMoxRackProcessor rack;
    ASSERT_TRUE (rack.getControl().setSerial (0x1234ABCD));
    const auto file = documentsFolder().getChildFile ("zMox/scratch/Mine.json");
    file.getParentDirectory().createDirectory();
    rack.getControl().savePatchFile (file);

    const auto plan = patches::planPatchLoad (file);
    // Having the same serial as the card is no reason to skip the question.
    ASSERT_EQ (plan.action, Action::askRecallOrApply);

    // The title shows the file's name without its folder and extension.
    EXPECT_EQ (patches::choiceDialogTitle (file), "Load Patch  -  Mine");
    // Serials appear as sixteen hexadecimal digits filled up with zeros: 0x1234ABCD becomes
    // 000000001234ABCD. The first is the card's and the second the rack's, equal here.
    EXPECT_EQ (patches::choiceDialogMessage (plan.header.serial, rack.getControl().getSerial()),
               "Saved unit  S/N 000000001234ABCD\n\nRecall Unit\nBring back this exact unit - its built-in character "
               "and all its settings. The box you saved, as it was.\n\nApply Settings Only\nKeep your current unit "
               "(S/N 000000001234ABCD) and drop the saved settings on top. Same knobs, your machine.");
    EXPECT_EQ (patches::choiceDialogButtons(), juce::StringArray ({ "Recall Unit", "Apply Settings Only", "Cancel" }));
    // juce::Time counts months from zero, so the 8 given as month is September and appears as 09
    // in the name.
    EXPECT_EQ (patches::proposedPatchFileName (juce::Time (2026, 8, 8, 2, 51, 47)), "zMox Deza patch 2026-09-08 025147.json");
}

TEST_F (PatchCards, RawStateBlockUnderAnyNameLoadsLikeACard)
{
    ZMoxRackProcessor source;
    ASSERT_TRUE (source.getControl().setSerial (-1234));
    setParameter (source, "outputTrim", 2.0f);
    juce::MemoryBlock block;
    source.getStateInformation (block);

    const auto file = documentsFolder().getChildFile ("zMox/scratch/project chunk.dat");
    file.getParentDirectory().createDirectory();
    // The bytes are the block a host would store, not JSON, and the extension is no help either,
    // so the reader has to go by the content.
    ASSERT_TRUE (file.replaceWithData (block.getData(), block.getSize()));

    const auto header = patches::readPatchHeader (file);
    // The header is readable without applying anything, which is what the decision about loading
    // depends on.
    EXPECT_TRUE (header.hasSerial);
    EXPECT_EQ (header.serial, -1234);
    EXPECT_EQ (header.patchType, "zMox Deza");

    ZMoxRackProcessor target;
    target.getControl().applyPatchFile (file, false);
    EXPECT_EQ (target.getControl().getSerial(), -1234);
    EXPECT_NEAR (target.getParameterTree().getRawParameterValue ("outputTrim")->load(), 2.0f, 1e-4f);
}

TEST_F (PatchCards, UnreadableFilesChangeNothingAndLogWhatWasAsked)
{
    ZMoxRackProcessor rack;
    ASSERT_TRUE (rack.getControl().setSerial (8));
    // The whole state as text, so that a change to any parameter, slot or attribute would show in
    // the comparison at the end.
    const auto before = rack.createStateDocument()->toString();

    // Cut off after the first key, so it starts like a card but does not parse.
    const auto garbage = writeCard ("garbage.json", "{\"_tag\": ");
    rack.getControl().applyPatchFile (garbage, true);
    rack.getControl().applyPatchFile (garbage, false);
    rack.getControl().applyPatchFile (documentsFolder().getChildFile ("nowhere.json"), false);

    // The first value repeats the request (settings only, then two recalls) and the second is 0
    // each time. The file that does not exist is logged just like the broken one.
    EXPECT_EQ (patchLoads (rack.getControl().getEventLog()), (std::vector<std::pair<int, int>> { { 1, 0 }, { 0, 0 }, { 0, 0 } }));
    EXPECT_EQ (rack.createStateDocument()->toString(), before);
    EXPECT_FALSE (patches::readPatchHeader (garbage).hasSerial);
}

TEST_F (PatchCards, ApplySettingsOnlyKeepsTheUnitButTakesEverythingElse)
{
    ZMoxRackProcessor source;
    ASSERT_TRUE (source.getControl().setSerial (500));
    setParameter (source, "preampDrive", 7.0f);
    // This card carries serial 500, so the load has a unit it could wrongly take over.
    const auto file = writeCard ("settings.json", *source.createStateDocument());

    ZMoxRackProcessor target;
    ASSERT_TRUE (target.getControl().setSerial (600));
    target.getControl().applyPatchFile (file, true);

    // The target keeps its own 600 while the drive below comes from the card.
    EXPECT_EQ (target.getControl().getSerial(), 600);
    EXPECT_NEAR (target.getParameterTree().getRawParameterValue ("preampDrive")->load(), 7.0f, 1e-4f);
    EXPECT_EQ (patchLoads (target.getControl().getEventLog()), (std::vector<std::pair<int, int>> { { 1, 1 } }));
}

TEST_F (PatchCards, CardsRunOnlyPlugInModulesTheUserInstalled)
{
    const auto probePath = probefx::bundle().getFullPathName();

    // ~/.vst3 is a standard VST3 folder; the link makes the probe "installed" there.
    const auto installed = privateHome().getChildFile (".vst3/ProbeFx.vst3");
    installed.getParentDirectory().createDirectory();
    // Removes what an interrupted run may have left. By default deleteRecursively does not follow
    // links, so the probe's bundle behind an old link stays in place.
    installed.deleteRecursively();
    ASSERT_TRUE (probefx::bundle().createSymbolicLink (installed, true));

    struct Case
    {
        const char* what;
        juce::String modulePath;
        bool listedAsKnown;
        // Also decides the expected number of faults: a module that is refused logs one
        // pluginFaulted event, one that loads logs none.
        bool cardLoads;
    };

    // In the fourth case the three ".." steps climb from /usr/lib/vst3 to the root, so the path
    // begins with a standard folder yet ends at the probe's real location. Comparing the beginning
    // of the path would accept it; it has to be resolved first.
    const Case cases[] = {
        { "unknown module outside the standard folders", probePath, false, false },
        { "module the scan found",                        probePath, true,  true },
        { "module in ~/.vst3",                            installed.getFullPathName(), false, true },
        { "escape from a standard folder with ..",        "/usr/lib/vst3/../../.." + probePath, false, false },
        { "relative path",                                "ProbeFx.vst3", false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RackWithProbes r;
        // The slot is occupied before the card arrives, so a refusal must also leave it empty and
        // not keep the plug-in that was there.
        ASSERT_TRUE (r.load (1));
        if (c.listedAsKnown)
            r.control().getKnownPluginList().addType (RackWithProbes::probeDescription());

        auto document = documentWithProbeAt (r.rack, 1, c.modulePath);
        // An id matching a scanned type would load the probe by itself, as the last part of this
        // test shows. Spoiling it leaves the module path as the thing that decides.
        document->getChildByName ("SLOT_1")->setAttribute ("pluginId", "not a scanned type");
        r.control().applyPatchFile (writeCard ("module.json", *document), true);

        EXPECT_EQ (r.control().getSlotPlugin (1) != nullptr, c.cardLoads);
        EXPECT_EQ (eventsWithCode (r.control().getEventLog(), EventCode::pluginFaulted).size(), c.cardLoads ? 0u : 1u);
        EXPECT_FALSE (r.control().hasKeptSlotElement (1)) << "a card's slot element never travels into a project";
    }

    // A card whose module is refused still loads the plug-in when its id names a scanned type.
    RackWithProbes r;
    r.control().getKnownPluginList().addType (RackWithProbes::probeDescription());
    // The id stays that of the scanned probe while the path points elsewhere, so the plug-in can
    // be found through the list alone.
    auto document = documentWithProbeAt (r.rack, 4, "/tmp/elsewhere/ProbeFx.vst3");
    r.control().applyPatchFile (writeCard ("fallback.json", *document), true);
    ASSERT_NE (r.control().getSlotPlugin (4), nullptr);
    EXPECT_EQ (r.control().getSlotName (4), "ProbeFx");

    // Deletes the link and not the bundle it points to, so later tests do not find the probe
    // installed.
    installed.deleteFile();
}
