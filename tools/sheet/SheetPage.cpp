/*
 * Presents the measured figures of one unit in two forms, a text listing and a one-page picture.
 * Both start from the same UnitFigures and measure nothing themselves, so they agree as long as
 * they are given the same figures. Small helpers shape names, numbers and colours; one function
 * per plot fills a PlotPanel, and drawSheet lays the panels out in a grid. Several vectors in the
 * figures are paired by index, such as frequencies with responses, and have to match in length.
 */
#include "SheetPage.h"
#include "../common/Plots.h"

#include "dsp/UnitSerial.h"

#include <cmath>

namespace zmox::sheet
{
namespace
{
    using tools::PlotPanel;
    using tools::PlotSeries;

    // Heads both the listing and the picture, so the two name the unit in the same way.
    juce::String serialLine (const ToleranceSet& t)
    {
        return "serial " + juce::String (serialText (t.serial)) + " (" + juce::String (serialDisplayText (t.serial))
               + "), tolerance engine " + juce::String (toleranceEngineVersion);
    }

    /** Where value sits in its range: -1 at the low end, +1 at the high end. */
    double positionInRange (const ToleranceSet::Range& range, double value)
    {
        // In a range from 0.9 to 1.1 centred on 1.0, the value 1.05 gives 0.05 / 0.1 = 0.5. A
        // range without width gives 0 instead of a division by zero.
        const double half = 0.5 * (range.high - range.low);
        return half > 0.0 ? (value - range.centre) / half : 0.0;
    }

    juce::String curveName (const TransferCurve& c)
    {
        return c.stage + " " + c.mode + " " + juce::String (c.drivePercent) + "%";
    }

    // width is a minimum: -1.5 at width 8 with 2 decimals becomes three spaces and -1.50, while a
    // longer number is not cut and pushes the columns after it to the right.
    juce::String fixed (double value, int width, int decimals)
    {
        return juce::String (value, decimals).paddedLeft (' ', width);
    }

    juce::Colour modeColour (int index)
    {
        static const juce::Colour colours[] { juce::Colour (0xff455a64), juce::Colour (0xffc62828), juce::Colour (0xff1565c0),
                                              juce::Colour (0xff2e7d32), juce::Colour (0xff6a1b9a) };
        // The 5 has to match the number of colours above; a sixth mode starts again with the first
        // colour.
        return colours[index % 5];
    }

    PlotPanel tolerancePanel (const UnitFigures& f)
    {
        PlotPanel panel;
        panel.title = "Tolerances: where each of the 57 draws sits in its range";
        panel.xLabel = "draw";
        panel.yLabel = "-1 low end .. +1 high end";
        // One unit of room on either side keeps the first and last draws off the frame: 57 draws
        // run from 1 to 57 on an axis from 0 to 58.
        panel.x = { 0.0f, (float) ToleranceSet::numValues + 1.0f };
        panel.xTick = 4.0f;
        panel.xTickScale = 1.0f;
        panel.y = { -1.2f, 1.2f };
        panel.yTick = 0.5f;

        PlotSeries unit { "this unit", juce::Colour (0xffc62828), {} };
        const auto& ranges = ToleranceSet::ranges();

        // Numbered from 1, like the # column of the text listing, so a point can be looked up
        // there.
        for (int i = 0; i < ToleranceSet::numValues; ++i)
            unit.points.push_back ({ (float) (i + 1), (float) positionInRange (ranges[(size_t) i], f.tolerances.value (i)) });

        panel.series.push_back (unit);
        return panel;
    }

