#pragma once

#include "dsp/ParamSmoother.h"

#include <algorithm>

namespace zmox
{

/**
    A 50 ms linear blend from a stage's previous mode to its current one.

    The position is shared by all channels of the stage: evaluate every channel of a
    sample frame, then call advance() once.
*/
class ModeCrossfade
{
public:
    static constexpr double fadeSeconds = 0.05;

    /** Finishes any running fade, so that a freshly prepared stage starts in one mode. */
    void prepare (double sampleRate) noexcept
    {
        if (sampleRate > 0.0 && std::isfinite (sampleRate))
            step = 1.0 / (sampleRate * fadeSeconds);

        finish();
    }

    /** Ends any running fade in the current mode. */
    void finish() noexcept
    {
        position = 1.0;
        previous = current;
    }

    /** A change restarts the fade from the mode in force; a mode that was still fading out is dropped. */
    void setMode (int newMode) noexcept
    {
        if (newMode == current)
            return;

        previous = current;
        current = newMode;
        position = 0.0;
    }

    int getCurrentMode() const noexcept     { return current; }
    int getPreviousMode() const noexcept    { return previous; }
    double getPosition() const noexcept     { return position; }
    double getStep() const noexcept         { return step; }
    bool isFading() const noexcept          { return position < 1.0; }

    /** True when the given mode's curve runs at some point while the fade stands where it does now. */
    bool involves (int mode) const noexcept
    {
        return mode == current || (position < 1.0 && mode == previous);
    }

    /** evalMode (mode) -> double: the current mode alone, or both modes blended while fading. */
    template <typename EvalMode>
    double evaluate (EvalMode&& evalMode)
    {
        const double cur = evalMode (current);

        if (position < 1.0)
        {
            const double prev = evalMode (previous);
            return prev * (1.0 - position) + cur * position;
        }

        return cur;
    }

    /** Blends two outputs already computed for the previous and the current mode. */
    double blend (double previousOutput, double currentOutput) const noexcept
    {
        return position < 1.0 ? previousOutput * (1.0 - position) + currentOutput * position
                              : currentOutput;
    }

    /** Once per sample frame, after all channels. */
    void advance() noexcept
    {
        if (position < 1.0)
            position = std::min (1.0, position + step);
    }

private:
    int current = 0, previous = 0;
    double position = 1.0;
    double step = 1.0 / (44100.0 * fadeSeconds);
};

} // namespace zmox
