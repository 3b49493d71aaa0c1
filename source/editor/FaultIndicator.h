#pragma once

#include "core/ZMoxRackProcessor.h"

/** The FAULT indicator's text, empty when nothing is faulted. */
juce::String faultIndicatorText (const ZMoxRackProcessor::FaultState& state);
