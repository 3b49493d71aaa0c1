#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <memory>

/**
    Reading the rack's state document from bytes and text that may come from anywhere: a host
    project, a patch card someone sent, a damaged file.

    JUCE's own readers trust their input in ways a document from outside must not be trusted:
    the XML and JSON parsers recurse once per nesting level, `MemoryBlock::fromBase64Encoding`
    allocates whatever byte count the text claims, and a DTD makes the XML parser expand
    entities recursively. These functions put a bound on each of those before handing the
    input to JUCE, so that bad input is refused as a whole instead of crashing the host.
*/
namespace zmox::state
{
    /** The deepest element nesting accepted; the rack's own documents are three levels deep. */
    inline constexpr int maxNestingDepth = 64;

    /** True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF). */
    bool isValidUtf8 (const char* data, size_t numBytes) noexcept;

    /**
        The deepest element nesting JUCE's XML parser could reach on this text, or -1 when the
        text is not one complete element tree (cut off, unterminated, no element at all), nests
        deeper than maxNestingDepth, or holds something the rack never writes and that JUCE's
        reader mishandles: a DTD or stray "<!" (unbounded recursion), a processing instruction
        inside an element (an endless loop), a malformed or out-of-range reference (a read past
        the end of the text).
    */
    int xmlNestingDepth (const char* text, size_t length) noexcept;

    /**
        True for a name JUCE both writes and reads back as an element or attribute name: a valid
        XML name made of ASCII characters only. JUCE's reader judges other characters by the C
        library's locale, so a name outside ASCII may be written and then refused on reading.
    */
    bool isReadableXmlName (const juce::String& name) noexcept;

    /** The deepest '[' / '{' nesting of JSON text outside its strings, or -1 beyond maxNestingDepth. */
    int jsonNestingDepth (const juce::String& text) noexcept;

    /**
        `AudioProcessor::getXmlFromBinary` for untrusted bytes: the magic number, the declared
        text length (clipped to the bytes present) and the text, which must be valid UTF-8 and
        pass the nesting check before it is parsed. Returns nullptr for anything else.
    */
    std::unique_ptr<juce::XmlElement> parseStateBlock (const void* data, size_t numBytes);

    /** Parses JSON text after the nesting check; a void var for invalid or too deeply nested text. */
    juce::var parseJson (const juce::String& text);

    /**
        Decodes the text form of `MemoryBlock::toBase64Encoding` (the byte count, ".", then the
        6-bit characters) exactly as JUCE does, except that the count must be plain decimal
        digits and no larger than the characters after the "." can carry. Returns false, with
        an empty block, for text without a "." or with an unacceptable count.
    */
    bool decodeBase64Block (const juce::String& text, juce::MemoryBlock& result);

    /**
        `ValueTree::fromXml` with the bounded base-64 decoding: attributes whose names begin
        with "base64:" become binary properties (empty when the count is unacceptable), text
        elements are skipped.
    */
    juce::ValueTree treeFromXml (const juce::XmlElement& xml);

    /** The text of a file if it is UTF-8 (a byte-order mark is allowed) or UTF-16 with a mark; empty otherwise. */
    juce::String readTextFile (const juce::File& file);
}
