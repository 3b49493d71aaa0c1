#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "RenderOptions.h"

#include <memory>

/** The audio a render feeds the plug-in: a WAV file (resampled when its rate differs) or a generated test signal. */
namespace zmox::render
{
    /** Where the audio comes from, pulled block by block so that an hour-long file never
        has to fit in memory. Channels 0 and 1 are written; reads past the end give silence. */
    class Source
    {
    public:
        virtual ~Source() = default;
        virtual void read (juce::AudioBuffer<float>& destination, int numSamples) = 0;

        juce::int64 length = 0;   // frames at the processing rate
    };

    /**
        The source the options ask for. rate is the processing rate asked for, or 0 to take the
        input file's (48 kHz for a generated signal); it is set to the rate used. A missing or
        unreadable input throws.
    */
    std::unique_ptr<Source> openSource (const Options& options, double& rate);
}
