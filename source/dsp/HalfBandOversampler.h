#pragma once

#include <array>
#include <vector>

namespace zmox
{

/**
    Two channels oversampled by 2 or 4 through cascaded polyphase allpass half-band filters,
    one half-band stage per doubling.

    The coefficients are handed in by the owner (the quality tiers take JUCE's maximum-quality
    IIR design). Per channel this does the float arithmetic of JUCE's polyphase IIR oversampler
    in the same order, including its flush of tiny filter states after every call, so that
    its output is JUCE's bit for bit. It is faster because it runs both channels and both
    polyphase paths of a sample as the four lanes of one vector, with the filter states held in
    registers for the whole block, where JUCE's loop walks one channel after the other and one
    allpass after the other through memory: every sample waits on the previous allpass's store.

    prepare() allocates; up() and down() never do.
*/
class HalfBandOversampler
{
public:
    /** One half-band stage's allpass coefficients: the direct path's first, then the delayed path's. */
    struct StageCoefficients
    {
        std::vector<float> up, down;
    };

    static constexpr int maxStages = 2;
    static constexpr int maxAllpasses = 16;

    /** One stage per doubling, first stage first; at most maxStages of at most maxAllpasses each. */
    void prepare (const std::vector<StageCoefficients>& stages, int maxBlock);

    /** Clears every filter state. */
    void reset() noexcept;

    int getFactor() const noexcept      { return 1 << (int) stages.size(); }

    /** Oversamples n samples of two channels; the result (n times the factor) stays valid until the next up(). */
    std::array<float*, 2> up (const float* const* channels, int n) noexcept;

    /** Takes the oversampled channels that up() returned, as the caller has left them, back to
        the host rate, writing n samples into each of the two channels. */
    void down (float* const* channels, int n) noexcept;

private:
    struct Path
    {
        std::array<float, maxAllpasses> coefficients {};
        int count = 0, direct = 0;
        // [channel][allpass]
        std::array<std::array<float, maxAllpasses>, 2> state {};
    };

    struct Stage
    {
        Path up, down;
        std::array<float, 2> delayedOut {};
        std::array<std::vector<float>, 2> buffer;   // the stage's output at its own rate
    };

    static void setPath (Path& path, const std::vector<float>& coefficients);
    static void upStage (Path& path, const float* inL, const float* inR, float* outL, float* outR, int n) noexcept;
    static void downStage (Stage& stage, const float* inL, const float* inR, float* outL, float* outR, int n) noexcept;
    static void flushTinyStates (Path& path) noexcept;

    std::vector<Stage> stages;
};

} // namespace zmox
