/*
 * Draws line charts stacked in one image and saves them as PNG. drawPanels gives each panel a
 * strip of the image, and drawPanel maps data to pixels through one pair of lambdas that the grid,
 * curves and markers share, so they stay aligned. fitRange and niceStep compute an axis range and
 * a tick spacing from the data.
 */
#include "Plots.h"
#include "HostedPlugin.h"

#include <cmath>

namespace zmox::tools
{
juce::Range<float> fitRange (const std::vector<PlotSeries>& series, float minimumSpan)
{
    // Starting at zero keeps zero inside the range whatever the data, and gives an empty series
    // list a range centred on it.
    float lo = 0.0f, hi = 0.0f;

    for (const auto& s : series)
        for (const auto& p : s.points)
        {
            lo = juce::jmin (lo, p.y);
            hi = juce::jmax (hi, p.y);
        }

    // The minimum keeps a flat curve from collapsing the axis, and 0.55 either side adds five
    // percent of margin at each end. Points from 2 to 6 with a minimum of 1 give lo 0, hi 6 and a
    // range of -0.3 to 6.3.
    const float span = juce::jmax (minimumSpan, hi - lo);
    const float middle = 0.5f * (lo + hi);
    return { middle - 0.55f * span, middle + 0.55f * span };
}

float niceStep (float span)
{
    // Picks the smallest step that makes at most ten intervals: a span of 6.6 needs 13.2 steps of
    // 0.5, so it gets 1.
    for (const float step : { 0.01f, 0.02f, 0.05f, 0.1f, 0.2f, 0.5f, 1.0f, 2.0f, 5.0f, 10.0f, 20.0f, 50.0f })
        if (span / step <= 10.0f)
            return step;

    return 100.0f;
}

void drawPanel (juce::Graphics& g, juce::Rectangle<int> area, const PlotPanel& panel)
{
    g.setColour (juce::Colours::white);
    g.fillRect (area);

    // The trimmed margins hold the tick labels on the left, the title above, the x labels below
    // and the legend on the right; the fixed offsets further down depend on these sizes.
    auto plot = area.reduced (10).withTrimmedLeft (60).withTrimmedBottom (36).withTrimmedTop (26).withTrimmedRight (110).toFloat();

    auto xFraction = [&] (float x)
    {
        // Equal ratios get equal widths: on 20 to 20000, 200 lands a third of the way across. Both
        // ends of the range and x itself must be above zero.
        if (panel.logX)
            return std::log (x / panel.x.getStart()) / std::log (panel.x.getEnd() / panel.x.getStart());

        return (x - panel.x.getStart()) / panel.x.getLength();
    };

    auto toScreen = [&] (juce::Point<float> p)
    {
        // Screen y grows downwards, so the height is subtracted from the bottom edge.
        return juce::Point<float> (plot.getX() + xFraction (p.x) * plot.getWidth(),
                                   plot.getBottom() - (p.y - panel.y.getStart()) / panel.y.getLength() * plot.getHeight());
    };

    g.setFont (14.0f);
    g.setColour (juce::Colours::black);
    g.drawText (panel.title, area.withHeight (30).withTrimmedLeft (70).withTrimmedRight (120), juce::Justification::centred);

    g.setFont (12.0f);

    // Begins at the first multiple of yTick inside the range, so -0.3 with a tick of 1 starts at
    // 0. The tick must be positive for the loop to climb to the end.
    for (float v = std::ceil (panel.y.getStart() / panel.yTick) * panel.yTick; v <= panel.y.getEnd(); v += panel.yTick)
    {
        const float y = toScreen ({ panel.x.getStart(), v }).y;
        g.setColour (juce::Colours::lightgrey);
        g.drawHorizontalLine ((int) y, plot.getX(), plot.getRight());
        g.setColour (juce::Colours::black);
        const float shown = std::abs (v) < 0.5f * panel.yTick ? 0.0f : v;   // no "-0.0" from accumulated steps
        g.drawText (juce::String (shown, panel.yTick < 0.1f ? 2 : panel.yTick < 1.0f ? 1 : 0),
                    juce::Rectangle<float> (plot.getX() - 58, y - 8, 52, 16), juce::Justification::centredRight);
    }

    auto drawXTick = [&] (float v, const juce::String& label)
    {
        const float x = toScreen ({ v, panel.y.getStart() }).x;
        g.setColour (juce::Colours::lightgrey);
        g.drawVerticalLine ((int) x, plot.getY(), plot.getBottom());
        g.setColour (juce::Colours::black);
        g.drawText (label, juce::Rectangle<float> (x - 20, plot.getBottom() + 2, 40, 16), juce::Justification::centred);
    };

    if (panel.logX)
    {
        // Starts at the power of ten at or below the range: for 20 that is 10, whose own tick is
        // filtered out while 20 and 50 are kept. The 0.1 percent tolerance saves ticks on the
        // limits from float rounding.
        for (float decade = std::pow (10.0f, std::floor (std::log10 (panel.x.getStart()))); decade <= panel.x.getEnd(); decade *= 10.0f)
            for (const float step : { 1.0f, 2.0f, 5.0f })
                if (const float v = decade * step; v >= panel.x.getStart() * 0.999f && v <= panel.x.getEnd() * 1.001f)
                    drawXTick (v, v >= 1000.0f ? juce::String (juce::roundToInt (v / 1000.0f)) + "k" : juce::String (juce::roundToInt (v)));
    }
    else
    {
        // xTickScale changes only the printed label, not the position: 0.5 with a scale of 1000
        // reads 500.
        for (float v = std::ceil (panel.x.getStart() / panel.xTick) * panel.xTick; v <= panel.x.getEnd(); v += panel.xTick)
            drawXTick (v, juce::String (juce::roundToInt (v * panel.xTickScale)));
    }

    g.setColour (juce::Colours::black);
    g.drawRect (plot);
    g.drawText (panel.xLabel, juce::Rectangle<float> (plot.getX(), plot.getBottom() + 18, plot.getWidth(), 16), juce::Justification::centred);
    g.drawText (panel.yLabel, juce::Rectangle<float> (area.getX() + 4.0f, plot.getY() - 22, 200, 16), juce::Justification::centredLeft);

    // Clips curves and markers that leave the axis range so they cannot cover the labels. The
    // state is restored before the legend, which lies outside the plot.
    g.saveState();
    g.reduceClipRegion (plot.toNearestInt());

    for (const auto& s : panel.series)
    {
        juce::Path path;

        for (size_t i = 0; i < s.points.size(); ++i)
        {
            const auto p = toScreen (s.points[i]);

            if (i == 0)
                path.startNewSubPath (p);
            else
                path.lineTo (p);
        }

        g.setColour (s.colour);
        g.strokePath (path, juce::PathStrokeType (panel.markers ? 2.0f : 1.0f));

        if (panel.markers)
            for (const auto& p : s.points)
                g.fillEllipse (juce::Rectangle<float> (7, 7).withCentre (toScreen (p)));
    }

    g.restoreState();

    float legendY = plot.getY();

    for (const auto& s : panel.series)
    {
        g.setColour (s.colour);
        g.fillRect (juce::Rectangle<float> (plot.getRight() + 10, legendY + 5, 14, 4));
        g.setColour (juce::Colours::black);
        g.drawText (s.name, juce::Rectangle<float> (plot.getRight() + 28, legendY - 2, 90, 18), juce::Justification::centredLeft);
        legendY += 20;
    }
}

juce::Image drawPanels (const std::vector<PlotPanel>& panels)
{
    juce::Image image (juce::Image::RGB, plotPanelWidth, plotPanelHeight * (int) panels.size(), true);
    juce::Graphics g (image);

    for (size_t i = 0; i < panels.size(); ++i)
        drawPanel (g, { 0, (int) i * plotPanelHeight, plotPanelWidth, plotPanelHeight }, panels[i]);

    return image;
}

void writePng (const juce::Image& image, const juce::File& file)
{
    // FileOutputStream appends to an existing file, so the old one has to go first or the new
    // image would follow its bytes.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat png;

    if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
        fail (runtimeFailure, "could not write " + quoted (file));
}
}
