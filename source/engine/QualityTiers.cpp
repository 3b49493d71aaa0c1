#include "engine/QualityTiers.h"

namespace zmox
{

namespace
{
    constexpr double crossfadeSeconds = 0.01;
    // Long enough to tell two signals' powers apart, short against the crossfade.
    constexpr double balanceSeconds = 0.001;

    // The compensated curves inside a span: the preamp in one, the saturation and the console in the other.
    constexpr int curveStagesInPreampSpan = 1, curveStagesInConsoleSpan = 2;
}

void QualityTiers::prepare (double newHostRate, int maxBlock)
{
    hostRate = newHostRate;
    hostMaxBlock = maxBlock;

    for (size_t i = 0; i < designs.size(); ++i)
    {
        designs[i] = designHalfBandStages ((int) i + 1);
        filterLatency[i] = juce::dsp::Oversampling<float> (2, i + 1, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
                                                           true, false).getLatencyInSamples();
    }

    for (auto& spanOversamplers : oversamplers)
        for (size_t i = 0; i < spanOversamplers.size(); ++i)
            spanOversamplers[i].prepare (designs[i], maxBlock);

    work.setSize (2, maxBlock, false, true, false);

    // Each tier's own delay per span in whole host samples: the compensated curves'
    // (adaaCompensationDelay of the span's samples) and the oversampling filters'. The filters
    // delay by a fraction too; their two spans' delay is rounded as a whole, so that every
    // tier's total lies within half a sample of the reported latency.
    std::array<int, numTiers> ownPreamp {}, ownConsole {}, filtersOnly {};
    for (int tier = 0; tier < numTiers; ++tier)
    {
        const auto filterDelay = [&] (Span) {
            const int index = oversamplingIndexOf (tier);
            return index > 0 ? (double) filterLatency[(size_t) index - 1] : 0.0;
        };
        const int curveDelay = tier > 0 ? adaaCompensationDelay / factorOf (tier) : 0;
        const int preampFilters = (int) std::lround (filterDelay (preampSpan));
        const int bothFilters = (int) std::lround (filterDelay (preampSpan) + filterDelay (consoleSpan));

        ownPreamp[(size_t) tier] = preampFilters + curveStagesInPreampSpan * curveDelay;
        ownConsole[(size_t) tier] = bothFilters - preampFilters + curveStagesInConsoleSpan * curveDelay;
        filtersOnly[(size_t) tier] = bothFilters;
    }

    const int preampSpanDelay = *std::max_element (ownPreamp.begin(), ownPreamp.end());
    const int consoleSpanDelay = *std::max_element (ownConsole.begin(), ownConsole.end());
    for (size_t tier = 0; tier < (size_t) numTiers; ++tier)
    {
        preampPadding[tier] = preampSpanDelay - ownPreamp[tier];
        consolePadding[tier] = consoleSpanDelay - ownConsole[tier];
        dryPadding[tier] = preampSpanDelay + consoleSpanDelay - filtersOnly[tier];
        jassert (dryPadding[tier] < FrameDelay::capacity);
    }

    latency.store (preampSpanDelay + consoleSpanDelay, std::memory_order_relaxed);
    bypassDelay.setLength (preampSpanDelay + consoleSpanDelay);

    for (auto& chain : chains)
        chain.tier = -1;
    playingChain = 0;
    fading = false;
    fadePosition = 1.0f;
    fadeStep = (float) (1.0 / std::max (1.0, crossfadeSeconds * hostRate));
    balanceCoefficient = 1.0 - std::exp (-1.0 / (balanceSeconds * hostRate));
}

std::vector<HalfBandOversampler::StageCoefficients> QualityTiers::designHalfBandStages (int numStages)
{
    // JUCE's maximum-quality polyphase IIR oversampler, stage by stage: its transition widths and
    // stopband levels, the direct path's allpass coefficients and then the delayed path's after
    // its pure delay. With the same coefficients the rack's oversampler is JUCE's bit for bit.
    using Design = juce::dsp::FilterDesign<float>;
    const auto coefficientsOf = [] (float transitionWidth, float stopbandDb)
    {
        const auto structure = Design::designIIRLowpassHalfBandPolyphaseAllpassMethod (transitionWidth, stopbandDb);
        std::vector<float> result;
        for (int i = 0; i < structure.directPath.size(); ++i)
            result.push_back (structure.directPath.getObjectPointer (i)->coefficients[0]);
        for (int i = 1; i < structure.delayedPath.size(); ++i)
            result.push_back (structure.delayedPath.getObjectPointer (i)->coefficients[0]);
        return result;
    };

    std::vector<HalfBandOversampler::StageCoefficients> stages;
    for (int n = 0; n < numStages; ++n)
    {
        const float widthUp = 0.10f * (n == 0 ? 0.5f : 1.0f);
        const float widthDown = 0.12f * (n == 0 ? 0.5f : 1.0f);
        stages.push_back ({ coefficientsOf (widthUp, -90.0f + 10.0f * (float) n),
                            coefficientsOf (widthDown, -75.0f + 10.0f * (float) n) });
    }

    return stages;
}

HalfBandOversampler* QualityTiers::oversamplerFor (Span span, int tier) noexcept
{
    const int index = oversamplingIndexOf (tier);
    if (tier < 0 || index == 0)
        return nullptr;

    return &oversamplers[(size_t) span][(size_t) index - 1];
}

void QualityTiers::setTier (int tier, bool crossfade) noexcept
{
    tier = oversamplingIndexOf (tier);

    if (crossfade && playing().tier >= 0)
    {
        // The new tier's stages take over where the old ones stand (modes, smoothed controls,
        // unit), as one set of stages would; only their filters and curves start afresh.
        const auto& from = playing();
        auto& to = fadingOut();
        to.preamp = from.preamp;
        to.busSat = from.busSat;
        to.console = from.console;

        playingChain = 1 - playingChain;
        fading = true;
        fadePosition = 0.0f;
        preampBalance = consoleBalance = dryBalance = {};
    }
    else
    {
        fading = false;
    }

    playing().tier = tier;
    prepareChain (playing());
}

void QualityTiers::prepareChain (TierChain& chain) noexcept
{
    const int tier = chain.tier;
    const int factor = factorOf (tier);
    const bool antiAliased = tier > 0;
    const StageSetup stageSetup { hostRate * factor, hostMaxBlock * factor };

    chain.preamp.setAdaaEnabled (antiAliased);
    chain.busSat.setAdaaEnabled (antiAliased);
    chain.console.setAdaaEnabled (antiAliased);
    chain.preamp.setOversampling (factor);
    chain.busSat.setOversampling (factor);
    chain.console.setOversampling (factor);
    chain.preamp.prepare (stageSetup);
    chain.busSat.prepare (stageSetup);
    chain.console.prepare (stageSetup);

    chain.preampPad.setLength (preampPadding[(size_t) tier]);
    chain.consolePad.setLength (consolePadding[(size_t) tier]);
    chain.dryPad.setLength (dryPadding[(size_t) tier]);
    resetOversamplers (tier);
}

void QualityTiers::reset() noexcept
{
    fading = false;

    auto& chain = playing();
    if (chain.tier < 0)
        return;

    chain.preamp.reset();
    chain.busSat.reset();
    chain.console.reset();
    chain.preampPad.reset();
    chain.consolePad.reset();
    chain.dryPad.reset();
    resetOversamplers (chain.tier);
}

void QualityTiers::resetOversamplers (int tier) noexcept
{
    for (auto span : { preampSpan, consoleSpan, dryPreampSpan, dryConsoleSpan })
        if (auto* os = oversamplerFor (span, tier))
            os->reset();
}

void QualityTiers::processPreamp (float* const* channels, int numSamples) noexcept
{
    runChains (channels, numSamples, preampBalance, [&] (TierChain& chain, float* const* io)
    {
        runSpan (chain, preampSpan, io, numSamples, [&] (float* l, float* r, int count) { chain.preamp.process (l, r, count); });
        chain.preampPad.process (io[0], io[1], numSamples);
    });
}

void QualityTiers::processDry (float* const* channels, int numSamples, bool restart) noexcept
{
    if (playing().tier < 0)
        return;

    if (restart)
    {
        for (auto span : { dryPreampSpan, dryConsoleSpan })
            if (auto* os = oversamplerFor (span, playing().tier))
                os->reset();
        playing().dryPad.reset();
    }

    runChains (channels, numSamples, dryBalance, [&] (TierChain& chain, float* const* io)
    {
        for (auto span : { dryPreampSpan, dryConsoleSpan })
            runSpan (chain, span, io, numSamples, [] (float*, float*, int) {});
        chain.dryPad.process (io[0], io[1], numSamples);
    });
}

void QualityTiers::delayBypassed (float* left, float* right, int numSamples, bool restart) noexcept
{
    if (restart)
        bypassDelay.reset();

    // A mono block delays a copy of itself as the second channel; only the first is kept.
    float spare[256];
    for (int start = 0; start < numSamples; start += (int) std::size (spare))
    {
        const int n = std::min ((int) std::size (spare), numSamples - start);
        float* r = right != nullptr ? right + start : spare;
        if (right == nullptr)
            std::copy (left + start, left + start + n, spare);
        bypassDelay.process (left + start, r, n);
    }
}

void QualityTiers::advance (int numSamples) noexcept
{
    if (! fading)
        return;

    fadePosition += (float) numSamples * fadeStep;
    if (fadePosition >= 1.0f)
    {
        fading = false;
        fadePosition = 1.0f;
    }
}

} // namespace zmox
