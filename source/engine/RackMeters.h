/*
 * Holds the latest levels along the signal path, overwritten by the engine as blocks pass.
 */
#pragma once

#include "dsp/Metering.h"
#include "hosting/PluginSlot.h"

#include <array>
#include <atomic>
#include <cmath>

namespace zmox
{

/** Every level the engine publishes for the front panel. */
struct RackMeters
{
    // Peaks are in decibels and RMS is linear, so silence is meterFloorDb for one, 0.0f for the
    // other.
    StereoMeter inputPeakDb { meterFloorDb }, inputRms { 0.0f };
    // A bypassed block updates the input and output meters; those between keep their last values.
    StereoMeter preampPeakDb { meterFloorDb };
    SlotMeters slotPeakDb { StereoMeter { meterFloorDb }, StereoMeter { meterFloorDb },
                            StereoMeter { meterFloorDb }, StereoMeter { meterFloorDb },
                            StereoMeter { meterFloorDb }, StereoMeter { meterFloorDb },
                            StereoMeter { meterFloorDb }, StereoMeter { meterFloorDb } };
    StereoMeter summingPeakDb { meterFloorDb }, eqPeakDb { meterFloorDb };
    MeterValue compGainReduction { 0.0f };
    StereoMeter compPeakDb { meterFloorDb }, satPeakDb { meterFloorDb };
    // In process(), measured after the fade-in but before the safety check.
    StereoMeter outputPeakDb { meterFloorDb }, outputRms { 0.0f };
};

} // namespace zmox