    // Collects the curves of one stage. The name has to equal the stage stored in the curves
    // exactly, otherwise the panel comes out without any.
    PlotPanel transferPanel (const UnitFigures& f, const juce::String& stage)
    {
        PlotPanel panel;
        panel.title = stage + ": level of the " + juce::String (f.toneHz, 0) + " Hz fundamental out against in";
        panel.xLabel = "input dBFS";
        panel.yLabel = "output dBFS";
        // Taking the ends of the list as the axis needs at least one input level, with the levels
        // in rising order.
        panel.x = { (float) f.inputLevelsDb.front(), (float) f.inputLevelsDb.back() };
        panel.xTick = 6.0f;
        panel.xTickScale = 1.0f;
        panel.y = { (float) f.inputLevelsDb.front() - 6.0f, 12.0f };
        panel.yTick = 6.0f;
        panel.markers = false;

        juce::StringArray modes;

        for (const auto& c : f.curves)
        {
            if (c.stage != stage)
                continue;

            // Adding the mode before it is looked up guarantees an index of 0 or more for
            // modeColour. Colours follow the order of first appearance within this stage, so they
            // say nothing across panels.
            modes.addIfNotAlreadyThere (c.mode);

            // Brighter for more drive, so a mode's three curves read as one family.
            const float brightness = c.drivePercent >= 100 ? 0.0f : c.drivePercent >= 50 ? 0.3f : 0.6f;
            // brightness is the share of white mixed in: at 25 % drive the colour goes 0.6 of the
            // way to white, at 50 % 0.3, and at 100 % it stays pure.
            PlotSeries s { c.mode + " " + juce::String (c.drivePercent) + "%",
                           modeColour (modes.indexOf (c.mode)).interpolatedWith (juce::Colours::white, brightness), {} };

            // Each output level belongs to the input level at the same index, so a curve may not
            // hold more points than there are input levels.
            for (size_t i = 0; i < c.outputDb.size(); ++i)
                s.points.push_back ({ (float) f.inputLevelsDb[i], (float) c.outputDb[i] });

            panel.series.push_back (s);
        }

        return panel;
    }

    PlotPanel eqPanel (const UnitFigures& f)
    {
        PlotPanel panel;
        panel.title = "Bus EQ engaged at its default settings (every gain 0 dB)";
        panel.xLabel = "Hz";
        panel.yLabel = "dB";
        panel.logX = true;
        panel.x = { 20.0f, 20000.0f };

        PlotSeries s { "response", juce::Colour (0xff1565c0), {} };

        for (size_t i = 0; i < f.eqFrequenciesHz.size(); ++i)
            s.points.push_back ({ (float) f.eqFrequenciesHz[i], (float) f.eqResponseDb[i] });

        panel.series.push_back (s);
        // Fitted to the data, so the series has to be in the panel first; the tick step in turn
        // needs the finished range.
        panel.y = tools::fitRange (panel.series, 2.0f);
        panel.yTick = tools::niceStep (panel.y.getLength());
        return panel;
    }

