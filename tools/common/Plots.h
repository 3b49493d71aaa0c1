#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

/** Line plots as the tools draw them: white panels with a grid, labelled ticks and a legend, saved as PNG. */
namespace zmox::tools
{
    struct PlotSeries
    {
        juce::String name;
        juce::Colour colour;
        std::vector<juce::Point<float>> points;   // x, y in data units
    };

    struct PlotPanel
    {
        juce::String title, xLabel, yLabel;
        juce::Range<float> x, y;
        float xTick = 1000.0f, yTick = 1.0f;
        float xTickScale = 0.001f;                // tick labels in kHz
        bool logX = false;                        // x on a log scale, ticks at 1, 2 and 5 of each decade (xTick unused)
        std::vector<PlotSeries> series;
        bool markers = true;
    };

    inline constexpr int plotPanelWidth = 900, plotPanelHeight = 420;

    /** A range that shows every point with a margin, and never less than minimumSpan. */
    juce::Range<float> fitRange (const std::vector<PlotSeries>& series, float minimumSpan);

    /** A round tick step that puts at most ten ticks across span. */
    float niceStep (float span);

    void drawPanel (juce::Graphics& g, juce::Rectangle<int> area, const PlotPanel& panel);

    /** The panels one under another, each plotPanelWidth x plotPanelHeight. */
    juce::Image drawPanels (const std::vector<PlotPanel>& panels);

    /** Replaces file with the image as PNG; failure is thrown as HostingFailure (runtimeFailure). */
    void writePng (const juce::Image& image, const juce::File& file);
}
