#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

/**
    Patch cards: the rack's state document written as JSON, so a whole rack travels as one
    file. The mapping keeps the document exactly: every element becomes an object whose "_tag"
    comes first, then one string property per attribute, then "_children".
*/
namespace zmox::patches
{
    inline constexpr const char* productPatchType = "zMox Deza";

    /** The element as JSON: "_tag", its attributes as strings, "_children" if it has any. */
    juce::var xmlToJson (const juce::XmlElement& element);

    /**
        The reverse mapping. Names that JUCE could not read back as XML names (invalid ones,
        and any outside ASCII) are dropped, and an element whose tag is such a name converts to
        nothing: JUCE writes names unescaped, so one of them in the parameter tree would make
        every later host save of the rack unreadable. Nesting deeper than the state reader
        accepts converts to nothing as well.
    */
    std::unique_ptr<juce::XmlElement> jsonToXml (const juce::var& value);

    /** The document of a card's JSON text; nullptr when the text is not a card. */
    std::unique_ptr<juce::XmlElement> patchDocumentFromText (const juce::String& cardJson);

    /** A JSON card, or else a raw host-state block saved to a file; nullptr when it is neither. */
    std::unique_ptr<juce::XmlElement> loadPatchDocument (const juce::File& file);

    struct PatchHeader
    {
        bool hasSerial = false;
        std::int64_t serial = 0;
        juce::String patchType;
    };

    PatchHeader readPatchHeader (const juce::File& file);

    /** The card's JSON text for a state document: JUCE's multi-line layout. */
    juce::String cardText (const juce::XmlElement& document);

    /** "zMox Deza patch 2026-09-08 025147.json" for that local time. */
    juce::String proposedPatchFileName (juce::Time localTime);

    //==============================================================================
    /** What the Load Patch button does with a chosen file before any dialog. */
    struct LoadPlan
    {
        enum class Action
        {
            refuseOtherProduct,   // show the wrong-patch message, log PATCH_LOADED (-1, 2)
            applyAtOnce,          // applyPatchFile (keepSerial = true), no dialog
            askRecallOrApply      // show the choice dialog
        };

        Action action = Action::applyAtOnce;
        PatchHeader header;
        juce::String otherProduct;   // for refuseOtherProduct
    };

    LoadPlan planPatchLoad (const juce::File& file);

    juce::String wrongPatchTitle();
    juce::String wrongPatchMessage (const juce::String& patchType);

    /** Result codes of the choice dialog's buttons. */
    enum ChoiceResult { cancelChoice = 0, recallUnitChoice = 1, applySettingsOnlyChoice = 2 };

    juce::String choiceDialogTitle (const juce::File& card);
    juce::String choiceDialogMessage (std::int64_t cardSerial, std::int64_t currentSerial);
    /** "Recall Unit", "Apply Settings Only", "Cancel", in that order (codes 1, 2, 0). */
    juce::StringArray choiceDialogButtons();
}
