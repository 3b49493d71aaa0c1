/*
 * Registers VST3 as a hosted format; the manager owns the object.
 */
#include "hosting/PluginFormats.h"

namespace zmox
{

void addHostedFormats (juce::AudioPluginFormatManager& formats)
{
    formats.addFormat (new juce::VST3PluginFormat());
}

} // namespace zmox
