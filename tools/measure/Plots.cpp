/*
 * Draws the measured figures as PNG plots, one file per rate and measurement. writePlots makes
 * sure the folder exists and calls drawAll, which turns each tier's figures into series, groups
 * them in panels and passes these to save. The options stored in the results select the plots, so
 * they must be those of the run that filled the vectors.
 */
#include "MeasureJob.h"
#include "../common/Plots.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zmox::measure
{
namespace
{
    using Series = tools::PlotSeries;
    using Panel = tools::PlotPanel;
    using tools::fitRange;
    using tools::niceStep;
    constexpr int panelWidth = tools::plotPanelWidth;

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

    // The file is listed after writePng returns, so one that failed to write is not reported as
    // written.
    void save (const std::vector<Panel>& panels, const juce::File& file, juce::Array<juce::File>& written)
    {
        tools::writePng (tools::drawPanels (panels), file);
        written.add (file);
    }

    // Needs at least one tone, in ascending order, because the last one sets the axis end: 20000
    // Hz gives an axis to 21000. The y range is left to the caller, who knows it once the series
    // are filled.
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
                    // The first value is at 0 Hz and the last at half the rate, hence size - 1
                    // steps. With 32769 values at 48000 Hz a step is about 0.73 Hz.
                    const double binHz = r.sampleRate / (2.0 * (double) (spectrum.size() - 1));

                    // The loudest bin of each pixel column, so no narrow alias falls between pixels.
                    const size_t perColumn = juce::jmax ((size_t) 1, spectrum.size() / (size_t) panelWidth);

                    // For 32769 values and 900 pixels, perColumn is 36, which gives 911 points
                    // about 26 Hz apart. The last group has just 9 bins, so the inner loop stops
                    // at the end of the spectrum.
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
                // One colour for each percentage below the 100 % reference; the modulo below
                // repeats colours if more are added.
                const juce::Colour mixColours[] { juce::Colour (0xff6a1b9a), juce::Colour (0xff00838f),
                                                  juce::Colour (0xffef6c00), juce::Colour (0xff5d4037) };

                for (const auto& t : r.tiers)
                {
                    auto panel = toneAxes (r, tierName (t.tier) + ": global mix at " + rate + " Hz", "dB re mix 100 %");

                    for (size_t m = 0; m < full; ++m)
                    {
                        Series s { juce::String (mixPercents[m]) + " %", mixColours[m % 4], {} };

                        // Limited to -60 dB so that a deep notch doesn't flatten the other curves:
                        // -85 is drawn at -60, while the text table prints the full value.
                        for (size_t i = 0; i < r.tones.size(); ++i)
                            s.points.push_back ({ (float) r.tones[i], (float) juce::jmax (-60.0, t.mixToneDb[m][i] - t.mixToneDb[full][i]) });

                        panel.series.push_back (s);
                    }

                    panel.y = fitRange (panel.series, 0.5f);
                    panel.yTick = niceStep (panel.y.getLength());
                    panels.push_back (panel);
                }

                // Unlike the other plots, this file stacks one panel per tier, each with its own y
                // range, so compare heights by the tick labels.
                save (panels, folder.getChildFile ("mix-" + rate + ".png"), written);
            }
        }
    }
}

// After a HostingFailure, error is set and the returned list still names the files finished before
// it. Other exceptions pass through to the caller.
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
