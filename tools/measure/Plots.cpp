#include "MeasureJob.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zmox::measure
{
namespace
{
    constexpr int panelWidth = 900, panelHeight = 420;

    struct Series
    {
        juce::String name;
        juce::Colour colour;
        std::vector<juce::Point<float>> points;   // x, y in data units
    };

    struct Panel
    {
        juce::String title, xLabel, yLabel;
        juce::Range<float> x, y;
        float xTick = 1000.0f, yTick = 1.0f;
        float xTickScale = 0.001f;                // tick labels in kHz
        std::vector<Series> series;
        bool markers = true;
    };

    juce::Colour tierColour (Tier tier)
    {
        switch (tier)
        {
            case Tier::eco:    return juce::Colour (0xff2e7d32);
            case Tier::studio: return juce::Colour (0xff1565c0);
            case Tier::master: return juce::Colour (0xffc62828);
        }

        return juce::Colours::black;
    }

    /** A range that shows every point with a margin, and never less than minimumSpan. */
    juce::Range<float> fitRange (const std::vector<Series>& series, float minimumSpan)
    {
        float lo = 0.0f, hi = 0.0f;

        for (const auto& s : series)
            for (const auto& p : s.points)
            {
                lo = juce::jmin (lo, p.y);
                hi = juce::jmax (hi, p.y);
            }

        const float span = juce::jmax (minimumSpan, hi - lo);
        const float middle = 0.5f * (lo + hi);
        return { middle - 0.55f * span, middle + 0.55f * span };
    }

    float niceStep (float span)
    {
        for (const float step : { 0.01f, 0.02f, 0.05f, 0.1f, 0.2f, 0.5f, 1.0f, 2.0f, 5.0f, 10.0f, 20.0f, 50.0f })
            if (span / step <= 10.0f)
                return step;

        return 100.0f;
    }

    void drawPanel (juce::Graphics& g, juce::Rectangle<int> area, const Panel& panel)
    {
        g.setColour (juce::Colours::white);
        g.fillRect (area);

        auto plot = area.reduced (10).withTrimmedLeft (60).withTrimmedBottom (36).withTrimmedTop (26).withTrimmedRight (110).toFloat();

        auto toScreen = [&] (juce::Point<float> p)
        {
            return juce::Point<float> (plot.getX() + (p.x - panel.x.getStart()) / panel.x.getLength() * plot.getWidth(),
                                       plot.getBottom() - (p.y - panel.y.getStart()) / panel.y.getLength() * plot.getHeight());
        };

        g.setFont (14.0f);
        g.setColour (juce::Colours::black);
        g.drawText (panel.title, area.withHeight (30).withTrimmedLeft (70).withTrimmedRight (120), juce::Justification::centred);

        g.setFont (12.0f);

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

        for (float v = std::ceil (panel.x.getStart() / panel.xTick) * panel.xTick; v <= panel.x.getEnd(); v += panel.xTick)
        {
            const float x = toScreen ({ v, panel.y.getStart() }).x;
            g.setColour (juce::Colours::lightgrey);
            g.drawVerticalLine ((int) x, plot.getY(), plot.getBottom());
            g.setColour (juce::Colours::black);
            g.drawText (juce::String (juce::roundToInt (v * panel.xTickScale)), juce::Rectangle<float> (x - 20, plot.getBottom() + 2, 40, 16),
                        juce::Justification::centred);
        }

        g.setColour (juce::Colours::black);
        g.drawRect (plot);
        g.drawText (panel.xLabel, juce::Rectangle<float> (plot.getX(), plot.getBottom() + 18, plot.getWidth(), 16), juce::Justification::centred);
        g.drawText (panel.yLabel, juce::Rectangle<float> (area.getX() + 4.0f, plot.getY() - 22, 200, 16), juce::Justification::centredLeft);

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

    void save (const std::vector<Panel>& panels, const juce::File& file, juce::Array<juce::File>& written)
    {
        juce::Image image (juce::Image::RGB, panelWidth, panelHeight * (int) panels.size(), true);

        {
            juce::Graphics g (image);

            for (size_t i = 0; i < panels.size(); ++i)
                drawPanel (g, { 0, (int) i * panelHeight, panelWidth, panelHeight }, panels[i]);
        }

        file.deleteFile();
        juce::FileOutputStream stream (file);
        juce::PNGImageFormat png;

        if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
            tools::fail (exitRuntime, "could not write " + tools::quoted (file));

        written.add (file);
    }

    Panel toneAxes (const RateRun& r, const juce::String& title, const juce::String& yLabel)
    {
        Panel panel;
        panel.title = title;
        panel.xLabel = "kHz";
        panel.yLabel = yLabel;
        panel.x = { 0.0f, (float) r.tones.back() + 1000.0f };
        panel.xTick = 2000.0f;
        return panel;
    }

    void drawAll (const Results& results, const juce::File& folder, juce::Array<juce::File>& written)
    {
        const auto& o = results.options;

        for (const auto& r : results.rates)
        {
            const auto rate = juce::String (r.sampleRate);

            if (o.response)
            {
                auto panel = toneAxes (r, "Frequency response at " + rate + " Hz, fundamental only", "dB re 1 kHz");

                for (const auto& t : r.tiers)
                {
                    Series s { tierName (t.tier), tierColour (t.tier), {} };

                    for (size_t i = 0; i < r.tones.size(); ++i)
                        s.points.push_back ({ (float) r.tones[i], (float) (t.toneDb[i] - t.toneDb[0]) });

                    panel.series.push_back (s);
                }

                panel.y = fitRange (panel.series, 0.5f);
                panel.yTick = niceStep (panel.y.getLength());
                save ({ panel }, folder.getChildFile ("response-" + rate + ".png"), written);
            }

            if (o.aliasing)
            {
                Panel panel;
                panel.title = "Spectrum of a " + juce::String (o.aliasHz, 0) + " Hz tone at " + rate + " Hz";
                panel.xLabel = "kHz";
                panel.yLabel = "dBFS";
                panel.x = { 0.0f, r.sampleRate / 2.0f };
                panel.xTick = 2000.0f;
                panel.y = { -180.0f, 0.0f };
                panel.yTick = 20.0f;
                panel.markers = false;

                for (const auto& t : r.tiers)
                {
                    Series s { tierName (t.tier), tierColour (t.tier).withAlpha (0.8f), {} };
                    const auto& spectrum = t.aliasSpectrumDbfs;
                    const double binHz = r.sampleRate / (2.0 * (double) (spectrum.size() - 1));

                    // The loudest bin of each pixel column, so no narrow alias falls between pixels.
                    const size_t perColumn = juce::jmax ((size_t) 1, spectrum.size() / (size_t) panelWidth);

                    for (size_t k = 0; k < spectrum.size(); k += perColumn)
                    {
                        float peak = -200.0f;

                        for (size_t j = k; j < juce::jmin (spectrum.size(), k + perColumn); ++j)
                            peak = juce::jmax (peak, spectrum[j]);

                        s.points.push_back ({ (float) (k * binHz), peak });
                    }

                    panel.series.push_back (s);
                }

                save ({ panel }, folder.getChildFile ("alias-" + rate + ".png"), written);
            }

            if (o.mix)
            {
                std::vector<Panel> panels;
                const size_t full = mixPercents.size() - 1;
                const juce::Colour mixColours[] { juce::Colour (0xff6a1b9a), juce::Colour (0xff00838f),
                                                  juce::Colour (0xffef6c00), juce::Colour (0xff5d4037) };

                for (const auto& t : r.tiers)
                {
                    auto panel = toneAxes (r, tierName (t.tier) + ": global mix at " + rate + " Hz", "dB re mix 100 %");

                    for (size_t m = 0; m < full; ++m)
                    {
                        Series s { juce::String (mixPercents[m]) + " %", mixColours[m % 4], {} };

                        for (size_t i = 0; i < r.tones.size(); ++i)
                            s.points.push_back ({ (float) r.tones[i], (float) juce::jmax (-60.0, t.mixToneDb[m][i] - t.mixToneDb[full][i]) });

                        panel.series.push_back (s);
                    }

                    panel.y = fitRange (panel.series, 0.5f);
                    panel.yTick = niceStep (panel.y.getLength());
                    panels.push_back (panel);
                }

                save (panels, folder.getChildFile ("mix-" + rate + ".png"), written);
            }
        }
    }
}

juce::Array<juce::File> writePlots (const Results& results, const juce::File& folder, juce::String& error)
{
    juce::Array<juce::File> written;

    try
    {
        if (! folder.isDirectory() && ! folder.createDirectory())
            tools::fail (exitRuntime, "cannot create the folder " + tools::quoted (folder));

        drawAll (results, folder, written);
    }
    catch (const tools::HostingFailure& f)
    {
        error = f.message;
    }

    return written;
}
}
