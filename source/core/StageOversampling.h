#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>

namespace zmox
{

/**
    The four oversamplers of the quality tiers: preamp and console, each at 2x and 4x.

    Only the oversampler of the current factor runs; switching factor resets the one that
    becomes current and leaves the other untouched, so switching back continues cleanly
    after its own reset.
*/
class StageOversampling
{
public:
    enum class Stage { preamp = 0, console = 1 };

    /** Builds all four for blocks of up to maxBlock samples and resets them. Allocates. */
    void prepare (int maxBlock);

    /** Re-initialises all four for a longer block. Allocates. */
    void grow (int maxBlock);

    /** 0 (none), 1 (2x) or 2 (4x); resets the preamp and console oversamplers of that index. */
    void setIndex (int newIndex) noexcept;
    int getIndex() const noexcept    { return index.load (std::memory_order_relaxed); }
    int getFactor() const noexcept   { return 1 << juce::jmax (0, getIndex()); }

    /** Whole host-rate samples the current preamp and console oversamplers delay by, added. */
    int getLatencySamples() const noexcept;

    /** Clears the current pair's filter states (engine and deep reset). */
    void resetCurrent() noexcept;

    /**
        Runs process (float* left, float* right, int numSamples) on the first two channels of
        the block, oversampled by the current factor, or directly at index 0.
    */
    template <typename ProcessFn>
    void process (Stage stage, float* const* channels, int numSamples, ProcessFn&& process) noexcept
    {
        const int current = getIndex();
        if (current <= 0)
        {
            process (channels[0], channels[1], numSamples);
            return;
        }

        auto& os = *oversamplers[slotFor (stage, current)];
        juce::dsp::AudioBlock<float> block (channels, 2, (size_t) numSamples);
        auto up = os.processSamplesUp (block);
        process (up.getChannelPointer (0), up.getChannelPointer (1), (int) up.getNumSamples());
        os.processSamplesDown (block);
    }

private:
    static size_t slotFor (Stage stage, int factorIndex) noexcept
    {
        return (size_t) ((int) stage * 2 + factorIndex - 1);
    }

    std::array<std::unique_ptr<juce::dsp::Oversampling<float>>, 4> oversamplers;
    // Set by the audio thread on a tier change, read by the message thread for the latency.
    std::atomic<int> index { -1 };
};

} // namespace zmox
