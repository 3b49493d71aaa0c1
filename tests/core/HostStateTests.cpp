// The state block the host keeps in its projects: its layout, the restore procedure, and what
// happens to slots whose plug-ins are missing.

#include "units/StateDocument.h"
#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace rack_test;
using zmox::EventCode;

namespace
{
    /** The rack's parameters, which come first in a saved document, before the slots. */
    int parameterCount()   { return (int) zmox::parameterTable().size(); }

    // Overwrites four bytes in place, lowest byte first, so the string must already hold at least
    // at + 4 bytes. The value 0x21324356 becomes the bytes 56 43 32 21.
    void putLittleEndian (std::string& bytes, size_t at, juce::uint32 value)
    {
        for (size_t i = 0; i < 4; ++i)
            bytes[at + i] = (char) ((value >> (8 * i)) & 0xffu);
    }

    // Saves through the host's entry point and reads the result with JUCE's own reader, not the
    // rack's, so a null return means that JUCE cannot read what the rack wrote. A caller that also
    // needs the raw bytes passes blockOut.
    std::unique_ptr<juce::XmlElement> savedDocument (ZMoxRackProcessor& rack, juce::MemoryBlock* blockOut = nullptr)
    {
        juce::MemoryBlock block;
        rack.getStateInformation (block);
        if (blockOut != nullptr)
            *blockOut = block;
        return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    }

    /** The rack's document without its slot elements: restoring it touches no slot. */
    std::unique_ptr<juce::XmlElement> parametersOnly (ZMoxRackProcessor& rack)
    {
        auto document = rack.createStateDocument();
        // Slots are numbered 0 to 7. The second argument of removeChildElement deletes the element
        // as well as detaching it.
        for (int i = 0; i < 8; ++i)
            if (auto* slot = document->getChildByName ("SLOT_" + juce::String (i)))
                document->removeChildElement (slot, true);
        return document;
    }

    // Packs the document with JUCE's own writer and hands it over as bytes, so a restore here
    // passes through the rack's block reader as it would with a host.
    void restore (ZMoxRackProcessor& rack, const juce::XmlElement& document)
    {
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (document, block);
        rack.setStateInformation (block.getData(), (int) block.getSize());
    }

    // Keeps the order in which the element holds its attributes, so comparing the result with a
    // list checks the order as well as the names.
    juce::StringArray attributeNames (const juce::XmlElement& element)
    {
        juce::StringArray names;
        for (int i = 0; i < element.getNumAttributes(); ++i)
            names.add (element.getAttributeName (i));
        return names;
    }

    // Counts duplicates too, which getChildByName would hide because it returns the first match.
    int countChildren (const juce::XmlElement& element, const juce::String& tag)
    {
        int n = 0;
        for (auto* child : element.getChildIterator())
            n += child->hasTagName (tag) ? 1 : 0;
        return n;
    }

    /** The note the probe in a saved slot element carries in its own state. */
    juce::String probeNoteIn (const juce::XmlElement& slotElement)
    {
        juce::MemoryBlock bytes;
        // A text that does not decode and bytes that hold no probe state give different markers,
        // so a failed comparison tells which step went wrong.
        if (! zmox::state::decodeBase64Block (slotElement.getStringAttribute ("pluginState"), bytes))
            return "<undecodable>";
        auto probeState = probefx::stateFromHostBytes (bytes);
        return probeState != nullptr ? probeState->getStringAttribute ("note") : "<no probe state>";
    }

    // Builds a slot element that names its plug-in completely but points to a file that does not
    // exist. The slot can therefore be identified while loading fails, unlike an element with an
    // empty PLUGIN child.
    std::unique_ptr<juce::XmlElement> missingPluginSlot (int slot)
    {
        auto description = RackWithProbes::probeDescription();
        description.name = "Vanished";
        description.fileOrIdentifier = "/nonexistent/Vanished.vst3";

        auto element = std::make_unique<juce::XmlElement> ("SLOT_" + juce::String (slot));
        element->setAttribute ("pluginId", description.createIdentifierString());
        element->setAttribute ("pluginName", description.name);
        // The parent element takes ownership of the child, hence the release.
        element->addChildElement (description.createXml().release());
        // The number before the dot is the byte count. Six characters carry 36 bits, enough for
        // the four bytes announced, so the text is well formed.
        element->setAttribute ("pluginState", "4.ABCDEF");
        return element;
    }
}

