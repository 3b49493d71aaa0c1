#pragma once

#include "dsp/CurveStage.h"
#include "dsp/ToleranceSet.h"

namespace zmox
{

/** The console's filters and the tape's delay line, of one channel or both side by side. */
template <typename T>
struct ConsoleFilters : CurveFilters<T>
{
    static constexpr int tapeLineLength = 64;

    BasicHostMatchedLowpass<T> warmLow, warmHigh;
    BasicHostMatchedLowpass<T> punchLow, punchPresence;
    BasicHostMatchedLowpass<T> forwardHigh, forwardLow, forwardTop;   // 4 kHz, 600 Hz, 2.5 kHz
    BasicHostMatchedLowpass<T> tapeHigh, tapeLow;
    std::array<T, tapeLineLength> tapeLine {};

    template <typename Visit, typename... Filters>
    static void forEachState (Visit&& visit, Filters&... f)
    {
        visit (f.warmLow...); visit (f.warmHigh...); visit (f.punchLow...); visit (f.punchPresence...);
        visit (f.forwardHigh...); visit (f.forwardLow...); visit (f.forwardTop...);
        visit (f.tapeHigh...); visit (f.tapeLow...); visit (f.tapeLine...);
    }
};

/** One channel of the console: its modes' curves and its filters. */
struct ConsoleChannel : CurveChannel, ConsoleFilters<double>
{
    using Lanes = ConsoleFilters<StereoLanes>;

    std::tuple<NoCurve, AdaaAsymTanh, AdaaCubic, AdaaAtan, AdaaTanh> curves { {}, { 0.7, 1.4 }, {}, {}, {} };   // Clean, Warm, Punch, Forward, Tape
};

/**
    The console output after the mix bus: Clean, Warm, Punch, Forward or Tape, with a colour
    amount that works like a drive. Runs at whatever rate it was prepared with: the host rate
    at Eco, or inside the 2x / 4x oversampling at Studio and Master.
*/
class ConsoleStage : public CurveStage<ConsoleStage, ConsoleChannel, 5>
{
public:
    enum Mode { clean = 0, warm = 1, punch = 2, forward = 3, tape = 4 };
    static constexpr int tapeLineLength = ConsoleChannel::tapeLineLength;
    static constexpr double maxWowDelaySamples = 6.0;   // host samples, at full colour
    static_assert (tapeLineLength > 4 * (static_cast<int> (maxWowDelaySamples) + 1), "the line holds the deepest wow at 4x");
    static_assert ((tapeLineLength & (tapeLineLength - 1)) == 0, "the line's positions wrap with a mask");

    struct Settings
    {
        int mode = clean;           // 0..4
        double colour = 0.0;        // percent, 0..100
        bool bypassed = false;
    };

    ConsoleStage();

    /** Once per block, before process(). Out-of-range values are held at the bounds; a mode change starts a 50 ms crossfade. */
    void setSettings (const Settings& settings) noexcept;

    /** Takes the unit's character; states carry on. */
    void setTolerances (const ToleranceSet& set) noexcept;

    /** In place; right may be null for a single channel. */
    void process (float* left, float* right, int numSamples) noexcept;

    int getTapeWritePosition() const noexcept   { return tapeWritePosition; }
    double getWowPhase() const noexcept         { return wowPhase; }

private:
    friend class CurveStage<ConsoleStage, ConsoleChannel, 5>;
    using Channel = ConsoleChannel;

    static constexpr double driveSeconds = 0.020;

    static constexpr std::array<ModeConstants, 5> modeConstants {{
        {}, { 20.0, 3500.0, 11000.0, 6000.0 }, { 18.0 }, { 24.0 }, { 16.0, 3500.0, 15000.0, 10000.0 } }};

    /** Tape's write slot and interpolated read for one frame, the same for both channels. */
    struct TapeRead
    {
        int write = 0, index = 0, next = 1;
        double fraction = 0.0;
    };

    /** A chunk's tape reads, frame by frame, each value in an array of its own so they are worked out in vector passes. */
    struct TapeReads
    {
        int write[adaaMaxBlock], index[adaaMaxBlock], next[adaaMaxBlock];
        double fraction[adaaMaxBlock];

        template <typename C>
        TapeRead operator() (C, int i) const noexcept     { return { write[i], index[i], next[i], fraction[i] }; }
    };

    // The channels take the unit's input offset with opposite signs.
    double offset (int c) const noexcept            { return c == 0 ? inputOffset : -inputOffset; }
    StereoLanes offset (BothLanes) const noexcept   { return StereoLanes { inputOffset, -inputOffset }; }

    template <int mode>
    double driveInput (int c, double x, double gain) const noexcept   { return gain * (bias + (x + offset (c))); }

    template <int mode, typename T, typename C>
    T finish (ConsoleFilters<T>& ch, C c, T x, T shaped, const TapeRead& tapeRead) noexcept;
    double straight (int c, double x) const noexcept    { return x + offset (c); }
    double wetSignal (double, double y, Controls) const noexcept    { return y * outputGain; }

    template <int mode>
    const TapeRead& frameExtra() const noexcept     { return tapeRead; }
    template <int mode>
    auto chunkExtras (int numChannels, int n, const double* amounts) noexcept;

    bool beginBlock (float* const*, int, int) noexcept;
    void endBlock() noexcept;
    // The wow's step follows the rate a block at a time (beginBlock): prepare() has nothing of the stage's own to add.
    void prepareOwnState() noexcept             {}
    void resetOwnState() noexcept;
    // The colour is the drive: no control of its own beside the bypass blend.
    bool ownControlsSettled() const noexcept    { return true; }
    Controls nextControls (int) noexcept        { return wetControls(); }
    void fillControls (Controls* out, int start, int n) noexcept    { fillWetControls (out, start, n); }
    double input (float x) const noexcept       { return x; }
    void beginFrame() noexcept;
    void endFrame() noexcept;

    TapeRead tapeReadFor (int writePosition, double wowSine, double amount) const noexcept;
    void prepareTapeReads (TapeReads& reads, const double* amounts, int n) noexcept;

    static void stepTape (int& writePosition, double& phase, double step) noexcept
    {
        writePosition = (writePosition + 1) & (tapeLineLength - 1);
        advancePhase (phase, step);
    }

    int tapeWritePosition = 0;
    double wowPhase = 0.0;
    TapeRead tapeRead;   // this frame's, while the tape runs frame by frame

    // Unit character
    double outputGain = 1.0, bias = 0.0, inputOffset = 0.0;
    double warmLowScale = 1.0, punchLowScale = 1.0, punchPresenceScale = 1.0;
    double forwardLowScale = 1.0, forwardHighScale = 1.0, tapeLowScale = 1.0;

    // Per block
    HostMatchedLowpass::Coefficients warmLowCoeff, punchLowCoeff, punchPresenceCoeff;
    HostMatchedLowpass::Coefficients forwardHighCoeff, forwardLowCoeff, forwardTopCoeff, tapeLowCoeff;
    double wowStep = 0.0;
};

} // namespace zmox
