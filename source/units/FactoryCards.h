#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

/**
    The patch cards built into the plug-in: starting points that show what the rack does.
    They are ordinary cards (no serial, no hosted plug-ins) kept as JSON files in resources/cards
    and compiled into the binary; whatever .json file is there becomes one, named after the file.
*/
namespace zmox::patches
{
    struct FactoryCard
    {
        juce::String name;   // the file name without ".json", as the menu shows it
        juce::String text;   // the card's JSON text

        /** The card's state document, for the rack's patch apply. */
        std::unique_ptr<juce::XmlElement> document() const;
    };

    /** Every factory card in the binary, ordered by name. */
    const std::vector<FactoryCard>& factoryCards();
}
