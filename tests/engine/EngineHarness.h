#pragma once

// The engine as the plug-in drives it, without the plug-in: its settings by parameter id, one
// unit, and the message thread's part of a preparation (the latency and its dry line).

#include "dsp/UnitSerial.h"
#include "engine/ParameterTable.h"
#include "engine/RackEngine.h"
#include "support/SignalUtils.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace engine_test
{
    struct EngineHarness
    {
        explicit EngineHarness (std::int64_t serial = 1)
        {
            zmox::UnitCharacter unit;
            unit.setSerial (serial);
            engine.setTolerances (unit.getTolerances());
        }

        /** A parameter by id, in its own units, as the plug-in's parameter would hold it. */
        void set (const juce::String& id, float value)
        {
            ASSERT_TRUE (zmox::writeSetting (settings, id, value)) << id;
        }

        void prepare (double rate, int block)
        {
            engine.prepare ({ rate, block }, settings);
            engine.updateLatency (settings.slots);
        }

        /** One block on the audio thread's side. */
        void process (juce::AudioBuffer<float>& buffer)
        {
            const zmox::AudioThreadEpoch::Scope inBlock (epoch);
            engine.process (buffer, midi, settings);
        }

        zmox::EventLog log;
        zmox::AudioThreadEpoch epoch;
        zmox::SlotChain chain { log };
        zmox::RackEngine engine { log, epoch, chain };
        zmox::RackSettings settings = zmox::defaultSettings();
        juce::MidiBuffer midi;
    };
}
