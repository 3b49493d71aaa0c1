// The rack's programs, as hosts list them: "Default" and the factory cards. A program is applied
// by the same patch apply as the panel's Load Patch, so that a host's preset and the panel's card
// are one rack.

#include "core/ZMoxRackProcessor.h"
#include "units/FactoryCards.h"

namespace patches = zmox::patches;

namespace
{
    /** Every control at its default, as a card would set them: the rack as a new instance starts. */
    std::unique_ptr<juce::XmlElement> defaultsDocument()
    {
        auto document = std::make_unique<juce::XmlElement> (zmox::parameterTreeType);

        for (const auto& row : zmox::parameterTable())
        {
            auto* parameter = document->createNewChildElement ("PARAM");
            parameter->setAttribute ("id", row.id);
            parameter->setAttribute ("value", (double) row.defaultValue);
        }

        return document;
    }

    std::unique_ptr<juce::XmlElement> programDocument (int program)
    {
        if (program == 0)
            return defaultsDocument();

        return patches::factoryCards()[(size_t) (program - ZMoxRackProcessor::firstCardProgram)].document();
    }
}

int ZMoxRackProcessor::countPrograms()
{
    return firstCardProgram + (int) patches::factoryCards().size();
}

const juce::String ZMoxRackProcessor::getProgramName (int program)
{
    if (program == 0)
        return "Default";

    if (! juce::isPositiveAndBelow (program, numPrograms))
        return {};

    return patches::factoryCards()[(size_t) (program - firstCardProgram)].name;
}

int ZMoxRackProcessor::programNamed (const juce::String& name)
{
    const auto& cards = patches::factoryCards();

    for (size_t i = 0; i < cards.size(); ++i)
        if (cards[i].name == name)
            return firstCardProgram + (int) i;

    return 0;
}

void ZMoxRackProcessor::setCurrentProgram (int program)
{
    if (! juce::isPositiveAndBelow (program, numPrograms))
        return;

    // Applying a card sets every parameter and logs: message-thread work. JUCE's wrappers call
    // this from the host's message thread (a VST3 controller's setParamNormalized, an LV2 state
    // restore), which may not be JUCE's message thread inside the plug-in, as setStateInformation
    // is called; only a call from a thread that runs the rack's blocks waits for the requests
    // timer, as the audio thread's other requests do. (Asking the message manager which thread
    // this is would lock.)
    if (audioThreads.isCallingThreadOne())
    {
        requestedProgram.store (program);
        return;
    }

    // A later choice replaces one the audio thread asked for and the timer has not applied yet.
    requestedProgram.store (-1);

    // The program in force is never applied again: a host that restores a project and then sends
    // the project's program back (JUCE's VST3 wrapper does after every restore, and a host may
    // replay its own saved value of the program parameter) would otherwise wipe the restored
    // controls with the card's. That is why the program is saved with the project. Choosing the
    // program shown again therefore does nothing; the panel's Load Patch applies a card always.
    if (program == currentProgram.load())
        return;

    applyProgram (program);
}

void ZMoxRackProcessor::chooseProgram (int program)
{
    if (! juce::isPositiveAndBelow (program, numPrograms))
        return;

    requestedProgram.store (-1);
    applyProgram (program);

    // A host's own choices need no answer; this one came from the panel, and the host's preset
    // menu should show it.
    updateHostDisplay (ChangeDetails().withProgramChanged (true));
}

void ZMoxRackProcessor::applyProgram (int program)
{
    // Cards carry no serial: the unit stays, as with a card the user loads without one.
    control.applyPatchDocument (programDocument (program).get(), true);
    currentProgram.store (program);
}