TEST (HostState, EmptyRackWritesTheWrappedDocumentWithFiveRootAttributes)
{
    ZMoxRackProcessor rack;
    // One above the smallest 64-bit integer. A detour through a 32-bit integer or a double would
    // not bring back this exact number.
    ASSERT_TRUE (rack.getControl().setSerial (-9223372036854775807LL));

    juce::MemoryBlock block;
    auto document = savedDocument (rack, &block);
    ASSERT_NE (document, nullptr);

    const auto* bytes = static_cast<const juce::uint8*> (block.getData());
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    // The block is a four-byte magic, a four-byte text length, the text and a closing zero. The
    // length field counts the text alone, so it is the block size less 8 and less 1.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);
    const std::string text (reinterpret_cast<const char*> (bytes) + 8, block.getSize() - 9);
    EXPECT_EQ (text.find ('\n'), std::string::npos) << "the text is written as a single line";

    EXPECT_EQ (document->getTagName(), "ZMOXRACK_PARAMS");
    // The order of the attributes is part of what is checked.
    EXPECT_EQ (attributeNames (*document), juce::StringArray ({ "zMoxRackVersion", "serial", "tolEngineVer", "zMoxPatchType", "zMoxProgram" }));
    EXPECT_EQ (document->getStringAttribute ("zMoxRackVersion"), "1.0");
    EXPECT_EQ (document->getStringAttribute ("serial"), "-9223372036854775807");
    EXPECT_EQ (document->getStringAttribute ("tolEngineVer"), "1");
    EXPECT_EQ (document->getStringAttribute ("zMoxPatchType"), "zMox Deza");
    EXPECT_EQ (document->getStringAttribute ("zMoxProgram"), "Default");

    // With no slot occupied, the parameters are the only children.
    EXPECT_EQ (document->getNumChildElements(), parameterCount());
    for (auto* child : document->getChildIterator())
    {
        EXPECT_EQ (child->getTagName(), "PARAM");
        EXPECT_EQ (attributeNames (*child), juce::StringArray ({ "id", "value" }));
    }

    // Real values, not normalised.
    setParameter (rack, "outputTrim", -12.0f);
    EXPECT_NEAR (savedDocument (rack)->getChildByAttribute ("id", "outputTrim")->getDoubleAttribute ("value"), -12.0, 1e-4);
}

// Checks one occupied slot in full: a single element after the parameters, its attributes in
// order, the plug-in's description as its only child, and the plug-in's own state.
TEST (HostState, OccupiedSlotCarriesItsDescriptionAndItsOwnState)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (2));
    ASSERT_TRUE (probefx::writeNote (r.probe (2), "first"));

    auto document = savedDocument (r.rack);
    ASSERT_NE (document, nullptr);
    ASSERT_EQ (countChildren (*document, "SLOT_2"), 1);
    EXPECT_EQ (document->getNumChildElements(), parameterCount() + 1);

    auto* slot = document->getChildByName ("SLOT_2");
    EXPECT_EQ (attributeNames (*slot), juce::StringArray ({ "pluginId", "pluginName", "pluginState" }));
    EXPECT_EQ (slot->getStringAttribute ("pluginId"), RackWithProbes::probeDescription().createIdentifierString());
    EXPECT_EQ (slot->getStringAttribute ("pluginName"), "ProbeFx");
    // Children count from zero, so the index parameterCount() is the first place after the
    // parameters. The pointers are compared, which shows it is the same element and not a similar
    // one.
    EXPECT_EQ (document->getChildElement (parameterCount()), slot) << "slot elements follow the parameters";

    // JUCE stamps the moment of every report into the description; the rest must match.
    juce::PluginDescription reported;
    r.probe (2).fillInPluginDescription (reported);
    auto expected = reported.createXml();
    ASSERT_EQ (slot->getNumChildElements(), 1);
    auto* written = slot->getChildElement (0);
    EXPECT_EQ (written->getTagName(), "PLUGIN");
    // The stamp is a hexadecimal count of milliseconds. The save and the report above happen at
    // different moments, so the two may lie up to 60000 ms, one minute, apart.
    EXPECT_NEAR ((double) written->getStringAttribute ("infoUpdateTime").getHexValue64(),
                 (double) expected->getStringAttribute ("infoUpdateTime").getHexValue64(), 60000.0);
    // Once the stamp is gone from both sides, isEquivalentTo can compare all the rest. Its false
    // argument makes attribute order count.
    written->removeAttribute ("infoUpdateTime");
    expected->removeAttribute ("infoUpdateTime");
    EXPECT_TRUE (written->isEquivalentTo (expected.get(), false));
    EXPECT_EQ (probeNoteIn (*slot), "first");
}