    PlotPanel noisePanel (const UnitFigures& f)
    {
        PlotPanel panel;
        panel.title = "Noise floor: " + juce::String (f.noiseRmsDbfs, 1) + " dBFS RMS, tilt "
                      + juce::String (f.noiseTiltDbPerOctave, 2) + " dB/octave";
        panel.xLabel = "octave band, Hz";
        panel.yLabel = "dBFS in the band";
        panel.logX = true;
        panel.x = { 20.0f, 20000.0f };
        // A fixed range, unlike the fitted one of the EQ, so the noise plots of different units
        // can be compared by eye.
        panel.y = { -150.0f, -70.0f };
        panel.yTick = 10.0f;

        PlotSeries s { "noise", juce::Colour (0xff2e7d32), {} };

        for (size_t i = 0; i < f.noiseBandHz.size(); ++i)
            s.points.push_back ({ (float) f.noiseBandHz[i], (float) f.noiseBandDbfs[i] });

        panel.series.push_back (s);
        return panel;
    }
}

juce::String formatSheet (const UnitFigures& f)
{
    juce::String text;
    text << "zMox Deza unit sheet: " << serialLine (f.tolerances) << "\n"
         << "stages at " << juce::String (f.sampleRate, 0) << " Hz as at the Eco tier\n";

    text << "\nTolerances\n"
         << "  #  name                          value           low          high   position\n";
    const auto& ranges = ToleranceSet::ranges();

    for (int i = 0; i < ToleranceSet::numValues; ++i)
    {
        const auto& r = ranges[(size_t) i];
        const double v = f.tolerances.value (i);
        // These widths belong to the heading typed out above the loop; a column changed here has
        // to be changed there too.
        text << juce::String (i + 1).paddedLeft (' ', 3) << "  " << juce::String (r.name).paddedRight (' ', 26)
             << fixed (v, 12, 6) << fixed (r.low, 14, 6) << fixed (r.high, 14, 6) << fixed (positionInRange (r, v), 11, 3) << "\n";
    }

    text << "\nTransfer curves: output dBFS of the " << juce::String (f.toneHz, 0) << " Hz fundamental for each input level (dBFS)\n"
         << juce::String ("curve").paddedRight (' ', 24);

    // The 24 characters for the name and 8 for each level are repeated in the rows below, which
    // puts every output under its input level.
    for (const double in : f.inputLevelsDb)
        text << fixed (in, 8, 0);

    text << "\n";

    for (const auto& c : f.curves)
    {
        text << curveName (c).paddedRight (' ', 24);

        for (const double out : c.outputDb)
            text << fixed (out, 8, 2);

        text << "\n";
    }

    text << "\nBus EQ engaged at its default settings (every gain 0 dB)\n"
         << "       Hz      dB\n";

    for (size_t i = 0; i < f.eqFrequenciesHz.size(); ++i)
        text << fixed (f.eqFrequenciesHz[i], 9, 0) << fixed (f.eqResponseDb[i], 8, 3) << "\n";

    text << "\nNoise floor (output stage, silence in, default settings)\n"
         << "level:    " << juce::String (f.noiseRmsDbfs, 2) << " dBFS RMS\n"
         << "tilt:     " << juce::String (f.noiseTiltDbPerOctave, 2) << " dB per octave of spectral density (white noise: 0)\n"
         << "  band Hz    dBFS\n";

    for (size_t i = 0; i < f.noiseBandHz.size(); ++i)
        text << fixed (f.noiseBandHz[i], 9, 0) << fixed (f.noiseBandDbfs[i], 8, 2) << "\n";

    return text;
}

juce::Image drawSheet (const UnitFigures& f)
{
    // The order is the layout, filled row by row from the top left. The three stage names are the
    // ones transferPanel compares with the curves.
    const std::vector<PlotPanel> panels { tolerancePanel (f), noisePanel (f),
                                          transferPanel (f, "Preamp"), transferPanel (f, "Saturation"),
                                          transferPanel (f, "Console"), eqPanel (f) };
    // Another panel needs a bigger grid: the image is sized from the grid constants alone, so a
    // panel beyond them would fall outside it.
    jassert ((int) panels.size() == sheetColumns * sheetRows);

    juce::Image image (juce::Image::RGB, sheetColumns * tools::plotPanelWidth, sheetHeaderHeight + sheetRows * tools::plotPanelHeight, true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::white);
    g.setColour (juce::Colours::black);
    g.setFont (22.0f);
    g.drawText ("zMox Deza unit sheet: " + serialLine (f.tolerances), 20, 0, image.getWidth() - 40, sheetHeaderHeight,
                juce::Justification::centredLeft);

    for (size_t i = 0; i < panels.size(); ++i)
    {
        // With two columns, for example, panel 3 lands in column 1 of row 1, counting from 0. Each
        // row is moved down by the height of the header.
        const int column = (int) i % sheetColumns, row = (int) i / sheetColumns;
        tools::drawPanel (g, { column * tools::plotPanelWidth, sheetHeaderHeight + row * tools::plotPanelHeight,
                               tools::plotPanelWidth, tools::plotPanelHeight }, panels[i]);
    }

    return image;
}
}
