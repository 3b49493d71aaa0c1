/*
 * Keeps one terminal line up to date while a render runs. Each update works out the share done,
 * the speed and the time left from the frame counts and the clock, and the text helpers turn them
 * into a line. The first update with a known total starts the clock, and the destructor erases the
 * line if one was drawn.
 */
#include "RenderProgress.h"

#include <cmath>
#include <ostream>

namespace zmox::render
{
namespace
{
    constexpr double showAfterMs = 1000.0;
    constexpr double redrawEveryMs = 100.0;
    constexpr int barWidth = 20;

    juce::String clockTime (double seconds)
    {
        // Rounds up, so the last part of a second still counts: 6.2 gives 0:07, and 3725 gives
        // 1:02:05.
        const auto whole = (juce::int64) std::ceil (juce::jmax (0.0, seconds));
        const auto h = whole / 3600, m = (whole / 60) % 60, s = whole % 60;
        const auto twoDigits = [] (juce::int64 v) { return juce::String (v).paddedLeft ('0', 2); };
        return h > 0 ? juce::String (h) + ":" + twoDigits (m) + ":" + twoDigits (s)
                     : juce::String (m) + ":" + twoDigits (s);
    }

    juce::String progressText (double fraction, double realtimeFactor, double secondsLeft)
    {
        const int filled = juce::jlimit (0, barWidth, (int) (fraction * barWidth));
        const int percent = juce::jlimit (0, 100, (int) (fraction * 100.0));

        return "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled) + "] "
               + juce::String (percent).paddedLeft (' ', 3) + "%  "
               + juce::String (realtimeFactor, realtimeFactor < 10.0 ? 2 : 1) + "x realtime  "
               + clockTime (secondsLeft) + " left";
    }
}

ProgressLine::ProgressLine (std::ostream& terminal, bool enabledIn) : out (terminal), enabled (enabledIn) {}

ProgressLine::~ProgressLine()
{
    // When nothing was drawn, no escape bytes are sent either, so a disabled or short run leaves
    // the stream untouched.
    if (drawn)
        out << "\r\033[K" << std::flush;
}

void ProgressLine::update (const Progress& progress)
{
    if (! enabled || progress.framesTotal <= 0)
        return;

    const double now = juce::Time::getMillisecondCounterHiRes();

    // The clock starts with the first block, so loading the plug-in does not count against the speed.
    if (started < 0.0)
        started = now;

    const double elapsedMs = now - started;

    if (elapsedMs < showAfterMs || now - lastDraw < redrawEveryMs || progress.framesDone <= 0)
        return;

    lastDraw = now;
    drawn = true;

    const double fraction = (double) progress.framesDone / (double) progress.framesTotal;
    const double audioSeconds = (double) progress.framesDone / progress.sampleRate;
    const double elapsedSeconds = elapsedMs / 1000.0;
    // Assumes the rest runs at the average speed so far: a quarter done after 2 s leaves 2 * 3 / 1
    // = 6 s. The framesDone check above keeps the divisor from being zero.
    const double secondsLeft = elapsedSeconds * (double) (progress.framesTotal - progress.framesDone) / (double) progress.framesDone;

    out << "\r" << progressText (fraction, audioSeconds / elapsedSeconds, secondsLeft) << "\033[K" << std::flush;
}
}