TEST (HostState, ChangedPlugInStateSurvivesTheSecondRoundTrip)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (2));
    ASSERT_TRUE (probefx::writeNote (r.probe (2), "before"));

    auto first = savedDocument (r.rack);
    // Restoring into the same rack puts the saved slot element into its parameter tree. The note
    // then changes, so the next save has to take the state from the live probe and not from that
    // older copy.
    restore (r.rack, *first);
    ASSERT_TRUE (probefx::writeNote (r.probe (2), "after"));

    auto second = savedDocument (r.rack);
    EXPECT_EQ (countChildren (*second, "SLOT_2"), 1) << "the restored tree's own slot element is not saved again";
    EXPECT_EQ (second->getNumChildElements(), parameterCount() + 1);

    // A new rack has no probe of its own in the slot, so the note read below can only come from
    // the document.
    RackWithProbes fresh;
    restore (fresh.rack, *second);
    ASSERT_NE (fresh.control().getSlotPlugin (2), nullptr);
    EXPECT_EQ (probefx::readRecord (fresh.probe (2)).note, "after");

    // The same document twice gives the same rack.
    restore (fresh.rack, *second);
    EXPECT_EQ (probefx::readRecord (fresh.probe (2)).note, "after");
    EXPECT_EQ (countChildren (*savedDocument (fresh.rack), "SLOT_2"), 1);
}

// A slot that the document does not mention is left alone: absence is no order to unload. The
// serial and the parameters are still taken over from the same document.
TEST (HostState, EmptyRackDocumentLeavesLoadedPlugInsInPlace)
{
    ZMoxRackProcessor empty;
    ASSERT_TRUE (empty.getControl().setSerial (4321));
    setParameter (empty, "inputTrim", 6.0f);
    auto document = savedDocument (empty);

    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    ASSERT_TRUE (r.load (7));
    restore (r.rack, *document);

    EXPECT_NE (r.control().getSlotPlugin (0), nullptr);
    EXPECT_NE (r.control().getSlotPlugin (7), nullptr);
    EXPECT_EQ (r.control().getSerial(), 4321);
    EXPECT_NEAR (r.rack.getParameterTree().getRawParameterValue ("inputTrim")->load(), 6.0f, 1e-4f);
    // The pointers alone would not rule out a removal followed by a reload, so the log is checked
    // too.
    EXPECT_TRUE (eventsWithCode (r.control().getEventLog(), EventCode::pluginRemoved).empty());
}

TEST (HostState, RemovedPlugInStaysRemovedAfterTheNextSave)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (2));
    // The restore comes before the removal on purpose. It leaves the slot's element in the
    // restored tree, and the save after the removal must not write that element back.
    restore (r.rack, *savedDocument (r.rack));
    r.control().removePluginFromSlot (2);

    auto document = savedDocument (r.rack);
    EXPECT_EQ (document->getChildByName ("SLOT_2"), nullptr);

    RackWithProbes fresh;
    restore (fresh.rack, *document);
    EXPECT_EQ (fresh.control().getSlotPlugin (2), nullptr);
}

