#pragma once

#include "UnitMeasurements.h"

#include <juce_graphics/juce_graphics.h>

/** A unit's figures as a reader gets them: a text listing, and one page of plots. */
namespace zmox::sheet
{
    juce::String formatSheet (const UnitFigures& figures);

    inline constexpr int sheetColumns = 2, sheetRows = 3, sheetHeaderHeight = 60;

    /** sheetColumns x sheetRows plot panels under a header line naming the unit. */
    juce::Image drawSheet (const UnitFigures& figures);
}
