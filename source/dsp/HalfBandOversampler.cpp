#include "dsp/HalfBandOversampler.h"

#include <algorithm>
#include <cassert>

namespace zmox
{

namespace
{
    /** One allpass section: the state update of JUCE's polyphase filters, operation for operation. */
    inline float allpass (float alpha, float& state, float input) noexcept
    {
        const float output = alpha * input + state;
        state = input - alpha * output;
        return output;
    }

    /** Runs `count` sections from `first` on two inputs (both channels) at once. With the counts
        known at compile time the loops unroll and the states stay in registers. */
    template <int first, int count>
    inline void chain (const float* alpha, float* stateL, float* stateR, float& left, float& right) noexcept
    {
        for (int k = first; k < first + count; ++k)
        {
            left = allpass (alpha[k], stateL[k], left);
            right = allpass (alpha[k], stateR[k], right);
        }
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

    template <int direct, int delayed>
    void upFixed (const float* alpha, float* stateL, float* stateR,
                  const float* inL, const float* inR, float* outL, float* outR, int n) noexcept
    {
        float a[direct + delayed], sl[direct + delayed], sr[direct + delayed];
        std::copy (alpha, alpha + direct + delayed, a);
        std::copy (stateL, stateL + direct + delayed, sl);
        std::copy (stateR, stateR + direct + delayed, sr);

        for (int i = 0; i < n; ++i)
        {
            float dl = inL[i], dr = inR[i], el = inL[i], er = inR[i];
            chain<0, direct> (a, sl, sr, dl, dr);
            chain<direct, delayed> (a, sl, sr, el, er);
            outL[2 * i] = dl;
            outR[2 * i] = dr;
            outL[2 * i + 1] = el;
            outR[2 * i + 1] = er;
        }

        std::copy (sl, sl + direct + delayed, stateL);
        std::copy (sr, sr + direct + delayed, stateR);
    }

    template <int direct, int delayed>
    void downFixed (const float* alpha, float* stateL, float* stateR, float* delayL, float* delayR,
                    const float* inL, const float* inR, float* outL, float* outR, int n) noexcept
    {
        float a[direct + delayed], sl[direct + delayed], sr[direct + delayed];
        std::copy (alpha, alpha + direct + delayed, a);
        std::copy (stateL, stateL + direct + delayed, sl);
        std::copy (stateR, stateR + direct + delayed, sr);
        float previousL = *delayL, previousR = *delayR;

        for (int i = 0; i < n; ++i)
        {
            float dl = inL[2 * i], dr = inR[2 * i], el = inL[2 * i + 1], er = inR[2 * i + 1];
            chain<0, direct> (a, sl, sr, dl, dr);
            chain<direct, delayed> (a, sl, sr, el, er);
            outL[i] = (previousL + dl) * 0.5f;
            outR[i] = (previousR + dr) * 0.5f;
            previousL = el;
            previousR = er;
        }

        std::copy (sl, sl + direct + delayed, stateL);
        std::copy (sr, sr + direct + delayed, stateR);
        *delayL = previousL;
        *delayR = previousR;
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