TEST (HostState, UnusablePluginChildFallsBackToTheKnownList)
{
    // None of these children is enough to find the plug-in by. The null entry stands for a slot
    // element without a PLUGIN child.
    const char* damagedChildren[] = { "<PLUGIN/>", "<PLUGIN name=\"ProbeFx\" format=\"VST3\"/>", "<PLUGIN file=\"/x.vst3\"/>", nullptr };

    for (auto* damaged : damagedChildren)
    {
        SCOPED_TRACE (damaged != nullptr ? damaged : "no PLUGIN child");
        RackWithProbes r;
        // The list must hold the probe before the restore, because the fallback looks it up there.
        // The pluginId set below is the identifier of this same description.
        r.control().getKnownPluginList().addType (RackWithProbes::probeDescription());

        auto document = r.rack.createStateDocument();
        auto* slot = document->createNewChildElement ("SLOT_3");
        slot->setAttribute ("pluginId", RackWithProbes::probeDescription().createIdentifierString());
        slot->setAttribute ("pluginName", "ProbeFx");
        if (damaged != nullptr)
            slot->addChildElement (juce::parseXML (damaged).release());
        slot->setAttribute ("pluginState", "");

        restore (r.rack, *document);
        EXPECT_NE (r.control().getSlotPlugin (3), nullptr);
        EXPECT_EQ (r.control().getSlotName (3), "ProbeFx");
    }
}

// Slot 4 is occupied and slot 6 is empty, and both get an element that leads to no plug-in. The
// loaded plug-in stays, the empty slot stays empty, and neither counts as a fault or a removal.
TEST (HostState, UnidentifiableSlotKeepsWhatItHeldAndLogsNothing)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (4));

    // Starting without slot elements makes the one added for slot 4 the only SLOT_4 in the
    // document.
    auto document = parametersOnly (r.rack);
    for (int slot : { 4, 6 })
    {
        auto* element = document->createNewChildElement ("SLOT_" + juce::String (slot));
        element->setAttribute ("pluginId", "VST3-Nothing-0-0");
        element->addChildElement (juce::parseXML ("<PLUGIN/>").release());
    }

    restore (r.rack, *document);
    EXPECT_NE (r.control().getSlotPlugin (4), nullptr);
    EXPECT_EQ (r.control().getSlotPlugin (6), nullptr);
    EXPECT_TRUE (eventsWithCode (r.control().getEventLog(), EventCode::pluginFaulted).empty());
    EXPECT_TRUE (eventsWithCode (r.control().getEventLog(), EventCode::pluginRemoved).empty());

    // The empty slot still names what the project had there.
    EXPECT_TRUE (r.control().hasKeptSlotElement (6));
    EXPECT_NE (savedDocument (r.rack)->getChildByName ("SLOT_6"), nullptr);
}

// 77 is the serial held before each restore, so a case that expects 77 is one whose text must be
// ignored. The text has to be one whole number that is not zero and fits 64 signed bits:
// 9223372036854775807 just fits, 99999999999999999999 does not.
TEST (HostState, SerialIsRestoredOnlyFromANonZeroNumber)
{
    const struct { const char* text; std::int64_t expected; } cases[] = {
        { "-5", -5 }, { "9223372036854775807", 9223372036854775807LL }, { "0", 77 }, { "abc", 77 },
        { "", 77 }, { "12 34", 77 }, { "99999999999999999999", 77 }, { nullptr, 77 },
    };

    ZMoxRackProcessor rack;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text != nullptr ? c.text : "no serial attribute");
        // One rack serves all the cases, so the serial is set afresh each time. Otherwise the -5
        // of the first case would carry over into those that expect no change.
        ASSERT_TRUE (rack.getControl().setSerial (77));
        auto document = rack.createStateDocument();
        if (c.text != nullptr)
            document->setAttribute ("serial", c.text);
        else
            document->removeAttribute ("serial");

        restore (rack, *document);
        EXPECT_EQ (rack.getControl().getSerial(), c.expected);
    }
}

