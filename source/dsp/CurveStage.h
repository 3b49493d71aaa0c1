#pragma once

#include "dsp/Curves.h"
#include "dsp/Filters.h"
#include "dsp/ModeCrossfade.h"
#include "dsp/StageSetup.h"
#include "dsp/StereoLanes.h"

#include <array>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zmox
{

/**
    The filter states every curve stage has, for one channel (T = double) or for both side by side
    (T = StereoLanes). A stage's filters derive from it, add their own states and list them in a
    static forEachState (visit, filters...), which calls visit with each state of every given
    filters object: that is how they are reset, cleared after a non-finite sample, and handed to
    the lanes and back.
*/
template <typename T>
struct CurveFilters
{
    BasicDcBlocker<T> dcBlocker;
};

/**
    What every channel of a curve stage holds beside its filters. A stage's channel derives from
    this and from its filters for doubles, adds `curves`, a tuple with each mode's curve in the order
    of the modes, and names its filters for StereoLanes `Lanes`.
*/
struct CurveChannel
{
    AdaaAlignment align;
};

/** The curve of a mode that has none (a Clean mode): the stage's straight() stands in for it. */
struct NoCurve
{
    void setCompensation (int) noexcept {}
    void reset() noexcept {}
    void clearIfNotFinite() noexcept {}
};

/** What drive does to one mode: the gain in front of its curve and a top that closes as it rises. */
struct ModeConstants
{
    double driveDb = 0.0;   // at full drive

    // The top's cutoff: max (cutFloorHz, cutOpenHz - cutCloseHz * drive share); none when cutOpenHz is 0.
    double cutFloorHz = 0.0, cutOpenHz = 0.0, cutCloseHz = 0.0;
};

/**
    A stage's pass over one chunk of n <= adaaMaxBlock frames of one or two channels.
    First, per channel, the curve over the whole chunk (shape (c, z, shaped, n) with
    z[i] = drive (c, i, input (c, i))) and the values the samples keep for the rest of the stage
    (align (c, window, n): the input, which stands in the window after AdaaAlignment::windowLead
    free samples, as late as the curve; it returns where those samples begin); then the frames,
    frame by frame with the channels side by side (frames (kept, shaped) puts each frame's output
    in its shaped value's place); last, per channel, output (c, kept, outputs, n) over the whole
    chunk: whatever follows the recursions runs there, in passes the compiler vectorises.
*/
template <typename Input, typename Drive, typename Align, typename Shape, typename Frames, typename Output>
void runCurveChunk (int numChannels, int n, Input&& input, Drive&& drive, Align&& align, Shape&& shape, Frames&& frames, Output&& output) noexcept
{
    constexpr int lead = AdaaAlignment::windowLead;
    double windows[2][lead + adaaMaxBlock], shaped[2][adaaMaxBlock];
    const double* kept[2] = {};

    for (int c = 0; c < numChannels; ++c)
    {
        double* const now = windows[c] + lead;
        double z[adaaMaxBlock];

        for (int i = 0; i < n; ++i)
            now[i] = input (c, i);

        for (int i = 0; i < n; ++i)
            z[i] = drive (c, i, now[i]);

        kept[c] = align (c, windows[c], n);
        shape (c, z, shaped[c], n);
    }

    frames (kept, shaped);

    for (int c = 0; c < numChannels; ++c)
        output (c, kept[c], shaped[c], n);
}

/** Below this a fading bypass counts as complete: the stage then only passes its input on. */
inline constexpr double restingWetAmount = 1.0e-6;

/**
    What a bypassed stage whose fade has finished plays: its input, through each channel's
    alignment (as late as the stage's curves would make it), while its curves and filters rest.
*/
template <typename Channels>
void passAligned (Channels& channels, float* const* buffers, int numChannels, int numSamples) noexcept
{
    constexpr int lead = AdaaAlignment::windowLead;

    for (int c = 0; c < numChannels; ++c)
    {
        auto& align = channels[(size_t) c].align;

        // Without a delay the input already is what the stage plays.
        if (! align.isActive())
            continue;

        for (int start = 0; start < numSamples; start += adaaMaxBlock)
        {
            const int n = std::min (adaaMaxBlock, numSamples - start);
            float* const samples = buffers[c] + start;
            double window[lead + adaaMaxBlock];

            for (int i = 0; i < n; ++i)
                window[lead + i] = samples[i];

            const double* const delayed = align.delayBlock (window, n);

            for (int i = 0; i < n; ++i)
                samples[i] = static_cast<float> (delayed[i]);
        }
    }
}

/**
    Sets up a stage's compensated curves: compensation only for anti-aliased curves inside 2x or
    4x oversampling. forEachCurve (channel, set) calls set (curve) for each of the channel's
    anti-aliased curves; each channel's alignment follows. Returns whether the stage compensates.
*/
template <typename Channels, typename ForEachCurve>
bool setUpCompensation (bool adaaEnabled, int oversampling, Channels& channels, ForEachCurve&& forEachCurve) noexcept
{
    const bool compensating = adaaEnabled && (oversampling == 2 || oversampling == 4);
    const int factor = compensating ? oversampling : 1;

    for (auto& ch : channels)
    {
        forEachCurve (ch, [factor] (auto& curve) { curve.setCompensation (factor); });
        ch.align.setActive (compensating);
    }

    return compensating;
}

/**
    A stage of modelled curves (the preamp, the bus saturation, the console), written once:
    preparation and reset, the drive's per-frame values, the choice between the settled path
    (a chunk of samples per curve call), the frame-by-frame path and the crossfade between modes,
    anti-aliased or direct curves, and the bypass fade. Runs at whatever rate it was prepared
    with: the host rate at Eco, or inside 2x / 4x oversampling at Studio and Master.

    Derived supplies its modes and what is truly its own, every hook below; the base has no
    defaults, so that a hook spelt wrong is not quietly replaced by one that does nothing:
    - driveSeconds and modeConstants[mode]; the unit's cutScale[mode];
    - driveInput<mode> (c, x, gain): what goes into the curve at the given drive gain; finish<mode> (filters, c, x, shaped, extra):
      the rest of the mode after the curve, written once for a channel's doubles and for both
      channels' StereoLanes (c is then BothLanes); straight (c, x): a mode without a curve (only
      a stage that has such a mode);
    - wetSignal (x, y, controls): the stage's output before the bypass blend;
    - beginBlock (buffers, numChannels, numSamples): the per-block values, false to leave the
      block as it is; endBlock ();
    - prepareOwnState (): what prepare() works out for the stage's own smoothers at the rate;
      resetOwnState (): the state of its own that reset() clears beside the shared curves and
      filters (both empty for a stage without any);
    - ownControlsSettled (): whether its own controls stand still, as the chunks need;
      nextControls (i) and fillControls (out, start, n): the frames' controls (wetControls()
      and fillWetControls() for a stage that has only the bypass blend);
    - input (x): what the stage takes from a sample; beginFrame (), endFrame ();
    - frameExtra<mode> () and chunkExtras<mode> (numChannels, n, amounts): what a mode needs per
      evaluation beside its input, frame by frame or for a chunk (given the chunk's drive
      shares, frame by frame, for a channel or BothLanes); NoExtra for a mode that needs nothing.
    A hook left out or misspelt fails the build with a message that names it: a stage that
    defines resetOwnStates() stops at "curve stage hook missing or misspelt: resetOwnState () ...".
*/
template <typename Derived, typename Channel, int modeCount>
class CurveStage
{
public:
    static constexpr int numModes = modeCount;
    static constexpr size_t modeSlots = static_cast<size_t> (modeCount);   // the size of a per-mode array

    /**
        Takes the rate (setup.maxBlockSize does not matter: nothing here is sized by it), then
        clears every state as reset() does. Allocates nothing, as a tier change prepares its
        stages on the audio thread.
    */
    void prepare (const StageSetup& setup) noexcept
    {
        sampleRate = setup.rateAfter (sampleRate);

        driveSmoother.prepare (sampleRate, Derived::driveSeconds);
        wetSmoother.prepare (sampleRate, wetSeconds);

        for (auto& ch : channels)
            ch.dcBlocker.prepare (sampleRate);

        crossfade.prepare (sampleRate);
        self().prepareOwnState();
        reset();
    }

    /** Clears every filter, curve and delay state, finishes any crossfade and the bypass fade; the rate stays. */
    void reset() noexcept
    {
        wetSmoother.snap();

        for (auto& ch : channels)
        {
            resetCurves (ch);
            ch.align.reset();
        }

        crossfade.finish();
        invalidateFrame();
        self().resetOwnState();
    }

    /** Anti-aliased curves (Studio and Master) or the direct curves (Eco). */
    void setAdaaEnabled (bool shouldUseAdaa) noexcept   { adaaEnabled = shouldUseAdaa; updateCompensation(); }
    bool isAdaaEnabled() const noexcept                 { return adaaEnabled; }

    /**
        The oversampling the stage runs in (1, 2 or 4). At 2 and 4 the anti-aliased curves are
        compensated for their averaging, and the stage delays by getLatencySamples().
    */
    void setOversampling (int factor) noexcept          { oversampling = factor; updateCompensation(); }

    /** The stage's delay in its own samples: adaaCompensationDelay while compensating, else 0. */
    int getLatencySamples() const noexcept              { return compensating ? adaaCompensationDelay : 0; }

    /**
        While the mode stands still the curves run a chunk of samples at a time (the default),
        a moving drive's values computed a chunk at a time beside them. Off, every frame runs
        on its own, as during a mode crossfade: the same output to within rounding, kept for
        comparing the two.
    */
    void setBlockwise (bool enabled) noexcept   { blockwise = enabled; }

    /**
        The widest instructions the chunks may run in (AVX2, AVX-512): by default the widest the
        machine has, and never wider. The output is the same bit for bit in every one; the
        setting is kept for comparing them.
    */
    void setInstructions (vecmath::Instructions widest) noexcept    { instructions = std::min (widest, vecmath::widestInstructions()); }

    int getCurrentMode() const noexcept     { return crossfade.getCurrentMode(); }
    bool isCrossfading() const noexcept     { return crossfade.isFading(); }

protected:
    static constexpr double wetSeconds = 0.005;

    // The hooks are checked here: this is instantiated where the stage's own constructor is
    // defined, in its source file, where every hook (and the type its chunk extras deduce) is known.
    CurveStage() noexcept
    {
        static_assert (defines ([] (auto& d) -> decltype (d.driveSeconds) {}), "curve stage hook missing or misspelt: driveSeconds, its drive smoother's time");
        static_assert (defines ([] (auto& d) -> decltype (d.modeConstants) {}), "curve stage hook missing or misspelt: modeConstants, one ModeConstants per mode");
        static_assert (defines ([] (auto& d) -> decltype (d.template driveInput<0> (0, 0.0, 1.0)) {}), "curve stage hook missing or misspelt: driveInput<mode> (c, x, gain)");
        static_assert (defines ([] (auto& d) -> decltype (d.template finish<0> (std::declval<Channel&>(), 0, 0.0, 0.0, d.template frameExtra<0>())) {}),
                       "curve stage hook missing or misspelt: finish<mode> (filters, c, x, shaped, extra)");
        static_assert (allCurved() || defines ([] (auto& d) -> decltype (d.straight (0, 0.0)) {}), "curve stage hook missing or misspelt: straight (c, x), which a mode without a curve plays");
        static_assert (defines ([] (auto& d) -> decltype (d.wetSignal (0.0, 0.0, d.nextControls (0))) {}), "curve stage hook missing or misspelt: wetSignal (x, y, controls)");
        static_assert (defines ([] (auto& d) -> decltype (d.beginBlock (nullptr, 0, 0)) {}), "curve stage hook missing or misspelt: beginBlock (buffers, numChannels, numSamples)");
        static_assert (defines ([] (auto& d) -> decltype (d.endBlock()) {}), "curve stage hook missing or misspelt: endBlock () (empty when a block leaves nothing to finish)");
        static_assert (defines ([] (auto& d) -> decltype (d.prepareOwnState()) {}), "curve stage hook missing or misspelt: prepareOwnState () (empty without smoothers of its own)");
        static_assert (defines ([] (auto& d) -> decltype (d.resetOwnState()) {}), "curve stage hook missing or misspelt: resetOwnState () (empty without state of its own to clear)");
        static_assert (defines ([] (auto& d) -> decltype (d.ownControlsSettled()) {}), "curve stage hook missing or misspelt: ownControlsSettled () (true without controls of its own)");
        static_assert (defines ([] (auto& d) -> decltype (d.nextControls (0)) {}), "curve stage hook missing or misspelt: nextControls (i) (wetControls() for the bypass blend alone)");
        static_assert (defines ([] (auto& d) -> decltype (d.fillControls (std::declval<decltype (d.nextControls (0))*>(), 0, 0)) {}),
                       "curve stage hook missing or misspelt: fillControls (out, start, n) (fillWetControls() for the bypass blend alone)");
        static_assert (defines ([] (auto& d) -> decltype (d.input (0.0f)) {}), "curve stage hook missing or misspelt: input (x)");
        static_assert (defines ([] (auto& d) -> decltype (d.beginFrame()) {}), "curve stage hook missing or misspelt: beginFrame () (empty when a frame needs nothing first)");
        static_assert (defines ([] (auto& d) -> decltype (d.endFrame()) {}), "curve stage hook missing or misspelt: endFrame () (empty when a frame leaves nothing to step)");
        static_assert (defines ([] (auto& d) -> decltype (d.template frameExtra<0>()) {}), "curve stage hook missing or misspelt: frameExtra<mode> () (NoExtra when its modes need nothing)");
        static_assert (defines ([] (auto& d) -> decltype (d.template chunkExtras<0> (0, 0, nullptr)) {}),
                       "curve stage hook missing or misspelt: chunkExtras<mode> (numChannels, n, amounts) (noChunkExtras() when its modes need nothing)");
    }

    /**
        The stage's process(), in place; right may be null for a single channel. Instantiated in the
        stage's own source file, where its modes' templates are.
    */
    void processCurves (float* left, float* right, int numSamples) noexcept
    {
        if (left == nullptr || numSamples <= 0)
            return;

        float* const buffers[2] = { left, right };
        const int numChannels = right != nullptr ? 2 : 1;

        if (! self().beginBlock (buffers, numChannels, numSamples))
            return;

        if (crossfade.isFading())
        {
            runFrames (buffers, numChannels, numSamples, [this] (Channel& ch, int c, double x, double now) {
                return crossfade.evaluate ([&] (int mode) { return curveFor (mode, ch, c, x, now); });
            });
        }
        else
        {
            // The drive may move; the stage's own controls (a preamp's trim) may not, as they reach
            // the input before the chunk's curve runs.
            const bool chunked = blockwise && self().ownControlsSettled();

            forMode (crossfade.getCurrentMode(), [&] (auto m)
            {
                constexpr int mode = decltype (m)::value;

                if (chunked)
                {
                    switch (instructions)
                    {
                        case vecmath::Instructions::avx512:     return runChunkedAvx512<mode> (buffers, numChannels, numSamples);
                        case vecmath::Instructions::avx2:       return runChunkedAvx2<mode> (buffers, numChannels, numSamples);
                        case vecmath::Instructions::baseline:   return runChunked<mode> (buffers, numChannels, numSamples);
                    }
                }

                runMode<mode> (buffers, numChannels, numSamples);
            });
        }

        for (auto& ch : channels)
        {
            ch.dcBlocker.clearIfNotFinite();
            ch.align.clearIfNotFinite();
            std::apply ([] (auto&... curve) { (curve.clearIfNotFinite(), ...); }, ch.curves);
            Channel::forEachState ([] (auto& state) { clearNonFinite (state); }, ch);
        }

        self().endBlock();
    }

    /** Values of one sample frame that both channels share; recomputed only when the drive moves. */
    struct Frame
    {
        double amount = 0.0, dryShare = 1.0;   // the drive as a share of full, and what is left of the dry input
        std::array<double, modeSlots> driveGain = ones();
        std::array<HostMatchedLowpass::Coefficients, modeSlots> cut {};
    };

    /** What a mode that needs nothing beside its input gets per evaluation. */
    struct NoExtra {};

    /** A frame's bypass blend: 1 plays the stage, 0 its input. */
    struct Controls
    {
        double wet = 1.0;
    };

    /** Once per block, before process(): mode, drive in percent 0..100 (held at the bounds), bypass. */
    void setTargets (int mode, double drivePercent, bool bypassed) noexcept
    {
        crossfade.setMode (std::clamp (mode, 0, modeCount - 1));
        driveSmoother.setTarget (std::clamp (drivePercent, 0.0, 100.0));
        wetSmoother.setTarget (bypassed ? 0.0 : 1.0);
    }

    /** After a change of the unit or the rate: the next frame recomputes every value. */
    void invalidateFrame() noexcept
    {
        // NaN never equals a smoothed drive.
        frameDrive = std::numeric_limits<double>::quiet_NaN();
    }

    /** Everything of a channel but its alignment. */
    static void resetCurves (Channel& ch) noexcept
    {
        ch.dcBlocker.reset();
        std::apply ([] (auto&... curve) { (curve.reset(), ...); }, ch.curves);
        Channel::forEachState ([] (auto& state) { clearState (state); }, ch);
    }

    /** Whether the mode has a curve; one without runs straight() instead. */
    template <int mode>
    static constexpr bool isCurved = ! std::is_same_v<std::tuple_element_t<static_cast<size_t> (mode), decltype (Channel::curves)>, NoCurve>;

    /** nextControls() of a stage whose only control is the bypass blend. */
    Controls wetControls() noexcept                         { return { wetSmoother.next() }; }

    /** fillControls() of a stage whose only control is the bypass blend: a settled blend is one value for every frame. */
    void fillWetControls (Controls* out, int start, int n) noexcept
    {
        if (wetSmoother.isSettled())
            std::fill (out, out + n, Controls { wetSmoother.getCurrent() });
        else
            stepControls (out, start, n);
    }

    /** nextControls() frame by frame, for frames start .. start + n - 1: what fillControls() falls back to while the controls move. */
    template <typename StageControls>
    void stepControls (StageControls* out, int start, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = self().nextControls (start + i);
    }

    /** chunkExtras() of a mode that needs nothing beside its input. */
    static auto noChunkExtras() noexcept                    { return [] (auto, int) { return NoExtra {}; }; }

    double sampleRate = 44100.0;
    bool adaaEnabled = false, blockwise = true, compensating = false;
    vecmath::Instructions instructions = vecmath::widestInstructions();
    int oversampling = 1;

    RampSmoother driveSmoother;
    ParamSmoother wetSmoother;
    ModeCrossfade crossfade;
    std::array<Channel, 2> channels;
    Frame frame;
    std::array<double, modeSlots> cutScale = ones();   // the unit's scale of each mode's top

private:
    Derived& self() noexcept                { return static_cast<Derived&> (*this); }
    const Derived& self() const noexcept    { return static_cast<const Derived&> (*this); }

    /** Whether probe (Derived&) is well formed: whether the stage defines the hook it names. Here, for the stage's friendship. */
    template <typename Probe>
    static constexpr auto defines (Probe probe, int) -> decltype (probe (std::declval<Derived&>()), true)  { return true; }
    template <typename Probe>
    static constexpr bool defines (Probe, long)     { return false; }
    template <typename Probe>
    static constexpr bool defines (Probe probe)     { return defines (probe, 0); }

    /** Whether every mode has a curve, so that straight() is never asked for. */
    static constexpr bool allCurved() noexcept
    {
        return allCurved (std::make_integer_sequence<int, modeCount>());
    }

    template <int... modes>
    static constexpr bool allCurved (std::integer_sequence<int, modes...>) noexcept     { return (isCurved<modes> && ...); }

    static constexpr std::array<double, modeSlots> ones() noexcept
    {
        std::array<double, modeSlots> a {};
        for (auto& v : a)
            v = 1.0;
        return a;
    }

    template <typename T>
    static void clearState (T& state) noexcept              { state.reset(); }
    static void clearState (double& state) noexcept         { state = 0.0; }
    template <size_t n>
    static void clearState (std::array<double, n>& line) noexcept   { line.fill (0.0); }

    template <typename T>
    static void clearNonFinite (T& state) noexcept          { state.clearIfNotFinite(); }
    static void clearNonFinite (double& state) noexcept     { zmox::clearIfNotFinite (state); }
    template <size_t n>
    static void clearNonFinite (std::array<double, n>& line) noexcept
    {
        for (auto& s : line)
            zmox::clearIfNotFinite (s);
    }

    /** f (std::integral_constant<int, mode>) for the given mode. */
    template <typename F>
    static void forMode (int mode, F&& f) noexcept
    {
        forMode (mode, f, std::make_integer_sequence<int, modeCount>());
    }

    template <typename F, int... modes>
    static void forMode (int mode, F& f, std::integer_sequence<int, modes...>) noexcept
    {
        (void) ((mode == modes && (f (std::integral_constant<int, modes>()), true)) || ...);
    }

    void updateCompensation() noexcept
    {
        compensating = setUpCompensation (adaaEnabled, oversampling, channels, [] (Channel& ch, auto&& set) {
            std::apply ([&] (auto&... curve) { (set (curve), ...); }, ch.curves);
        });
    }

    void updateFrame (double drive) noexcept
    {
        if (drive != frameDrive)
        {
            frameDrive = drive;
            frame.amount = drive / 100.0;
            frame.dryShare = 1.0 - frame.amount;
            modeValuesValid.fill (false);
        }

        const int current = crossfade.getCurrentMode();
        if (! modeValuesValid[(size_t) current])
            computeModeValues (current);

        if (crossfade.isFading())
        {
            const int previous = crossfade.getPreviousMode();
            if (! modeValuesValid[(size_t) previous])
                computeModeValues (previous);
        }
    }

    void computeModeValues (int mode) noexcept
    {
        const auto& k = Derived::modeConstants[(size_t) mode];
        frame.driveGain[(size_t) mode] = dbToGain (k.driveDb * frame.amount);

        if (k.cutOpenHz > 0.0)
            frame.cut[(size_t) mode] = HostMatchedLowpass::coefficients (std::max (k.cutFloorHz, k.cutOpenHz - k.cutCloseHz * frame.amount) * cutScale[(size_t) mode],
                                                                         sampleRate, oversampling);

        modeValuesValid[(size_t) mode] = true;
    }

    template <int mode, bool adaa>
    double shape (Channel& ch, double z) noexcept
    {
        auto& curve = std::get<mode> (ch.curves);
        if constexpr (adaa)
            return curve.process (z);
        else
            return curve.direct (z);
    }

    template <int mode>
    void shapeBlock (Channel& ch, const double* z, double* out, int n) noexcept
    {
        auto& curve = std::get<mode> (ch.curves);
        if (adaaEnabled)
            curve.processBlock (z, out, n);
        else
            curve.directBlock (z, out, n);
    }

    // x: the input as late as the curve (what the rest of the stage uses); now: the input as it
    // arrives, which the compensated anti-aliased curves take (the same sample unless compensating).
    template <int mode, bool adaa>
    double curve (Channel& ch, int c, double x, double now) noexcept
    {
        if constexpr (! isCurved<mode>)
            return self().straight (c, x);
        else
            return self().template finish<mode> (ch, c, x, shape<mode, adaa> (ch, self().template driveInput<mode> (c, adaa ? now : x, frame.driveGain[(size_t) mode])),
                                                 self().template frameExtra<mode>());
    }

    double curveFor (int mode, Channel& ch, int c, double x, double now) noexcept
    {
        double out = x;
        forMode (mode, [&] (auto m) {
            constexpr int curved = decltype (m)::value;
            out = adaaEnabled ? curve<curved, true> (ch, c, x, now) : curve<curved, false> (ch, c, x, now);
        });
        return out;
    }

    template <typename Curve>
    void runFrames (float* const* buffers, int numChannels, int numSamples, Curve&& curveOf) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
        {
            updateFrame (driveSmoother.next());
            const auto controls = self().nextControls (i);
            self().beginFrame();

            for (int c = 0; c < numChannels; ++c)
            {
                auto& ch = channels[(size_t) c];
                const double now = self().input (buffers[c][i]);
                const double x = ch.align.push (now);
                const double y = ch.dcBlocker.process (curveOf (ch, c, x, now));
                buffers[c][i] = finiteOrZero (self().wetSignal (x, y, controls) * controls.wet + x * (1.0 - controls.wet));
            }

            self().endFrame();
            crossfade.advance();
        }
    }

    template <int mode>
    void runMode (float* const* buffers, int numChannels, int numSamples) noexcept
    {
        if (adaaEnabled)
            runFrames (buffers, numChannels, numSamples, [this] (Channel& ch, int c, double x, double now) { return curve<mode, true> (ch, c, x, now); });
        else
            runFrames (buffers, numChannels, numSamples, [this] (Channel& ch, int c, double x, double now) { return curve<mode, false> (ch, c, x, now); });
    }

    /** Whether drive closes the mode's top. */
    template <int mode>
    static constexpr bool hasCut = Derived::modeConstants[static_cast<size_t> (mode)].cutOpenHz > 0.0;

    /** A moving drive's per-frame values over one chunk, computed a chunk at a time. */
    struct DriveChunk
    {
        double amount[adaaMaxBlock], dryShare[adaaMaxBlock], gain[adaaMaxBlock];
        HostMatchedLowpass::Coefficients cut[adaaMaxBlock];
    };

    /**
        The next n steps of the drive smoother and what computeModeValues() makes of each, for one
        mode. The smoother's values come as a ramp (within 1e-13 of the distance of its steps'),
        the shares are the frame path's arithmetic, the gains come from the vector exp (within a
        few units in the last place of the scalar one), the tops' coefficients from
        HostMatchedDesign::coefficientsRamp() (within its rampTolerance).
    */
    template <int mode>
    void fillDriveChunk (DriveChunk& chunk, int n) noexcept
    {
        constexpr auto slot = static_cast<size_t> (mode);
        const auto& k = Derived::modeConstants[slot];

        static_assert (adaaMaxBlock <= RampSmoother::maxRamp, "a chunk's drive is one ramp");
        driveSmoother.ramp (chunk.amount, n);

        for (int i = 0; i < n; ++i)
        {
            chunk.amount[i] /= 100.0;
            chunk.dryShare[i] = 1.0 - chunk.amount[i];
        }

        // A mode without a curve has no gain to put in front of it.
        if constexpr (isCurved<mode>)
        {
            for (int i = 0; i < n; ++i)
                chunk.gain[i] = k.driveDb * chunk.amount[i] * dbToGainFactor;

            vecmath::exp (chunk.gain, chunk.gain, n);
        }

        if constexpr (hasCut<mode>)
        {
            double cutoffHz[adaaMaxBlock];
            for (int i = 0; i < n; ++i)
                cutoffHz[i] = std::max (k.cutFloorHz, k.cutOpenHz - k.cutCloseHz * chunk.amount[i]) * cutScale[slot];

            HostMatchedLowpass::coefficientsRamp (cutoffHz, sampleRate, oversampling, chunk.cut, n);
        }
    }

    /** Both channels' filter states into lanes (toLanes) or back. */
    template <bool toLanes>
    void copyLanes (typename Channel::Lanes& lanes) noexcept
    {
        const LaneCopy<toLanes> copy;
        copy (lanes.dcBlocker, channels[0].dcBlocker, channels[1].dcBlocker);
        Channel::forEachState (copy, lanes, channels[0], channels[1]);
    }

    /** straight() for one channel, or for both channels' lanes, each lane its own channel's. */
    double straightOf (int c, double x) const noexcept              { return self().straight (c, x); }
    StereoLanes straightOf (BothLanes, StereoLanes x) const noexcept  { return StereoLanes { self().straight (0, x[0]), self().straight (1, x[1]) }; }

    template <int mode>
    void runChunked (float* const* buffers, int numChannels, int numSamples) noexcept
    {
        constexpr auto slot = static_cast<size_t> (mode);

        // A settled drive holds its frame values for the whole block; a moving one gets them a
        // chunk at a time and sets them into the frame as each frame runs. Either way the
        // arithmetic per sample is runFrames()'s.
        const bool moving = ! driveSmoother.isSettled();
        if (! moving)
            updateFrame (driveSmoother.next());

        // Two channels run their recursions in one vector, their states held in lanes for the block.
        const bool paired = numChannels == 2;
        typename Channel::Lanes lanes;
        if (paired)
        {
            lanes.dcBlocker.prepare (sampleRate);
            copyLanes<true> (lanes);
        }

        for (int start = 0; start < numSamples; start += adaaMaxBlock)
        {
            const int n = std::min (adaaMaxBlock, numSamples - start);
            decltype (self().nextControls (0)) controls[adaaMaxBlock];
            DriveChunk drive;

            if (moving)
            {
                fillDriveChunk<mode> (drive, n);
            }
            else
            {
                std::fill (drive.amount, drive.amount + n, frame.amount);
                std::fill (drive.gain, drive.gain + n, frame.driveGain[slot]);
            }

            self().fillControls (controls, start, n);

            const auto extra = self().template chunkExtras<mode> (numChannels, n, drive.amount);

            const auto setFrame = [&] (int i)
            {
                frame.amount = drive.amount[i];
                frame.dryShare = drive.dryShare[i];
                if constexpr (hasCut<mode>)
                    frame.cut[slot] = drive.cut[i];
            };

            const auto finished = [&] (auto& filters, auto c, auto x, auto shaped, int i)
            {
                if constexpr (isCurved<mode>)
                    return filters.dcBlocker.process (self().template finish<mode> (filters, c, x, shaped, extra (c, i)));
                else
                    return filters.dcBlocker.process (straightOf (c, x));
            };

            runCurveChunk (numChannels, n,
                [&] (int c, int i) { return self().input (buffers[c][start + i]); },
                [&] (int c, int i, double x)
                {
                    if constexpr (isCurved<mode>)
                        return self().template driveInput<mode> (c, x, drive.gain[i]);
                    else
                        return x;   // a mode without a curve has nothing to drive
                },
                [this] (int c, double* window, int count) { return channels[(size_t) c].align.delayBlock (window, count); },
                [this] (int c, const double* z, double* shaped, int count)
                {
                    if constexpr (isCurved<mode>)
                        shapeBlock<mode> (channels[(size_t) c], z, shaped, count);
                    else
                        std::fill (shaped, shaped + count, 0.0);   // unread: straight() takes the input
                },
                [&] (auto& kept, auto& shaped)
                {
                    // A loop of its own for a settled drive, which writes nothing into the frame:
                    // there the frame's values and what the stage derives from them stay in
                    // registers instead of being read and worked out again for every frame.
                    const auto runFrames = [&] (auto driveMoves)
                    {
                        if (paired)
                        {
                            for (int i = 0; i < n; ++i)
                            {
                                if constexpr (decltype (driveMoves)::value)
                                    setFrame (i);
                                const StereoLanes y = finished (lanes, BothLanes {}, StereoLanes { kept[0][i], kept[1][i] },
                                                                StereoLanes { shaped[0][i], shaped[1][i] }, i);
                                shaped[0][i] = y[0];
                                shaped[1][i] = y[1];
                            }
                        }
                        else
                        {
                            for (int i = 0; i < n; ++i)
                            {
                                if constexpr (decltype (driveMoves)::value)
                                    setFrame (i);
                                shaped[0][i] = finished (channels[0], 0, kept[0][i], shaped[0][i], i);
                            }
                        }
                    };

                    if (moving)
                        runFrames (std::true_type {});
                    else
                        runFrames (std::false_type {});
                },
                [&] (int c, const double* x, const double* y, int count)
                {
                    float* out = buffers[c] + start;
                    for (int i = 0; i < count; ++i)
                        out[i] = finiteOrZero (self().wetSignal (x[i], y[i], controls[i]) * controls[i].wet + x[i] * (1.0 - controls[i].wet));
                });
        }

        if (paired)
            copyLanes<false> (lanes);

        // The frame now holds values from the vector exp; the next frame path or settled block
        // recomputes its own.
        if (moving)
            invalidateFrame();
    }

    /** runChunked(), the whole of it compiled for AVX2. */
    template <int mode>
    ZMOX_AVX2_FLATTENED void runChunkedAvx2 (float* const* buffers, int numChannels, int numSamples) noexcept
    {
        runChunked<mode> (buffers, numChannels, numSamples);
    }

    /** runChunked(), the whole of it compiled for AVX-512. */
    template <int mode>
    ZMOX_AVX512_FLATTENED void runChunkedAvx512 (float* const* buffers, int numChannels, int numSamples) noexcept
    {
        runChunked<mode> (buffers, numChannels, numSamples);
    }

    double frameDrive = 0.0;
    std::array<bool, modeSlots> modeValuesValid {};
};

} // namespace zmox
