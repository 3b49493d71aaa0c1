#pragma once

#include "dsp/BusSaturation.h"
#include "dsp/ConsoleStage.h"
#include "dsp/HalfBandOversampler.h"
#include "dsp/PreampStage.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>

namespace zmox
{

/** A stereo delay of a few whole samples: what lines one tier's span up with the slowest tier's. */
class FrameDelay
{
public:
    static constexpr int capacity = 64;

    /** Frames of delay, 0 to capacity - 1; starts from silence. */
    void setLength (int frames) noexcept
    {
        length = std::clamp (frames, 0, capacity - 1);
        reset();
    }

    void reset() noexcept
    {
        for (auto& line : lines)
            line.fill (0.0f);
        position = 0;
    }

    void process (float* left, float* right, int numSamples) noexcept
    {
        if (length == 0)
            return;

        float* const channels[2] = { left, right };
        for (int i = 0; i < numSamples; ++i)
        {
            const int read = (position - length + capacity) % capacity;
            for (size_t c = 0; c < 2; ++c)
            {
                const float out = lines[c][(size_t) read];
                lines[c][(size_t) position] = channels[c][i];
                channels[c][i] = out;
            }
            position = (position + 1) % capacity;
        }
    }

private:
    std::array<std::array<float, capacity>, 2> lines {};
    int length = 0, position = 0;
};

/** The curve stages of one quality tier and the padding that lines each of its spans up with the other tiers'. */
struct TierChain
{
    PreampStage preamp;
    BusSaturation busSat;
    ConsoleStage console;
    FrameDelay preampPad, consolePad, dryPad;
    int tier = -1;
};

/**
    The quality tiers: Eco runs the preamp, the saturation and the console at the host rate
    with their direct curves; Studio and Master run them oversampled 2x and 4x (the preamp in
    one span, the saturation and console in another) with compensated anti-aliased curves.

    Every tier delays by the same number of host samples, the slower tiers' own delay padded up
    to the slowest's, so a tier change moves nothing in time: the host's latency compensation
    holds, and the tier that played can run on beside the new one for a 10 ms crossfade that
    blends two aligned signals. The global mix's dry signal passes through unprocessed copies of
    the playing tier's oversampling filters, so that it meets the wet signal in phase.

    Two chains of stages take turns: the playing one, and during a crossfade the one that
    played before. All oversamplers are built at preparation, so a tier change allocates nothing.
*/
class QualityTiers
{
public:
    static constexpr int numTiers = 3;

    static int oversamplingIndexOf (int tier) noexcept   { return std::clamp (tier, 0, numTiers - 1); }
    static int factorOf (int tier) noexcept              { return 1 << oversamplingIndexOf (tier); }

    /**
        Builds every tier's oversamplers for blocks of up to maxBlock, resets them and works out
        the delay the tiers share. No tier plays until setTier(). Allocates: not while audio runs.
    */
    void prepare (double hostRate, int maxBlock);

    /** The coefficients of JUCE's maximum-quality polyphase IIR oversampler with this many
        stages (1: 2x, 2: 4x), which the rack's own oversampler runs. */
    static std::vector<HalfBandOversampler::StageCoefficients> designHalfBandStages (int numStages);

    /**
        Makes tier 0 (Eco), 1 (Studio) or 2 (Master) the one that plays, its stages prepared at
        its rate and its oversamplers and padding cleared. With crossfade the tier that played
        runs on beside it and fades out over 10 ms; a crossfade still running drops the tier it
        was fading out.
    */
    void setTier (int tier, bool crossfade) noexcept;

    int getTier() const noexcept                { return playing().tier; }
    bool isCrossfading() const noexcept         { return fading; }

    /** Host-rate samples by which every tier delays the signal. Any thread. */
    int getLatencySamples() const noexcept      { return latency.load (std::memory_order_relaxed); }

    /** fn (chain) for both chains, so that settings and the unit reach whichever tier plays. */
    template <typename Fn>
    void forEachChain (Fn&& fn)
    {
        for (auto& chain : chains)
            fn (chain);
    }

    /** The preamp span, in place on two channels. */
    void processPreamp (float* const* channels, int numSamples) noexcept;

    /**
        The saturation and console span, in place on two channels. afterSaturation (left, right,
        count) sees the playing tier's signal between the two stages, at the stages' rate.
    */
    template <typename AfterSaturation>
    void processSaturationAndConsole (float* const* channels, int numSamples, AfterSaturation&& afterSaturation) noexcept
    {
        runChains (channels, numSamples, consoleBalance, [&] (TierChain& chain, float* const* io)
        {
            const bool isPlaying = &chain == &playing();
            runSpan (chain, consoleSpan, io, numSamples, [&] (float* l, float* r, int count)
            {
                chain.busSat.process (l, r, count);
                if (isPlaying)
                    afterSaturation (l, r, count);
                chain.console.process (l, r, count);
            });
            chain.consolePad.process (io[0], io[1], numSamples);
        });
    }

    /**
        The dry signal's share of the tiers' delay, in place on two channels: the playing tier's
        oversampling filters with nothing between them, and its padding. restart: the dry signal
        was not followed before this block, so its path starts again from silence.
    */
    void processDry (float* const* channels, int numSamples, bool restart) noexcept;

