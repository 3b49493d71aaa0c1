#pragma once

#include "dsp/ToleranceSet.h"

#include <juce_core/juce_core.h>

#include <vector>

/**
    What one unit sounds like, found by running the rack's own stages with the unit's
    tolerances handed to them as the processor hands them over: the figures of a unit's
    character sheet, before any of them is printed or drawn.
*/
namespace zmox::sheet
{
    /** One stage in one mode at one drive: the fundamental's level out for each input level. */
    struct TransferCurve
    {
        juce::String stage, mode;
        int drivePercent = 0;
        std::vector<double> outputDb;   // dBFS, one per UnitFigures::inputLevelsDb
    };

    struct UnitFigures
    {
        ToleranceSet tolerances;
        double sampleRate = 0.0;

        double toneHz = 0.0;
        std::vector<double> inputLevelsDb;
        std::vector<TransferCurve> curves;   // preamp, bus saturation, console; modes in panel order

        std::vector<double> eqFrequenciesHz, eqResponseDb;

        double noiseRmsDbfs = -200.0;
        double noiseTiltDbPerOctave = 0.0;   // slope of the spectral density; white noise is 0
        std::vector<double> noiseBandHz, noiseBandDbfs;   // octave bands
    };

    inline constexpr int sheetDrivesPercent[] = { 25, 50, 100 };

    /** Runs every measurement at sampleRate on fresh stages that carry the unit's tolerances. */
    UnitFigures measureUnit (const ToleranceSet& tolerances, double sampleRate = 48000.0);
}
