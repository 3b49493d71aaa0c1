/*
 * Builds and resets the oversamplers that process() runs, and adds up their delay; the shared
 * atomic index picks the pair in use.
 */
#include "core/StageOversampling.h"

namespace zmox
{

void StageOversampling::prepare (int maxBlock)
{
    for (size_t i = 0; i < oversamplers.size(); ++i)
    {
        // Must match slotFor(): i = 0 to 3 gives exponents 1, 2, 1, 2, so preamp 4x (0 * 2 + 2 - 1
        // = 1) finds exponent 2.
        const auto exponent = (size_t) (i % 2 + 1);
        oversamplers[i] = std::make_unique<juce::dsp::Oversampling<float>> (
            2, exponent, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, false);
        oversamplers[i]->initProcessing ((size_t) maxBlock);
        oversamplers[i]->reset();
    }
}

void StageOversampling::grow (int maxBlock)
{
    // Before prepare() the pointers are null and are skipped.
    for (auto& os : oversamplers)
        if (os != nullptr)
            os->initProcessing ((size_t) maxBlock);
}

void StageOversampling::setIndex (int newIndex) noexcept
{
    // Stored first, because resetCurrent() reads the index back to choose the pair.
    index.store (newIndex, std::memory_order_relaxed);
    resetCurrent();
}

void StageOversampling::resetCurrent() noexcept
{
    const int current = getIndex();
    if (current <= 0)
        return;

    for (auto stage : { Stage::preamp, Stage::console })
        if (auto& os = oversamplers[slotFor (stage, current)])
            os->reset();
}

int StageOversampling::getLatencySamples() const noexcept
{
    const int current = getIndex();
    if (current <= 0)
        return 0;

    int total = 0;
    // The cast drops each stage's fraction before adding: 1.6 and 1.6 would give 2.
    for (auto stage : { Stage::preamp, Stage::console })
        if (auto& os = oversamplers[slotFor (stage, current)])
            total += (int) os->getLatencyInSamples();
    return total;
}

} // namespace zmox