// Covers three slots in one restore: slot 1 is occupied and its element names a plug-in that
// cannot be loaded, slot 3 is empty and gets a probe, and slot 5 is occupied but not mentioned.
TEST (HostState, MissingPlugInEmptiesOnlyItsSlotAndItsElementIsKept)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (1));
    ASSERT_TRUE (r.load (5));

    auto document = parametersOnly (r.rack);
    auto missing = missingPluginSlot (1);
    // The document owns and gets a copy, so the original stays available for the comparison after
    // the save.
    document->addChildElement (new juce::XmlElement (*missing));
    auto* present = document->createNewChildElement ("SLOT_3");
    present->setAttribute ("pluginId", "");
    present->addChildElement (RackWithProbes::probeDescription().createXml().release());

    restore (r.rack, *document);

    // The element identifies a plug-in, so the former occupant has to go even though the new one
    // fails to load. Keeping it would let the project play through the wrong plug-in.
    EXPECT_EQ (r.control().getSlotPlugin (1), nullptr);
    EXPECT_NE (r.control().getSlotPlugin (3), nullptr);
    EXPECT_NE (r.control().getSlotPlugin (5), nullptr);
    const auto faults = eventsWithCode (r.control().getEventLog(), EventCode::pluginFaulted);
    ASSERT_EQ (faults.size(), 1u);
    // The event's field a carries the slot number.
    EXPECT_EQ (faults[0].a, 1);

    // Saving does not lose the slot the project named: it goes back exactly as it came.
    auto saved = savedDocument (r.rack);
    auto* kept = saved->getChildByName ("SLOT_1");
    ASSERT_NE (kept, nullptr);
    EXPECT_TRUE (kept->isEquivalentTo (missing.get(), false));
    // SLOT_1 comes directly after the parameters, ahead of the elements of slots 3 and 5, although
    // it is a kept element and they describe live plug-ins.
    EXPECT_EQ (saved->getChildElement (parameterCount()), kept) << "slots stay in slot order";

    RackWithProbes reopened;
    // The second rack cannot load the plug-in either, so the element has to survive a further
    // round of restoring and saving.
    restore (reopened.rack, *saved);
    ASSERT_NE (savedDocument (reopened.rack)->getChildByName ("SLOT_1"), nullptr);

    // Anything the user does with the slot ends the keeping.
    reopened.control().removePluginFromSlot (1);
    EXPECT_EQ (savedDocument (reopened.rack)->getChildByName ("SLOT_1"), nullptr);

    // The other way to end the keeping: a plug-in is loaded over the kept slot. Removing it
    // afterwards must not bring the old element back.
    ASSERT_TRUE (r.load (1));
    r.control().removePluginFromSlot (1);
    EXPECT_EQ (savedDocument (r.rack)->getChildByName ("SLOT_1"), nullptr);
}

TEST (HostState, KeptSlotElementWithStrayTextStillSaves)
{
    // Text before an element with several attributes once took the single-line writer down.
    const auto text = R"(<ZMOXRACK_PARAMS serial="-5"><SLOT_1 pluginId="x">stray<PLUGIN name="Vanished" format="VST3" )"
                      R"(file="/nonexistent/Vanished.vst3" manufacturer="Nobody" category="Fx"><X a="1"/>more</PLUGIN></SLOT_1></ZMOXRACK_PARAMS>)";

    ZMoxRackProcessor rack;
    // The parsed document goes straight to the rack without passing through a state block, so the
    // stray text nodes reach the kept element and the writer has to cope with them.
    rack.restoreFromDocument (*juce::parseXML (text), true);
    ASSERT_TRUE (rack.getControl().hasKeptSlotElement (1));

    auto saved = savedDocument (rack);
    ASSERT_NE (saved, nullptr);
    auto* kept = saved->getChildByName ("SLOT_1");
    ASSERT_NE (kept, nullptr);
    EXPECT_EQ (kept->getChildByName ("PLUGIN")->getStringAttribute ("file"), "/nonexistent/Vanished.vst3");
    // The child beside the stray text has to come through the save as well.
    EXPECT_NE (kept->getChildByName ("PLUGIN")->getChildByName ("X"), nullptr);
}

