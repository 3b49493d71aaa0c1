#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace zmox
{

/**
    The dry path of the global mix, delayed by the rack's reported latency so that it lines up
    with the processed signal. One slot per sample of latency plus the one being written.

    Built (zeroed) on the message thread and handed to the audio thread as a whole; a latency
    change brings a new line rather than resizing this one. The output stage keeps the write
    position, so the same line can be swapped in and out without any other bookkeeping.
*/
struct DryDelayLine
{
    std::vector<float> left, right;

    int latency() const { return (int) left.size() - 1; }

    /** Silence without reallocating: usable on the audio thread. */
    void clear() noexcept
    {
        std::fill (left.begin(), left.end(), 0.0f);
        std::fill (right.begin(), right.end(), 0.0f);
    }
};

/** A silent line for latencySamples of delay; none for a latency of 0 (the dry signal is used as it is). Allocates. */
inline std::unique_ptr<DryDelayLine> makeDryDelayLine (int latencySamples)
{
    if (latencySamples <= 0)
        return nullptr;

    auto line = std::make_unique<DryDelayLine>();
    line->left.assign ((size_t) latencySamples + 1, 0.0f);
    line->right.assign ((size_t) latencySamples + 1, 0.0f);
    return line;
}

} // namespace zmox
