#include "dsp/BusEq.h"

#include "dsp/DspMath.h"
#include "dsp/StereoLanes.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace zmox
{

namespace
{
    constexpr double gainSeconds = 0.030, wetSeconds = 0.005;
    constexpr int coefficientInterval = 16;
    constexpr double maxSlewDbPerBlock = 0.5;
    constexpr int minDryCapacity = 8192;
}

const std::array<BusEq::BandVoicing, BusEq::numBands>& BusEq::voicing() noexcept
{
    static const std::array<BandVoicing, numBands> bands {{
        { SvfFilter::Type::lowShelf,  100.0,  0.7 },
        { SvfFilter::Type::bell,      500.0,  1.0 },
        { SvfFilter::Type::bell,      3000.0, 1.0 },
        { SvfFilter::Type::highShelf, 8000.0, 0.7 },
    }};
    return bands;
}

BusEq::BusEq()
{
    // The stage starts bypassed, like its parameter.
    wetSmoother.setCurrentAndTarget (0.0);
    prepare ({ sampleRate, 0 });
}

void BusEq::prepare (const StageSetup& setup)
{
    sampleRate = setup.rateAfter (sampleRate);
    wetSmoother.prepare (sampleRate, wetSeconds);

    for (auto& gain : gainSmoothers)
        gain.prepare (sampleRate, gainSeconds);

    dryCapacity = sizeDryCopy (dry, dryCapacity, minDryCapacity, setup.maxBlockSize);
    reset();
}

void BusEq::reset() noexcept
{
    for (auto& band : filters)
        for (auto& f : band)
            f.reset();

    wetSmoother.snap();

    for (size_t b = 0; b < numBands; ++b)
    {
        gainSmoothers[b].snap();
        applied[b] = gainSmoothers[b].getCurrent();
    }

    // After the gains have jumped, so that the coefficients match what is applied from now on.
    computeCoefficients();
}

void BusEq::setSettings (const Settings& s) noexcept
{
    wetSmoother.setTarget (s.bypassed ? 0.0 : 1.0);
    parameterDb = { s.lowDb, s.loMidDb, s.hiMidDb, s.highDb };
    updateTargets();
}

void BusEq::setTolerances (const ToleranceSet& set) noexcept
{
    gainOffsetDb = set.eqGainOffsetDb;
    updateTargets();
}

void BusEq::updateTargets() noexcept
{
    for (size_t b = 0; b < numBands; ++b)
        gainSmoothers[b].setTarget (parameterDb[b] + gainOffsetDb);
}

void BusEq::computeCoefficients() noexcept
{
    const auto& bands = voicing();

    for (size_t b = 0; b < numBands; ++b)
    {
        const auto c = SvfFilter::design (bands[b].type, bands[b].frequencyHz, bands[b].q, applied[b], sampleRate);

        for (auto& f : filters[b])
            f.setCoefficients (c);
    }

    coefficientsValid = true;
}

void BusEq::process (float* left, float* right, int numSamples) noexcept
{
    if (left == nullptr || numSamples <= 0 || dryCapacity <= 0)
        return;

    const int numChannels = right != nullptr ? 2 : 1;

    // A block longer than the dry copy is handled as consecutive blocks, so bypass holds throughout.
    for (int offset = 0; offset < numSamples; offset += dryCapacity)
    {
        float* const chunk[2] = { left + offset, right != nullptr ? right + offset : nullptr };
        processChunk (chunk, numChannels, std::min (dryCapacity, numSamples - offset));
    }

    for (auto& band : filters)
        for (auto& f : band)
            f.clearIfNotFinite();
}

template <int NumChannels>
void BusEq::filterSubBlock (float* const* channels, int start, int length) noexcept
{
    // Each band still sees its channel's samples in order, rounded to single precision between
    // bands, exactly as band after band over the whole sub-block would; walking sample by sample
    // just lets the eight independent filter recursions overlap in the pipeline.
    for (int i = start; i < start + length; ++i)
    {
        float v[NumChannels];
        for (int c = 0; c < NumChannels; ++c)
            v[c] = channels[c][i];

        for (size_t b = 0; b < numBands; ++b)
            for (int c = 0; c < NumChannels; ++c)
                v[c] = static_cast<float> (filters[b][(size_t) c].process (v[c]));

        for (int c = 0; c < NumChannels; ++c)
            channels[c][i] = v[c];
    }
}

template <>
void BusEq::filterSubBlock<2> (float* const* channels, int start, int length) noexcept
{
    // The same walk with both channels in one vector: both channels' filters of a band share
    // their coefficients, and each lane is its channel's own arithmetic, so the output is bit for
    // bit the one-channel walk's.
    std::array<StereoLanes, numBands> ic1, ic2;
    for (size_t b = 0; b < numBands; ++b)
    {
        double l1, l2, r1, r2;
        filters[b][0].getStates (l1, l2);
        filters[b][1].getStates (r1, r2);
        ic1[b] = StereoLanes { l1, r1 };
        ic2[b] = StereoLanes { l2, r2 };
    }

    float* const left = channels[0] + start;
    float* const right = channels[1] + start;

    // The bands run staggered: at step s band b takes sample s - b, which band b - 1 finished at
    // the step before. Every band still sees its samples in order with the same arithmetic; only
    // what stands side by side changes. The bands of one step wait on nothing else in it, so the
    // processor overlaps them, where a sample's way through all the bands in a row kept more work
    // waiting than it can hold.
    constexpr int last = numBands - 1;
    std::array<StereoLanes, numBands> waiting {};   // what each band takes at the next step

    const auto step = [&] (int s, auto everyBandBusy)
    {
        std::array<StereoLanes, numBands> out {};

        for (int b = 0; b < numBands; ++b)
        {
            const int i = s - b;
            if constexpr (! decltype (everyBandBusy)::value)
                if (i < 0 || i >= length)
                    continue;

            const auto band = (size_t) b;
            const StereoLanes x = b == 0 ? StereoLanes { left[i], right[i] } : waiting[band];
            out[band] = roundedToFloat (SvfFilter::processWith (filters[band][0].getCoefficients(), ic1[band], ic2[band], x));
        }

        for (size_t b = 0; b < (size_t) last; ++b)
            waiting[b + 1] = out[b];

        const int done = s - last;
        if (everyBandBusy || done >= 0)
        {
            left[done] = static_cast<float> (out[(size_t) last][0]);
            right[done] = static_cast<float> (out[(size_t) last][1]);
        }
    };

    const int steps = length + last;
    int s = 0;
    for (; s < std::min (last, steps); ++s)
        step (s, std::false_type {});
    for (; s < length; ++s)
        step (s, std::true_type {});
    for (; s < steps; ++s)
        step (s, std::false_type {});

    for (size_t b = 0; b < numBands; ++b)
    {
        filters[b][0].setStates (ic1[b][0], ic2[b][0]);
        filters[b][1].setStates (ic1[b][1], ic2[b][1]);
    }
}

void BusEq::processChunk (float* const* channels, int numChannels, int n) noexcept
{
    for (int c = 0; c < numChannels; ++c)
        std::memcpy (dry[c].data(), channels[c], sizeof (float) * (size_t) n);

    for (int start = 0; start < n; start += coefficientInterval)
    {
        const int m = std::min (coefficientInterval, n - start);
        const double step = maxSlewDbPerBlock * m / std::max (n, 1);
        bool changed = false;

        for (size_t b = 0; b < numBands; ++b)
        {
            const double smoothed = gainSmoothers[b].skip (m);
            const double next = std::clamp (smoothed, applied[b] - step, applied[b] + step);

            if (next != applied[b])
            {
                applied[b] = next;
                changed = true;
            }
        }

        if (changed || ! coefficientsValid)
            computeCoefficients();

        if (numChannels == 2)
            filterSubBlock<2> (channels, start, m);
        else
            filterSubBlock<1> (channels, start, m);
    }

    const auto g0 = static_cast<float> (wetSmoother.getCurrent());
    const auto g1 = static_cast<float> (wetSmoother.skip (n));
    const auto length = static_cast<float> (std::max (n, 1));

    for (int i = 0; i < n; ++i)
    {
        const float g = g0 + (static_cast<float> (i) / length) * (g1 - g0);

        for (int c = 0; c < numChannels; ++c)
        {
            // A broken filter must not take the dry path down with it while bypassed.
            const float wet = std::isfinite (channels[c][i]) ? channels[c][i] : 0.0f;
            channels[c][i] = finiteOrZero (dry[c][(size_t) i] * (1.0f - g) + wet * g);
        }
    }
}

} // namespace zmox