TEST (HostState, SavedAndLoadedSizesAreLoggedInClampedKibibytes)
{
    // Sizes are divided by 1024 and rounded down, so 5000000 bytes give 4882 and not 4883. 40 MiB
    // would be 40960 KiB and is capped at 32767, the largest signed 16-bit value.
    const struct { size_t bytes; int kib; } cases[] = { { 5000000, 4882 }, { 40u * 1024 * 1024, 32767 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bytes);
        ZMoxRackProcessor rack;
        juce::MemoryBlock block;

        // A root attribute of the right length makes the block exactly the wanted size.
        for (int padding = 0, attempt = 0; attempt < 3 && block.getSize() != c.bytes; ++attempt)
        {
            // The first pass starts from an empty block and asks for the full size as padding,
            // which overshoots by the size of the rest of the document. The second subtracts that
            // excess: with 2000 bytes of other content, 5000000 becomes 4998000. The third pass is
            // a reserve.
            padding += (int) c.bytes - (int) block.getSize();
            auto document = rack.createStateDocument();
            document->setAttribute ("padding", juce::String::repeatedString ("p", juce::jmax (0, padding)));
            rack.restoreFromDocument (*document, true);
            rack.getStateInformation (block);
        }

        ASSERT_EQ (block.getSize(), c.bytes);
        // The loop above logs one save per pass, so the last entry is the one for the block of the
        // wanted size.
        EXPECT_EQ (eventsWithCode (rack.getControl().getEventLog(), EventCode::stateSaved).back().a, c.kib);

        rack.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (eventsWithCode (rack.getControl().getEventLog(), EventCode::stateLoaded).back().a, c.kib);
    }
}

TEST (HostState, BytesThatAreNotAStateBlockChangeNothing)
{
    // The declared length is separate from the text, so a case can state a length that does not
    // match. The closing zero is added after the text and is not part of that length.
    const auto wrap = [] (const std::string& text, juce::uint32 declared)
    {
        std::string bytes (8, '\0');
        putLittleEndian (bytes, 0, 0x21324356);
        putLittleEndian (bytes, 4, declared);
        return bytes + text + '\0';
    };
    const auto block = [&wrap] (const std::string& text) { return wrap (text, (juce::uint32) text.size()); };

    // Opens 100000 elements and closes none. A reader that recurses once per level without a limit
    // could run out of stack here.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";

    // The entity a contains itself twice, so each expansion would double the work and never end.
    const std::string laughs = "<!DOCTYPE r [<!ENTITY a \"&a;&a;\">]><ZMOXRACK_PARAMS x=\"&a;\"/>";

    // The serial in these texts is 5 while the rack below holds 31, so a block that was accepted
    // would show. A declared length of 0xFFFFFFFF is -1 when read as a signed number, and 27 is
    // exactly the length of the root tag without its end.
    const std::vector<std::pair<const char*, std::string>> cases {
        { "nothing", "" },
        { "magic alone", wrap ("", 0).substr (0, 8) },
        { "negative length", wrap ("<ZMOXRACK_PARAMS serial=\"5\"/>", 0xFFFFFFFFu) },
        { "zero length", wrap ("<ZMOXRACK_PARAMS serial=\"5\"/>", 0) },
        { "wrong magic", "XXXX" + wrap ("<ZMOXRACK_PARAMS serial=\"5\"/>", 30).substr (4) },
        { "cut inside the root tag", wrap ("<ZMOXRACK_PARAMS serial=\"5\"", 27) },
        { "invalid UTF-8", wrap ("<ZMOXRACK_PARAMS serial=\"5\" x=\"\xC3\x28\xF0\"/>", 40) },
        { "deep nesting", wrap (deep, (juce::uint32) deep.size()) },
        { "entity expansion", wrap (laughs, (juce::uint32) laughs.size()) },
        { "instruction inside an element", block ("<ZMOXRACK_PARAMS serial=\"5\"><?pi?>x</ZMOXRACK_PARAMS>") },
        { "instruction behind a broken attribute", block ("<ZMOXRACK_PARAMS serial=\"5\"><PARAM id=\"a\" v x=\"v<?pi?>v\"/></ZMOXRACK_PARAMS>") },
        { "reference cut short at the end", block ("<ZMOXRACK_PARAMS serial=\"5\" x=\"&#x\"/>&#x") },
        { "reference beyond Unicode", block ("<ZMOXRACK_PARAMS serial=\"5\" x=\"&#x110000;\"/>") },
        { "undeclared entity", block ("<ZMOXRACK_PARAMS serial=\"5\" x=\"&nbsp;\"/>") },
        // JUCE's reader leaves a tag at a character it does not take there and reads on as
        // content: this one (found by the fuzz campaign) sends it round for ever.
        { "ampersand inside a tag", block ("<ZMOXRACK_PARAMS serial=\"5\"><i&/></S;<?50?>S") },
        { "markup inside a close tag", block ("<ZMOXRACK_PARAMS serial=\"5\"><a></a x=\"<b>\"></ZMOXRACK_PARAMS>") },
        { "plain text", "serial=5" },
    };

    ZMoxRackProcessor rack;
    ASSERT_TRUE (rack.getControl().setSerial (31));
    // The whole document is kept as text, so a change to any parameter or attribute shows, not
    // just one to the serial.
    const auto before = rack.createStateDocument()->toString();

    for (const auto& [what, bytes] : cases)
    {
        SCOPED_TRACE (what);
        rack.setStateInformation (bytes.data(), (int) bytes.size());
        EXPECT_EQ (rack.getControl().getSerial(), 31);
        EXPECT_EQ (rack.createStateDocument()->toString(), before);
    }

    // A real block cut short anywhere, as a host with a damaged project would hand it over.
    ZMoxRackProcessor other;
    ASSERT_TRUE (other.getControl().setSerial (5));
    setParameter (other, "inputTrim", 9.0f);
    juce::MemoryBlock full;
    other.getStateInformation (full);

    // The longest cut leaves off two bytes. Leaving off just the closing zero would still hand
    // over the complete text. The first 200 lengths are tried one by one to cover the header and
    // the root tag, then every 53rd to save time.
    for (size_t length = 0; length + 1 < full.getSize(); length += (length < 200 ? 1 : 53))
    {
        rack.setStateInformation (full.getData(), (int) length);
        ASSERT_EQ (rack.createStateDocument()->toString(), before) << "cut at " << length;
    }

    rack.setStateInformation (nullptr, 0);
    // The pointer is valid here, so the negative size alone has to stop the read.
    rack.setStateInformation (before.toRawUTF8(), -5);
    // Refused blocks must not be logged as loads, for any of the calls up to this point.
    EXPECT_TRUE (eventsWithCode (rack.getControl().getEventLog(), EventCode::stateLoaded).empty());

    // The same rack then takes the complete block, which shows that the refusals came from the
    // damaged bytes and left the rack able to load.
    rack.setStateInformation (full.getData(), (int) full.getSize());
    EXPECT_EQ (rack.getControl().getSerial(), 5);

    // What the rack's reader does accept around the element tree.
    const std::string decorated = "<?xml version=\"1.0\"?><!-- saved --><ZMOXRACK_PARAMS serial=\"6\" "
                                  "note=\"caf&#233; &amp; &#xE9;\"><![CDATA[<x>]]>text<!-- c --></ZMOXRACK_PARAMS>";
    const auto accepted = block (decorated);
    rack.setStateInformation (accepted.data(), (int) accepted.size());
    EXPECT_EQ (rack.getControl().getSerial(), 6);
    // Both the decimal 233 and the hexadecimal E9 stand for the same accented letter. An
    // unfamiliar root attribute ends up as a property of the parameter tree.
    EXPECT_EQ (rack.getParameterTree().state.getProperty ("note").toString(), juce::String::fromUTF8 ("caf\xc3\xa9 & \xc3\xa9"));
}