    /**
        The host's bypass: delays the block by the tiers' whole latency, unchanged. right may be
        null. restart: the bypass was not running before this block, so the delay starts from
        silence. Usable before preparation (it delays by nothing then).
    */
    void delayBypassed (float* left, float* right, int numSamples, bool restart) noexcept;

    /** After every block that went through the spans: moves the crossfade on. */
    void advance (int numSamples) noexcept;

    /**
        Clears the playing tier's stages, oversamplers and padding and ends any crossfade; the
        rate, the tier and the oversamplers' sizes stay (engine and deep resets).
    */
    void reset() noexcept;

private:
    enum Span { preampSpan = 0, consoleSpan = 1, dryPreampSpan = 2, dryConsoleSpan = 3, numSpans = 4 };

    TierChain& playing() noexcept               { return chains[(size_t) playingChain]; }
    const TierChain& playing() const noexcept   { return chains[(size_t) playingChain]; }
    TierChain& fadingOut() noexcept             { return chains[(size_t) (1 - playingChain)]; }

    /** Prepares the chain's stages at its tier's rate (allocation-free: a tier change runs it on the audio thread), sets its padding and resets its oversamplers. */
    void prepareChain (TierChain& chain) noexcept;
    void resetOversamplers (int tier) noexcept;

    /**
        The powers and cross-power of the two tiers' signals in one place of the path, averaged
        over the last couple of milliseconds of a crossfade. Two tiers are never quite the same
        signal: above a few kilohertz their filters and curves part ways, and a plain linear
        crossfade of two partly unrelated signals sags in the middle (3 dB for unrelated ones).
        The blend is scaled so that its power runs from the old tier's to the new one's; for
        signals that agree the scale stays at 1, so a tone fades as linearly as ever.
    */
    struct FadeBalance
    {
        double oldPower = 0.0, newPower = 0.0, crossPower = 0.0;

        float gainFor (float p) const noexcept
        {
            const double q = 1.0 - p;
            const double wanted = q * oldPower + p * newPower;
            const double blended = q * q * oldPower + (double) p * p * newPower + 2.0 * q * p * crossPower;
            if (! (blended > 1.0e-12 && wanted > 1.0e-12))
                return 1.0f;
            return (float) std::clamp (std::sqrt (wanted / blended), 1.0, 1.4142135623730951);
        }
    };

    /** run (chain, channels) for the playing chain, and while fading for the other one on a copy, blended. */
    template <typename Run>
    void runChains (float* const* channels, int numSamples, FadeBalance& balance, Run&& run) noexcept
    {
        if (! fading)
        {
            run (playing(), channels);
            return;
        }

        float* const copy[2] = { work.getWritePointer (0), work.getWritePointer (1) };
        for (int c = 0; c < 2; ++c)
            std::copy (channels[c], channels[c] + numSamples, copy[c]);

        run (fadingOut(), copy);
        run (playing(), channels);

        for (int i = 0; i < numSamples; ++i)
        {
            for (int c = 0; c < 2; ++c)
            {
                const double a = copy[c][i], b = channels[c][i];
                balance.oldPower += balanceCoefficient * (a * a - balance.oldPower);
                balance.newPower += balanceCoefficient * (b * b - balance.newPower);
                balance.crossPower += balanceCoefficient * (a * b - balance.crossPower);
            }

            const float p = std::min (1.0f, fadePosition + (float) (i + 1) * fadeStep);
            const float gain = balance.gainFor (p);
            for (int c = 0; c < 2; ++c)
                channels[c][i] = gain * ((1.0f - p) * copy[c][i] + p * channels[c][i]);
        }
    }

    /** process (left, right, count) at the chain's rate: through the span's oversampler, or directly at Eco. */
    template <typename Process>
    void runSpan (const TierChain& chain, Span span, float* const* channels, int numSamples, Process&& process) noexcept
    {
        auto* os = oversamplerFor (span, chain.tier);
        if (os == nullptr)
        {
            process (channels[0], channels[1], numSamples);
            return;
        }

        const auto up = os->up (channels, numSamples);
        process (up[0], up[1], numSamples * os->getFactor());
        os->down (channels, numSamples);
    }

    HalfBandOversampler* oversamplerFor (Span span, int tier) noexcept;

    std::array<TierChain, 2> chains;
    int playingChain = 0;

    // [span][oversampling index - 1]: Eco has none.
    std::array<std::array<HalfBandOversampler, numTiers - 1>, numSpans> oversamplers;
    // [oversampling index - 1]: each factor's stages, and the filters' delay in host samples.
    std::array<std::vector<HalfBandOversampler::StageCoefficients>, numTiers - 1> designs;
    std::array<float, numTiers - 1> filterLatency {};
    juce::AudioBuffer<float> work;
    double hostRate = 44100.0;
    int hostMaxBlock = 0;

    // Per tier: the padding of each span and of the dry path.
    std::array<int, numTiers> preampPadding {}, consolePadding {}, dryPadding {};
    std::atomic<int> latency { 0 };
    FrameDelay bypassDelay;

    bool fading = false;
    float fadePosition = 1.0f, fadeStep = 1.0f / 441.0f;
    double balanceCoefficient = 0.01;
    FadeBalance preampBalance, consoleBalance, dryBalance;
};

} // namespace zmox
