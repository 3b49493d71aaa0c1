/*
 * Mixes a stereo pair in place through one of three modes, or two of them while a crossfade runs.
 * process() works in chunks: it takes the tanh curves of the whole chunk first, then runs the
 * recursive filters frame by frame, either on both channels in one vector or per channel with the
 * fade blended in. prepare() fixes what depends on the rate and ends in reset(); setTolerances()
 * swaps the unit's constants and leaves the filter states alone. The noise generator and the
 * crossfade are shared by both channels, so each moves in step with the frames and not with the
 * channels.
 */
#include "dsp/SummingMixer.h"
#include "dsp/VectorMath.h"

#include <algorithm>

namespace zmox
{

namespace
{
    // A draw equal to noiseScale comes out as exactly the peak below, before the unit's
    // noiseFactor.
    constexpr double noiseScale = 2147483647.0;
    constexpr double analogueNoisePeak = 0.00004, ironNoisePeak = 0.00006;
}

// Loading a default set replaces the in-class norms of 1.0 with the set's own. No allpass is
// computed yet, as rateKnown is still false.
SummingMixer::SummingMixer()
{
    noise.seed (noiseSeed);
    setTolerances (ToleranceSet());
}

void SummingMixer::prepare (const StageSetup& setup) noexcept
{
    // Once a usable rate has been seen the flag stays set: a later setup with a bad rate keeps the
    // earlier one.
    rateKnown = rateKnown || setup.hasUsableRate();
    sampleRate = setup.rateAfter (sampleRate);

    for (auto& dc : analogueDc)
        dc.prepare (sampleRate);

    for (auto& ch : iron)
        ch.dcBlocker.prepare (sampleRate);

    crossfade.prepare (sampleRate);
    // Needs the sampleRate set above.
    updateAllpass();
    reset();
}

void SummingMixer::reset() noexcept
{
    // The noise floor is part of the sound: it restarts with the states, so a reset stage plays what a fresh one does.
    noise.seed (noiseSeed);

    for (auto& dc : analogueDc)
        dc.reset();

    for (auto& ch : iron)
    {
        ch.resonance.reset();
        ch.rounding.reset();
        ch.allpassState = 0.0;
        ch.dcBlocker.reset();
    }

    crossfade.finish();
}

void SummingMixer::setSettings (const Settings& settings) noexcept
{
    // The mode later indexes the per-mode output arrays in process(), so it must stay in range: 7
    // becomes 2, -1 becomes 0.
    crossfade.setMode (std::clamp (settings.mode, 0, numModes - 1));
}

void SummingMixer::setTolerances (const ToleranceSet& set) noexcept
{
    analogueCrosstalk = set.sumAnalogueCrosstalk;
    analogueDrive = set.sumAnalogueDrive;
    analogueNorm = set.sumAnalogueDriveNorm;
    ironCrosstalk = set.sumIronCrosstalk;
    ironPositiveDrive = set.sumIronPositiveDrive;
    ironNegativeDrive = set.sumIronNegativeDrive;
    ironPositiveNorm = set.sumIronPositiveNorm;
    ironNegativeNorm = set.sumIronNegativeNorm;
    resonanceHz = set.sumResonanceHz;
    resonanceAmount = set.sumResonanceAmount;
    roundingHz = set.sumRoundingHz;
    roundingAmount = set.sumRoundingAmount;
    noiseFactor = set.summingNoiseFactor;

    // Only the allpass coefficient is cached. The resonance and rounding coefficients are worked
    // out in each process() call, and before the first usable rate prepare() will compute this one
    // anyway.
    if (rateKnown)
        updateAllpass();
}

void SummingMixer::updateAllpass() noexcept
{
    // First-order allpass, turning the phase by 90 degrees at resonanceHz. For 80 Hz at 44100, t
    // is about 0.0057 and the coefficient about -0.9887.
    const double t = std::tan (3.14159265 * resonanceHz / sampleRate);
    allpassCoeff = (t - 1.0) / (t + 1.0);
}

template <bool toLanes>
void SummingMixer::copyIronLanes (IronLanes& lanes) noexcept
{
    const LaneCopy<toLanes> copy;
    copy (lanes.resonance, iron[0].resonance, iron[1].resonance);
    copy (lanes.rounding, iron[0].rounding, iron[1].rounding);
    copy (lanes.allpassState, iron[0].allpassState, iron[1].allpassState);
    copy (lanes.dcBlocker, iron[0].dcBlocker, iron[1].dcBlocker);

    // The pole is a setting and not a state, so it goes into the lanes but never back. One value
    // serves both lanes because prepare() gives both blockers the same rate.
    if constexpr (toLanes)
        lanes.dcBlocker.setPole (iron[0].dcBlocker.getPole());
}

// b and out must not overlap, since the last loop reads the sign of b again after out is written.
// With drives 1.15 and 1.35 and their tanh as norms, 0.5 gives about 0.635 and -0.5 about -0.673,
// while 1 and -1 map to themselves.
void SummingMixer::ironSaturateBlock (const double* b, double* out, int n) const noexcept
{
    // The negative half-wave is driven harder: the iron's even harmonics.
    for (int i = 0; i < n; ++i)
        out[i] = b[i] * (b[i] >= 0.0 ? ironPositiveDrive : ironNegativeDrive);

    vecmath::tanh (out, out, n);

    for (int i = 0; i < n; ++i)
        out[i] /= b[i] >= 0.0 ? ironPositiveNorm : ironNegativeNorm;
}

void SummingMixer::process (float* left, float* right, int numSamples) noexcept
{
    if (left == nullptr || right == nullptr || numSamples <= 0)
        return;

    // Taken once for the whole call; the frame loop asks the crossfade itself whether a mode is
    // still involved.
    const bool fading = crossfade.isFading();
    const int current = crossfade.getCurrentMode();
    const int previous = crossfade.getPreviousMode();

    const bool runAnalogue = current == analogue || (fading && previous == analogue);
    const bool runIron = current == transformer || (fading && previous == transformer);

    // Digital is a true pass-through: no state moves, not even the crossfade.
    if (! runAnalogue && ! runIron)
        return;

    // Both are false when the iron is not one end of the fade.
    const bool fadeIn = fading && current == transformer && previous != transformer;
    const bool fadeOut = fading && previous == transformer && current != transformer;

    const double resonanceCoeff = OnePoleLowpass::coefficient (resonanceHz, sampleRate);
    const double roundingCoeff = OnePoleLowpass::coefficient (roundingHz, sampleRate);
    const double analogueNoise = noiseFactor * analogueNoisePeak;
    const double ironNoise = noiseFactor * ironNoisePeak;

    // The curves' tanh depends on the inputs alone, so it is taken a chunk at a time on vector maths.
    constexpr int chunk = 64;

    for (int start = 0; start < numSamples; start += chunk)
    {
        // 150 samples run as 64, 64 and 22.
        const int count = std::min (chunk, numSamples - start);
        double analogueTanh[2][chunk] {}, ironTanh[2][chunk] {};

        if (runAnalogue)
        {
            for (int k = 0; k < count; ++k)
            {
                // Both inputs are read before either result is stored, and the whole chunk is read
                // before the frames below overwrite it.
                const double inL = left[start + k], inR = right[start + k];
                analogueTanh[0][k] = (inL + analogueCrosstalk * inR) * analogueDrive;
                analogueTanh[1][k] = (inR + analogueCrosstalk * inL) * analogueDrive;
            }

            for (auto& a : analogueTanh)
                vecmath::tanh (a, a, count);
        }

        if (runIron)
        {
            double sums[2][chunk] {};

            for (int k = 0; k < count; ++k)
            {
                const double inL = left[start + k], inR = right[start + k];
                sums[0][k] = inL + ironCrosstalk * inR;
                sums[1][k] = inR + ironCrosstalk * inL;
            }

            for (int c = 0; c < 2; ++c)
                ironSaturateBlock (sums[c], ironTanh[c], count);
        }

        // Settled in Transformer (no crossfade) both channels run in one vector: each lane is bit
        // for bit the frame below with the fade at rest (v = 1, the current mode's output alone).
        if (! fading && current == transformer)
        {
            IronLanes lanes;
            copyIronLanes<true> (lanes);

            // Kept as a factor so that the expressions match the frame path term by term, rounding
            // included.
            constexpr double v = 1.0;
            const double blendRounding = v * roundingAmount;

            for (int k = 0; k < count; ++k)
            {
                const StereoLanes t { ironTanh[0][k], ironTanh[1][k] };
                const StereoLanes r = lanes.resonance.processWithCoefficient (t, resonanceCoeff);
                const StereoLanes e = t + v * r * resonanceAmount;
                const StereoLanes h = lanes.rounding.processWithCoefficient (e, roundingCoeff);

                // One draw per frame, added to the left and subtracted from the right. The frame
                // path must draw in the same way or the sequence would differ between them.
                const double n = static_cast<double> (noise.next()) / noiseScale * ironNoise;
                const StereoLanes o = e * (1.0 - blendRounding) + h * blendRounding + StereoLanes { n, -n };

                const StereoLanes ap = allpassCoeff * o + lanes.allpassState;
                // With a coefficient of -0.9887, a lone 1 gives -0.9887 now and leaves about
                // 0.0225 for the next frame.
                lanes.allpassState = o - allpassCoeff * ap;
                const StereoLanes q = lanes.dcBlocker.process (o * (1.0 - v) + v * ap);

                left[start + k] = finiteOrZero (q[0]);
                right[start + k] = finiteOrZero (q[1]);
            }

            // The states must be back in iron before the next chunk or the final check reads them.
            copyIronLanes<false> (lanes);
            continue;
        }

        for (int k = 0; k < count; ++k)
        {
            const int i = start + k;
            const double inL = left[i], inR = right[i];
            const double p = crossfade.getPosition();

            // Per mode, the output of each channel: Digital is the input itself.
            double outL[numModes] = { inL, inL, inL };
            double outR[numModes] = { inR, inR, inR };

            // A mode whose fade ended inside this block stops where the fade did, so that its
            // states (and the noise sequence) do not depend on where the host's blocks end.
            if (crossfade.involves (analogue))
            {
                // While Analogue and Transformer fade into each other, each frame takes two draws,
                // this one first; swapping the two blocks would change the noise.
                const double n = static_cast<double> (noise.next()) / noiseScale * analogueNoise;
                const double aL = analogueTanh[0][k] / analogueNorm + n;
                const double aR = analogueTanh[1][k] / analogueNorm - n;
                outL[analogue] = analogueDc[0].process (aL);
                outR[analogue] = analogueDc[1].process (aR);
            }

            if (crossfade.involves (transformer))
            {
                // The colour filters and the phase turn follow the crossfade; the saturation does not.
                const double v = fadeIn ? p : (fadeOut ? 1.0 - p : 1.0);
                // A quarter into a fade to Transformer, v is 0.25, so an amount of 0.15 weighs the
                // rounded signal by 0.0375 and the direct one by 0.9625.
                const double blendRounding = v * roundingAmount;

                const double t[2] = { ironTanh[0][k], ironTanh[1][k] };
                double e[2], h[2];

                for (int c = 0; c < 2; ++c)
                {
                    const double r = iron[(size_t) c].resonance.processWithCoefficient (t[c], resonanceCoeff);
                    e[c] = t[c] + v * r * resonanceAmount;
                    h[c] = iron[(size_t) c].rounding.processWithCoefficient (e[c], roundingCoeff);
                }

                const double n = static_cast<double> (noise.next()) / noiseScale * ironNoise;
                const double o[2] = { e[0] * (1.0 - blendRounding) + h[0] * blendRounding + n,
                                      e[1] * (1.0 - blendRounding) + h[1] * blendRounding - n };
                double q[2];

                for (int c = 0; c < 2; ++c)
                {
                    auto& ch = iron[(size_t) c];
                    const double ap = allpassCoeff * o[c] + ch.allpassState;
                    ch.allpassState = o[c] - allpassCoeff * ap;
                    q[c] = ch.dcBlocker.process (o[c] * (1.0 - v) + v * ap);
                }

                outL[transformer] = q[0];
                outR[transformer] = q[1];
            }

            left[i]  = finiteOrZero (crossfade.blend (outL[previous], outL[current]));
            right[i] = finiteOrZero (crossfade.blend (outR[previous], outR[current]));

            // Advances after the blend, so the filters' v and the output mix of a frame share one
            // position.
            crossfade.advance();
        }
    }

    // A recursive state that turned NaN would feed itself on every later frame, so the states are
    // checked once per call, after all chunks.
    for (auto& dc : analogueDc)
        dc.clearIfNotFinite();

    for (auto& ch : iron)
    {
        ch.resonance.clearIfNotFinite();
        ch.rounding.clearIfNotFinite();
        clearIfNotFinite (ch.allpassState);
        ch.dcBlocker.clearIfNotFinite();
    }
}

} // namespace zmox