TEST (HostState, HostileBase64CountsYieldNothingInsteadOfThrowing)
{
    // Each character carries 6 bits, so four give 24 bits: enough for 3 bytes, too few for 4. The
    // count 18446744073709551617 is 2 to the power of 64 plus 1. In 64 bits it would wrap round to
    // 1, which the two characters after it could fill, so the overflow itself must be caught.
    const struct { const char* text; bool accepted; size_t size; } cases[] = {
        { "0.", true, 0 },
        { "3.AAAA", true, 3 },
        { "3.AA AA\n", true, 3 },
        { "4.AAAA", false, 0 },
        { "-1.AAAA", false, 0 },
        { "2000000000.AAAA", false, 0 },
        { "18446744073709551617.AA", false, 0 },
        { "1e3.AAAA", false, 0 },
        { " 2 .AAAA", true, 2 },
        { "AAAA", false, 0 },
        { "", false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        juce::MemoryBlock block;
        EXPECT_EQ (zmox::state::decodeBase64Block (c.text, block), c.accepted);
        // A refused text leaves the block empty.
        EXPECT_EQ (block.getSize(), c.size);
    }

    // Accepted text decodes exactly as JUCE decodes it, stray characters skipped alike.
    juce::Random random (1234);
    for (int i = 0; i < 300; ++i)
    {
        juce::MemoryBlock original;
        // Lengths run from 0 to 39 bytes, which includes the empty block.
        for (int n = random.nextInt (40); --n >= 0;)
        {
            const auto byte = (juce::uint8) random.nextInt (256);
            original.append (&byte, 1);
        }

        auto text = original.toBase64Encoding();
        // Every second round puts a space and a line break after each A. The byte count before the
        // dot is all digits and stays untouched.
        if (i % 2 == 1)
            text = text.replace ("A", "A \n");

        juce::MemoryBlock ours, juces;
        ASSERT_TRUE (zmox::state::decodeBase64Block (text, ours));
        ASSERT_TRUE (juces.fromBase64Encoding (text));
        EXPECT_EQ (ours, juces) << text;
        EXPECT_EQ (ours, original);
    }

    // In a slot's state and in binary properties of the tree alike.
    RackWithProbes r;
    auto document = r.rack.createStateDocument();
    // JUCE turns an attribute with the prefix base64: into a binary property named by the rest,
    // here blob. The refused count leaves that property present but empty, without the two billion
    // bytes it announces being set aside.
    document->setAttribute ("base64:blob", "2000000000.AAAA");
    auto* slot = document->createNewChildElement ("SLOT_0");
    slot->addChildElement (RackWithProbes::probeDescription().createXml().release());
    slot->setAttribute ("pluginState", "-1.AAAA");

    restore (r.rack, *document);
    // A state that cannot be decoded does not keep the plug-in itself from loading.
    ASSERT_NE (r.control().getSlotPlugin (0), nullptr);
    const auto blob = r.rack.getParameterTree().state.getProperty ("blob");
    ASSERT_TRUE (blob.isBinaryData());
    EXPECT_EQ (blob.getBinaryData()->getSize(), 0u);
}

TEST (HostState, SavingOnAnotherThreadWhileSlotsChangeKeepsEachInstanceIntact)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));

    std::atomic<bool> done { false }, finished { false };
    std::atomic<int> saves { 0 }, bad { 0 };

    // A hosted VST3 instance saves under the message manager's lock, so the message thread
    // keeps dispatching until the saving thread is done.
    std::thread host ([&]
    {
        while (! done.load())
        {
            juce::MemoryBlock block;
            r.rack.getStateInformation (block);
            auto document = zmox::state::parseStateBlock (block.getData(), block.getSize());

            // A save may fall between a removal and the next load, so a document without SLOT_0 is
            // fine. What counts as bad is an unreadable block or a slot element that is only
            // partly filled in.
            if (document == nullptr)
                ++bad;
            else if (auto* slot = document->getChildByName ("SLOT_0"))
                if (slot->getStringAttribute ("pluginName") != "ProbeFx" || slot->getChildByName ("PLUGIN") == nullptr)
                    ++bad;

            // Counted after the checks, so a save seen by the message thread has already been
            // judged.
            ++saves;
        }

        finished = true;
    });

    // Each change is saved twice over before the next: the saving thread, not the time it gets, sets the pace.
    for (int i = 0; i < 4; ++i)
    {
        // An ASSERT in this loop would return from the test on failure and destroy a thread that
        // is still joinable, which terminates the process. That is why the loop uses EXPECT.
        r.control().removePluginFromSlot (0);
        r.load (0);
        const int before = saves.load();
        // Two saves are needed because one may already have been under way during the change. If
        // the count is 7, that save makes it 8, and the one that makes it 9 began after the
        // change.
        EXPECT_TRUE (pumpUntil ([&] { return saves.load() >= before + 2; })) << "change " << i;
    }

    done = true;
    // The saving thread may still be waiting for the message thread. Joining at once would block
    // both for good, so messages are dispatched until the thread reports that it has left its
    // loop.
    EXPECT_TRUE (pumpUntil ([&] { return finished.load(); }));
    host.join();

    EXPECT_GT (saves.load(), 4);
    EXPECT_EQ (bad.load(), 0);
}
