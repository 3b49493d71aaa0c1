/*
 * Collects the JSON resources compiled into the binary into one list sorted by name, built on the
 * first factoryCards() call and shared by reference afterwards. Only each card's text is kept:
 * document() parses it anew on each call and hands the caller its own tree, or null when the text
 * does not convert.
 */
#include "units/FactoryCards.h"
#include "units/PatchCards.h"

#include "BinaryData.h"

#include <algorithm>

namespace zmox::patches
{

std::unique_ptr<juce::XmlElement> FactoryCard::document() const
{
    return patchDocumentFromText (text);
}

const std::vector<FactoryCard>& factoryCards()
{
    static const std::vector<FactoryCard> cards = []
    {
        std::vector<FactoryCard> found;

        for (int i = 0; i < ZMoxResources::namedResourceListSize; ++i)
        {
            const auto* resource = ZMoxResources::namedResourceList[i];
            const juce::String fileName (ZMoxResources::getNamedResourceOriginalFilename (resource));

            if (! fileName.endsWithIgnoreCase (".json"))
                continue;

            int size = 0;
            const auto* data = ZMoxResources::getNamedResource (resource, size);
            // Five is the length of ".json", so "Warm.json" and "Warm.JSON" both become "Warm".
            found.push_back ({ fileName.dropLastCharacters (5), juce::String::fromUTF8 (data, size) });
        }

        std::sort (found.begin(), found.end(), [] (const auto& a, const auto& b) { return a.name < b.name; });
        return found;
    }();

    return cards;
}

} // namespace zmox::patches
