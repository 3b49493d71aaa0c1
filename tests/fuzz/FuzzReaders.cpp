// One libFuzzer target per kind of file the rack reads from outside. What must hold for every
// input: no crash, no read or write out of bounds, no undefined behaviour, no exception; and a
// document the readers accept is one the rack's own writer turns back into a document they
// accept again (a project or card that restores must also save).

#include "units/PatchCards.h"
#include "units/StateDocument.h"
#include "units/UnitFiles.h"

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace
{
    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "zmox fuzz: %s\n", what);
        std::abort();
    }

    /** A file of the input's bytes, rewritten for every input: the readers take files. */
    const juce::File& scratchFile()
    {
        static const juce::File file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                           .getChildFile ("zmox-fuzz-" + juce::String ((int) getpid()) + ".json");
        return file;
    }

    void writeScratch (const std::uint8_t* data, size_t size)
    {
        if (! scratchFile().replaceWithData (data, size))
            fail ("the scratch file could not be written");
    }

    /** The block a host saves: JUCE's AudioProcessor::copyXmlToBinary, which the rack's save uses. */
    juce::MemoryBlock writeStateBlock (const juce::XmlElement& document)
    {
        juce::MemoryBlock block;
        {
            juce::MemoryOutputStream out (block, false);
            out.writeInt (0x21324356);
            out.writeInt (0);
            document.writeTo (out, juce::XmlElement::TextFormat().singleLine());
            out.writeByte (0);
        }
        static_cast<juce::uint32*> (block.getData())[1] = (juce::uint32) block.getSize() - 9;
        return block;
    }

    /** Everything the host-project restore reads out of a document before it applies it. */
    void walkDocument (const juce::XmlElement& document)
    {
        const auto tree = zmox::state::treeFromXml (document);
        (void) tree.getNumChildren();

        for (auto* element : document.getChildIterator())
        {
            juce::MemoryBlock bytes;
            (void) zmox::state::decodeBase64Block (element->getStringAttribute ("pluginState"), bytes);
        }
    }

    void fuzzState (const std::uint8_t* data, size_t size)
    {
        if (auto document = zmox::state::parseStateBlock (data, size))
        {
            walkDocument (*document);

            // The rack saves what it restored as a value tree, which holds no text elements
            // (JUCE's single-line writer cannot write an element that follows text).
            if (auto restored = zmox::state::treeFromXml (*document).createXml())
            {
                const auto saved = writeStateBlock (*restored);
                if (zmox::state::parseStateBlock (saved.getData(), saved.getSize()) == nullptr)
                    fail ("an accepted state block does not read back once written again");
            }
        }
    }

    void fuzzCard (const std::uint8_t* data, size_t size)
    {
        writeScratch (data, size);

        if (auto document = zmox::patches::loadPatchDocument (scratchFile()))
        {
            walkDocument (*document);
            (void) zmox::patches::readPatchHeader (scratchFile());

            // A raw host-state block saved to a file may carry a root tag that is no XML name
            // (JUCE's reader lets some through); such a document restores nothing, and the card
            // writer leaves it out by design.
            if (zmox::state::isReadableXmlName (document->getTagName())
                 && zmox::patches::patchDocumentFromText (zmox::patches::cardText (*document)) == nullptr)
                fail ("an accepted card does not read back once written again");
        }
    }

    void fuzzUnit (const std::uint8_t* data, size_t size)
    {
        writeScratch (data, size);
        (void) zmox::units::readPinnedUnit (scratchFile());
        (void) zmox::units::readUnitFileSerial (scratchFile());
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
#if defined (ZMOX_FUZZ_state)
    fuzzState (data, size);
#elif defined (ZMOX_FUZZ_card)
    fuzzCard (data, size);
#else
    fuzzUnit (data, size);
#endif
    return 0;
}
