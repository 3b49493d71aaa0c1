#include "units/StateDocument.h"

#include <cstring>

namespace zmox::state
{

namespace
{
    bool startsWith (const char* p, const char* end, const char* literal) noexcept
    {
        const auto n = std::strlen (literal);
        return (size_t) (end - p) >= n && std::memcmp (p, literal, n) == 0;
    }

    /** The position just after the first occurrence of literal at or after p, or nullptr. */
    const char* skipPast (const char* p, const char* end, const char* literal) noexcept
    {
        const auto n = std::strlen (literal);

        for (; (size_t) (end - p) >= n; ++p)
            if (std::memcmp (p, literal, n) == 0)
                return p + n;

        return nullptr;
    }

    /**
        Past a reference JUCE's reader handles without running off the text ("&amp;", "&#233;",
        "&#xE9;"), or nullptr for anything else: JUCE skips one character too far after a
        malformed numeric reference, past the end of the text when it is the last thing there.
    */
    /** The characters of a name as JUCE's XML reader takes them (ASCII only, as the rack writes them). */
    bool isTagNameCharacter (char c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || c == '_' || c == '-' || c == ':' || c == '.';
    }

    bool isXmlSpace (char c) noexcept
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    const char* skipReference (const char* p, const char* end) noexcept
    {
        for (auto* named : { "&amp;", "&quot;", "&apos;", "&lt;", "&gt;" })
            if (startsWith (p, end, named))
                return p + std::strlen (named);

        if (! startsWith (p, end, "&#"))
            return nullptr;

        p += 2;
        const bool hex = p < end && (*p == 'x' || *p == 'X');
        if (hex)
            ++p;

        std::uint32_t value = 0;
        int digits = 0;

        for (; p < end && *p != ';'; ++p)
        {
            const int digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) *p);
            if (digit < 0 || (! hex && digit > 9) || ++digits > 7)
                return nullptr;
            value = value * (hex ? 16u : 10u) + (std::uint32_t) digit;
        }

        if (p >= end || digits == 0 || value > 0x10ffff)
            return nullptr;

        return p + 1;
    }

    /**
        Past the closing quote of an attribute value starting at p, or nullptr. A raw '<' is not
        allowed in a value (the rack writes "&lt;"): after a syntax error JUCE's reader goes on
        reading such a value as content, so markup hidden in it must not pass unseen here.
    */
    const char* skipQuoted (const char* p, const char* end) noexcept
    {
        const char quote = *p++;

        while (p < end && *p != 0)
        {
            if (*p == quote)
                return p + 1;

            if (*p == '<')
                return nullptr;

            if (*p == '&')
            {
                if ((p = skipReference (p, end)) == nullptr)
                    return nullptr;
                continue;
            }

            ++p;
        }

        return nullptr;
    }

    bool isBase64Character (juce::juce_wchar c) noexcept
    {
        // JUCE's decoding table covers '+' (43) up to 'z'; every character in that range counts
        // six bits, including the few that the encoder never writes.
        return c >= 43 && c < 123;
    }

    int base64Value (juce::juce_wchar c) noexcept
    {
        static const signed char table[] =
        {
            63, 0, 0, 0, 0, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 0, 0, 0, 0, 0, 0, 0,
            1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
            0, 0, 0, 0, 0, 0, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52
        };
        static_assert (sizeof (table) == 80, "one entry per character from '+' to 'z'");
        return table[c - 43];
    }
}

//==============================================================================
bool isValidUtf8 (const char* data, size_t numBytes) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*> (data);
    const auto* end = p + numBytes;

    while (p < end)
    {
        const unsigned c = *p++;
        if (c < 0x80)
            continue;

        int extra = 0;
        unsigned value = 0, minimum = 0;

        if ((c & 0xe0) == 0xc0)      { extra = 1; value = c & 0x1f; minimum = 0x80; }
        else if ((c & 0xf0) == 0xe0) { extra = 2; value = c & 0x0f; minimum = 0x800; }
        else if ((c & 0xf8) == 0xf0) { extra = 3; value = c & 0x07; minimum = 0x10000; }
        else                         return false;

        if (end - p < extra)
            return false;

        for (int i = 0; i < extra; ++i)
        {
            const unsigned next = *p++;
            if ((next & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3f);
        }

        if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;
    }

    return true;
}

