#include "dsp/HalfBandOversampler.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace zmox
{

namespace
{
    /** One allpass section: the state update of JUCE's polyphase filters, operation for operation.
        On Lanes every lane does exactly these float operations, so each lane is bit for bit the
        scalar filter. */
    template <typename Value>
    inline Value allpass (Value alpha, Value& state, Value input) noexcept
    {
        const Value output = alpha * input + state;
        state = input - alpha * output;
        return output;
    }

    inline void chain (int first, int count, const float* alpha, float* stateL, float* stateR,
                       float& left, float& right) noexcept
    {
        for (int k = first; k < first + count; ++k)
        {
            left = allpass (alpha[k], stateL[k], left);
            right = allpass (alpha[k], stateR[k], right);
        }
    }

    /** One sample's four chains in one vector: { direct left, direct right, delayed left, delayed right }.
        Every section waits on its own state from the sample before, so the filter is bound by that
        chain of latencies whatever the width; as scalars the four chains cost four times the
        instructions on the same waits, and their 2 x 7 states and 7 coefficients did not fit in
        the registers. */
    using Lanes = float __attribute__ ((vector_size (16)));
    using LaneIndex = int __attribute__ ((vector_size (16)));

    /** The filter of `direct` + `delayed` sections in lanes, its states taken from the channels'
        arrays: where the direct path has one section more, that one comes first, on the direct
        lanes alone (lead), and the rest go in pairs, direct section lead + k beside delayed
        section k. The lead's delayed lanes run with a zero coefficient, so they stay finite and
        are never used. */
    template <int direct, int delayed>
    struct LaneFilter
    {
        static_assert (direct == delayed || direct == delayed + 1, "JUCE gives the direct path the odd section out");
        static constexpr int lead = direct - delayed;

        Lanes alpha[direct], state[direct];

        LaneFilter (const float* a, const float* stateL, const float* stateR) noexcept
        {
            for (int k = 0; k < lead; ++k)
            {
                alpha[k] = Lanes { a[k], a[k], 0.0f, 0.0f };
                state[k] = Lanes { stateL[k], stateR[k], 0.0f, 0.0f };
            }
            for (int k = lead; k < direct; ++k)
            {
                const int e = k - lead + direct;
                alpha[k] = Lanes { a[k], a[k], a[e], a[e] };
                state[k] = Lanes { stateL[k], stateR[k], stateL[e], stateR[e] };
            }
        }

        void storeStates (float* stateL, float* stateR) const noexcept
        {
            for (int k = 0; k < direct; ++k)
            {
                stateL[k] = state[k][0];
                stateR[k] = state[k][1];
            }
            for (int k = lead; k < direct; ++k)
            {
                const int e = k - lead + direct;
                stateL[e] = state[k][2];
                stateR[e] = state[k][3];
            }
        }

        /** x carries the direct path's inputs in its low lanes and the delayed path's in its high ones. */
        Lanes process (Lanes x) noexcept
        {
            for (int k = 0; k < lead; ++k)
                x = __builtin_shuffle (allpass (alpha[k], state[k], x), x, LaneIndex { 0, 1, 6, 7 });
            for (int k = lead; k < direct; ++k)
                x = allpass (alpha[k], state[k], x);
            return x;
        }
    };

    template <int direct, int delayed>
    void upFixed (const float* alpha, float* stateL, float* stateR,
                  const float* inL, const float* inR, float* outL, float* outR, int n) noexcept
    {
        LaneFilter<direct, delayed> filter (alpha, stateL, stateR);

        for (int i = 0; i < n; ++i)
        {
            const Lanes y = filter.process (Lanes { inL[i], inR[i], inL[i], inR[i] });
            // The left channel's two output samples, then the right's.
            const Lanes pairs = __builtin_shuffle (y, LaneIndex { 0, 2, 1, 3 });
            std::memcpy (outL + 2 * i, &pairs, 2 * sizeof (float));
            std::memcpy (outR + 2 * i, reinterpret_cast<const float*> (&pairs) + 2, 2 * sizeof (float));
        }

        filter.storeStates (stateL, stateR);
    }

    template <int direct, int delayed>
    void downFixed (const float* alpha, float* stateL, float* stateR, float* delayL, float* delayR,
                    const float* inL, const float* inR, float* outL, float* outR, int n) noexcept
    {
        LaneFilter<direct, delayed> filter (alpha, stateL, stateR);
        Lanes previous { 0.0f, 0.0f, *delayL, *delayR };

        for (int i = 0; i < n; ++i)
        {
            const Lanes y = filter.process (Lanes { inL[2 * i], inR[2 * i], inL[2 * i + 1], inR[2 * i + 1] });
            // Only the low lanes are outputs; the high ones cost nothing beside them.
            const Lanes out = (__builtin_shuffle (previous, LaneIndex { 2, 3, 2, 3 }) + y) * 0.5f;
            outL[i] = out[0];
            outR[i] = out[1];
            previous = y;
        }

        filter.storeStates (stateL, stateR);
        *delayL = previous[2];
        *delayR = previous[3];
    }
}

void HalfBandOversampler::setPath (Path& path, const std::vector<float>& coefficients)
{
    assert (coefficients.size() <= (size_t) maxAllpasses);
    path.count = std::min ((int) coefficients.size(), maxAllpasses);
    // JUCE gives the direct path the odd section out.
    path.direct = path.count - path.count / 2;
    std::copy (coefficients.begin(), coefficients.begin() + path.count, path.coefficients.begin());
}

void HalfBandOversampler::prepare (const std::vector<StageCoefficients>& newStages, int maxBlock)
{
    assert (newStages.size() <= (size_t) maxStages);
    stages.assign (std::min (newStages.size(), (size_t) maxStages), Stage {});

    int length = std::max (maxBlock, 1);
    for (size_t s = 0; s < stages.size(); ++s)
    {
        length *= 2;
        setPath (stages[s].up, newStages[s].up);
        setPath (stages[s].down, newStages[s].down);
        for (auto& channel : stages[s].buffer)
            channel.assign ((size_t) length, 0.0f);
    }

    reset();
}

void HalfBandOversampler::reset() noexcept
{
    for (auto& stage : stages)
    {
        for (auto* path : { &stage.up, &stage.down })
            for (auto& channel : path->state)
                channel.fill (0.0f);
        stage.delayedOut.fill (0.0f);
    }
}

void HalfBandOversampler::flushTinyStates (Path& path) noexcept
{
    // JUCE's denormal guard, applied where and as JUCE applies it: after each call.
    for (auto& channel : path.state)
        for (int k = 0; k < path.count; ++k)
            if (! (channel[(size_t) k] < -1.0e-8f || channel[(size_t) k] > 1.0e-8f))
                channel[(size_t) k] = 0.0f;
}

void HalfBandOversampler::upStage (Path& path, const float* inL, const float* inR, float* outL, float* outR, int n) noexcept
{
    auto* alpha = path.coefficients.data();
    auto* sl = path.state[0].data();
    auto* sr = path.state[1].data();
    const int delayed = path.count - path.direct;

    // The sections JUCE's maximum-quality design gives its first and second stage.
    if (path.direct == 4 && delayed == 3)       upFixed<4, 3> (alpha, sl, sr, inL, inR, outL, outR, n);
    else if (path.direct == 3 && delayed == 2)  upFixed<3, 2> (alpha, sl, sr, inL, inR, outL, outR, n);
    else
    {
        for (int i = 0; i < n; ++i)
        {
            float dl = inL[i], dr = inR[i], el = inL[i], er = inR[i];
            chain (0, path.direct, alpha, sl, sr, dl, dr);
            chain (path.direct, delayed, alpha, sl, sr, el, er);
            outL[2 * i] = dl;
            outR[2 * i] = dr;
            outL[2 * i + 1] = el;
            outR[2 * i + 1] = er;
        }
    }

    flushTinyStates (path);
}

void HalfBandOversampler::downStage (Stage& stage, const float* inL, const float* inR, float* outL, float* outR, int n) noexcept
{
    auto& path = stage.down;
    auto* alpha = path.coefficients.data();
    auto* sl = path.state[0].data();
    auto* sr = path.state[1].data();
    auto* delayL = &stage.delayedOut[0];
    auto* delayR = &stage.delayedOut[1];
    const int delayed = path.count - path.direct;

    if (path.direct == 3 && delayed == 3)       downFixed<3, 3> (alpha, sl, sr, delayL, delayR, inL, inR, outL, outR, n);
    else if (path.direct == 2 && delayed == 2)  downFixed<2, 2> (alpha, sl, sr, delayL, delayR, inL, inR, outL, outR, n);
    else
    {
        for (int i = 0; i < n; ++i)
        {
            float dl = inL[2 * i], dr = inR[2 * i], el = inL[2 * i + 1], er = inR[2 * i + 1];
            chain (0, path.direct, alpha, sl, sr, dl, dr);
            chain (path.direct, delayed, alpha, sl, sr, el, er);
            outL[i] = (*delayL + dl) * 0.5f;
            outR[i] = (*delayR + dr) * 0.5f;
            *delayL = el;
            *delayR = er;
        }
    }

    flushTinyStates (path);
}

std::array<float*, 2> HalfBandOversampler::up (const float* const* channels, int n) noexcept
{
    const float* inL = channels[0];
    const float* inR = channels[1];
    int length = n;

    for (auto& stage : stages)
    {
        auto* outL = stage.buffer[0].data();
        auto* outR = stage.buffer[1].data();
        upStage (stage.up, inL, inR, outL, outR, length);
        inL = outL;
        inR = outR;
        length *= 2;
    }

    if (stages.empty())
        return { const_cast<float*> (inL), const_cast<float*> (inR) };

    return { stages.back().buffer[0].data(), stages.back().buffer[1].data() };
}

void HalfBandOversampler::down (float* const* channels, int n) noexcept
{
    int length = n << (int) stages.size();

    for (size_t s = stages.size(); s-- > 0;)
    {
        auto& stage = stages[s];
        length /= 2;
        float* outL = s > 0 ? stages[s - 1].buffer[0].data() : channels[0];
        float* outR = s > 0 ? stages[s - 1].buffer[1].data() : channels[1];
        downStage (stage, stage.buffer[0].data(), stage.buffer[1].data(), outL, outR, length);
    }
}

} // namespace zmox
