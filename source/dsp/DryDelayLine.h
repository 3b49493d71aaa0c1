#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace zmox
{

/**
    The dry path of the global mix, delayed by the rack's reported latency so that it lines up
    with the processed signal.

    Built (zeroed) on the message thread and handed to the audio thread as a whole; a latency
    change brings a new line rather than resizing this one. A line keeps more of the past than
    its own delay, so the output stage can carry the dry signal over from the line it replaces:
    a latency change, up or down, leaves no gap of silence in the dry share. The output stage
    keeps the write position.
*/
struct DryDelayLine
{
    std::vector<float> left, right;
    int delay = 0;

    int latency() const noexcept    { return delay; }
    int capacity() const noexcept   { return (int) std::min (left.size(), right.size()); }

    /** Silence without reallocating: usable on the audio thread. */
    void clear() noexcept
    {
        std::fill (left.begin(), left.end(), 0.0f);
        std::fill (right.begin(), right.end(), 0.0f);
    }
};

/** A silent line for latencySamples of delay that keeps at least `history` samples of the past. Allocates. */
inline std::unique_ptr<DryDelayLine> makeDryDelayLine (int latencySamples, int history = 0)
{
    auto line = std::make_unique<DryDelayLine>();
    line->delay = std::max (0, latencySamples);
    const auto size = (size_t) std::max (line->delay, history) + 1;
    line->left.assign (size, 0.0f);
    line->right.assign (size, 0.0f);
    return line;
}

} // namespace zmox
