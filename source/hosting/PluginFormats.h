#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace zmox
{

/**
    Adds the plug-in formats the rack hosts. The rack's own format manager and the zmox-scan
    helper both take them from here, so a file is described by the same format code that
    will later load it.
*/
void addHostedFormats (juce::AudioPluginFormatManager& formats);

} // namespace zmox
