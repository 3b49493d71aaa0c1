#pragma once

#include "RenderJob.h"

#include <iosfwd>

namespace zmox::render
{
    /**
        The one-line progress display of a render: percentage, speed against real time and
        the time left, redrawn in place with a carriage return. It appears only once the
        render has run for a second, so short renders print nothing, and never when it is
        disabled (stderr is not a terminal), so pipes and log files stay clean.
    */
    class ProgressLine
    {
    public:
        ProgressLine (std::ostream& terminal, bool enabled);

        /** Wipes the line, so whatever is printed next starts on a clean one. */
        ~ProgressLine();

        /** "[#####---------------]  25%  12.3x realtime  0:07 left", at most ten times a second. */
        void update (const Progress& progress);

    private:
        std::ostream& out;
        const bool enabled;
        double started = -1.0, lastDraw = 0.0;   // ms; started is set by the first update
        bool drawn = false;
    };
}