int xmlNestingDepth (const char* text, size_t length) noexcept
{
    // Mirrors the structure JUCE's XmlDocument recognises. JUCE does not stop at a syntax
    // error but reads on (and only throws the result away at the end), so wherever the two
    // could part ways the count here errs upwards or the text is refused.
    // JUCE also accepts a root element cut off inside its opening tag; such a text is refused
    // here, so that a truncated state can never be restored in part.
    const char* p = text;
    const char* const end = text + length;
    int depth = 0, deepest = 0;

    while (p < end && *p != 0)
    {
        if (*p == '&')
        {
            if ((p = skipReference (p, end)) == nullptr)
                return -1;
            continue;
        }

        if (*p != '<')
        {
            ++p;
            continue;
        }

        if (startsWith (p, end, "<!--"))
        {
            if ((p = skipPast (p + 4, end, "-->")) == nullptr)
                return -1;
            continue;
        }

        if (startsWith (p, end, "<![CDATA["))
        {
            if ((p = skipPast (p + 9, end, "]]>")) == nullptr)
                return -1;
            continue;
        }

        // A DTD lets the parser expand entities recursively, even into elements; the rack
        // never writes one.
        if (startsWith (p, end, "<!"))
            return -1;

        // Once the root has begun, text after a processing instruction sends JUCE's reader
        // round in circles; before it, the instruction is the document's header.
        if (startsWith (p, end, "<?"))
        {
            if (deepest > 0 || (p = skipPast (p + 2, end, "?>")) == nullptr)
                return -1;
            continue;
        }

        if (startsWith (p, end, "</"))
        {
            // A close tag is its name alone: JUCE's reader and this count would part ways on
            // anything else inside it.
            depth = juce::jmax (0, depth - 1);
            for (p += 2; p < end && *p != '>'; ++p)
                if (! isTagNameCharacter (*p) && ! isXmlSpace (*p))
                    return -1;
            if (p >= end)
                return -1;
            ++p;
            continue;
        }

        // An opening tag: one level deeper until "/>" or the matching close tag.
        if (++depth > maxNestingDepth)
            return -1;
        deepest = juce::jmax (deepest, depth);
        ++p;

        for (;;)
        {
            if (p >= end || *p == 0)
                return -1;

            const char c = *p;

            if (c == '"' || c == '\'')
            {
                if ((p = skipQuoted (p, end)) == nullptr)
                    return -1;
                continue;
            }

            if (c == '<')
            {
                if (! startsWith (p, end, "<!--") || (p = skipPast (p + 4, end, "-->")) == nullptr)
                    return -1;
                continue;
            }

            if (c == '/' && p + 1 < end && p[1] == '>')
            {
                --depth;
                p += 2;
                break;
            }

            // JUCE's reader leaves a tag at the first character it does not take there and
            // reads the rest as content (where an unknown reference can keep it going round
            // for ever); the rack writes nothing else in a tag, so nothing else passes.
            if (c != '>' && c != '=' && ! isTagNameCharacter (c) && ! isXmlSpace (c))
                return -1;

            ++p;

            if (c == '>')
                break;
        }
    }

    return depth == 0 && deepest > 0 ? deepest : -1;
}

bool isReadableXmlName (const juce::String& name) noexcept
{
    for (auto p = name.getCharPointer(); ! p.isEmpty();)
        if (p.getAndAdvance() >= 128)
            return false;

    return juce::XmlElement::isValidXmlName (name);
}

int jsonNestingDepth (const juce::String& text) noexcept
{
    int depth = 0, deepest = 0;
    auto p = text.getCharPointer();

    for (;;)
    {
        const auto c = p.getAndAdvance();
        if (c == 0)
            return deepest;

        if (c == '"' || c == '\'')
        {
            for (;;)
            {
                const auto s = p.getAndAdvance();
                if (s == 0)
                    return deepest;
                if (s == c)
                    break;
                if (s == '\\' && p.getAndAdvance() == 0)
                    return deepest;
            }
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > maxNestingDepth)
                return -1;
            deepest = juce::jmax (deepest, depth);
        }
        else if (c == ']' || c == '}')
        {
            depth = juce::jmax (0, depth - 1);
        }
    }
}

