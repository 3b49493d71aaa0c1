#pragma once

#include "core/RackControl.h"

/** The FAULT indicator's text, empty when nothing is faulted. */
juce::String faultIndicatorText (const zmox::RackControl::FaultState& state);
