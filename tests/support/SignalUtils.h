/*
 * Picks events of one code out of a log, generates a steady tone and rejects buffers holding NaN,
 * infinity or subnormals.
 */
#pragma once

// What tests of the rack's sound need without the plug-in: signals, checks of buffers, the event log.

#include "diagnostics/EventLog.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <vector>

namespace rack_test
{
    inline std::vector<zmox::DiagnosticEvent> eventsWithCode (const zmox::EventLog& log, zmox::EventCode code)
    {
        std::vector<zmox::DiagnosticEvent> found;
        // The enum is cast to 16 bits to compare with the event's code; no match gives an empty
        // vector.
        log.forEachEvent ([&] (const zmox::DiagnosticEvent& e) {
            if (e.code == static_cast<std::uint16_t> (code))
                found.push_back (e);
        });
        return found;
    }

    /** Fills both channels with a sine that continues across calls. */
    struct SineSource
    {
        double frequency = 1000.0, amplitude = 0.1, sampleRate = 44100.0, phase = 0.0;

        void fill (juce::AudioBuffer<float>& buffer)
        {
            // Radians per sample: at the defaults 2 pi * 1000 / 44100, about 0.142, or 44.1
            // samples a cycle.
            const double step = 2.0 * juce::MathConstants<double>::pi * frequency / sampleRate;
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const auto v = (float) (amplitude * std::sin (phase));
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    buffer.setSample (ch, i, v);
                // Advances once per sample, after the channels got the same value; inside the
                // channel loop, stereo would double the pitch.
                phase += step;
            }
        }
    };

    inline bool allFiniteAndNormal (const juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const float v = buffer.getSample (ch, i);
                // Zero passes, being classed FP_ZERO, and so does an empty buffer.
                if (! std::isfinite (v) || std::fpclassify (v) == FP_SUBNORMAL)
                    return false;
            }
        return true;
    }

}