std::unique_ptr<juce::XmlElement> parseStateBlock (const void* data, size_t numBytes)
{
    constexpr std::uint32_t magicXmlNumber = 0x21324356;

    if (data == nullptr || numBytes <= 8
         || juce::ByteOrder::littleEndianInt (data) != magicXmlNumber)
        return nullptr;

    const auto declared = (std::int32_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (declared <= 0)
        return nullptr;

    const auto* text = static_cast<const char*> (data) + 8;
    auto length = juce::jmin ((size_t) declared, numBytes - 8);

    // The text ends at its terminating zero, as JUCE's reader sees it.
    if (const auto* nul = static_cast<const char*> (std::memchr (text, 0, length)))
        length = (size_t) (nul - text);

    if (length == 0 || ! isValidUtf8 (text, length) || xmlNestingDepth (text, length) < 0)
        return nullptr;

    return juce::parseXML (juce::String::fromUTF8 (text, (int) length));
}

juce::var parseJson (const juce::String& text)
{
    if (jsonNestingDepth (text) < 0)
        return {};

    juce::var result;
    if (juce::JSON::parse (text, result).failed())
        return {};

    return result;
}

bool decodeBase64Block (const juce::String& text, juce::MemoryBlock& result)
{
    result.reset();

    const int dot = text.indexOfChar ('.');
    if (dot < 0)
        return false;

    const auto countText = text.substring (0, dot).trim();
    if (countText.isEmpty() || countText.length() > 18 || ! countText.containsOnly ("0123456789"))
        return false;

    const auto count = (std::uint64_t) countText.getLargeIntValue();

    std::uint64_t characters = 0;
    for (auto p = text.getCharPointer() + (dot + 1); ! p.isEmpty();)
        if (isBase64Character (p.getAndAdvance()))
            ++characters;

    if (count > characters * 6 / 8)
        return false;

    result.setSize ((size_t) count, true);
    auto* bytes = static_cast<std::uint8_t*> (result.getData());

    // Six bits per character, filled from the lowest bit of each byte upwards, as JUCE does.
    std::uint64_t bitPosition = 0;
    const std::uint64_t totalBits = count * 8;

    for (auto p = text.getCharPointer() + (dot + 1); ! p.isEmpty() && bitPosition < totalBits;)
    {
        const auto c = p.getAndAdvance();
        if (! isBase64Character (c))
            continue;

        auto bits = (unsigned) base64Value (c);

        for (int i = 0; i < 6 && bitPosition < totalBits; ++i, ++bitPosition, bits >>= 1)
            if ((bits & 1u) != 0)
                bytes[bitPosition >> 3] = (std::uint8_t) (bytes[bitPosition >> 3] | (1u << (bitPosition & 7)));
    }

    return true;
}

juce::ValueTree treeFromXml (const juce::XmlElement& xml)
{
    if (xml.isTextElement())
        return {};

    juce::ValueTree tree (xml.getTagName());

    for (int i = 0; i < xml.getNumAttributes(); ++i)
    {
        const auto name = xml.getAttributeName (i);
        const auto& value = xml.getAttributeValue (i);

        if (name.startsWith ("base64:") && value.containsChar ('.'))
        {
            juce::MemoryBlock block;
            decodeBase64Block (value, block);
            tree.setProperty (name.substring (7), juce::var (block), nullptr);
        }
        else
        {
            tree.setProperty (name, value, nullptr);
        }
    }

    for (auto* child : xml.getChildIterator())
        if (! child->isTextElement())
            tree.appendChild (treeFromXml (*child), nullptr);

    return tree;
}

juce::String readTextFile (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes) || bytes.isEmpty())
        return {};

    const auto* data = static_cast<const char*> (bytes.getData());
    auto size = bytes.getSize();

    if (size >= 2 && (juce::CharPointer_UTF16::isByteOrderMarkBigEndian (data)
                       || juce::CharPointer_UTF16::isByteOrderMarkLittleEndian (data)))
        return juce::String::createStringFromData (data, (int) juce::jmin (size, (size_t) std::numeric_limits<int>::max()));

    if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (data))
    {
        data += 3;
        size -= 3;
    }

    if (size == 0 || size > (size_t) std::numeric_limits<int>::max() || ! isValidUtf8 (data, size))
        return {};

    return juce::String::fromUTF8 (data, (int) size);
}

} // namespace zmox::state
