// The panel artwork: deterministic, brushed by its generator, and what the controls draw.

#include "EditorTestSupport.h"
#include "editor/PanelArtwork.h"

using namespace editor_test;
using zmox::panel::Brush;

namespace
{
    juce::Image snapshot (juce::Component& c)
    {
        return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
    }

    /** Number of pixels that differ between two images of the same size. */
    int differingPixels (const juce::Image& a, const juce::Image& b)
    {
        int n = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                n += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;
        return n;
    }

    char code (Brush b)   { return b == Brush::light ? 'L' : b == Brush::dark ? 'D' : '.'; }
}

TEST (EditorPainting, TwoRendersArePixelIdentical)
{
    ZMoxRackProcessor rack;
    rack.getControl().setSerial (0x1F);

    auto first = openEditor (rack);
    first->setSize (1200, 660);
    const auto a = snapshot (*first);
    const auto again = snapshot (*first);
    first.reset();

    auto second = openEditor (rack);
    second->setSize (1200, 660);
    const auto b = snapshot (*second);

    ASSERT_EQ (a.getBounds(), b.getBounds());
    EXPECT_EQ (differingPixels (a, again), 0);
    EXPECT_EQ (differingPixels (a, b), 0);
}

TEST (EditorPainting, TextureRowsComeFromTheSeededGenerator)
{
    // The first rows of a 48-bit LCG (multiplier 0x5DEECE66D, increment 11) from seed 42,
    // bits 16..47 as the fraction: light above 0.7, dark below 0.3.
    const auto rows = zmox::panel::brushedRows();
    std::string start;
    for (size_t y = 0; y < 40; ++y)
        start += code (rows[y]);
    EXPECT_EQ (start, "DLL...DLL.LD...DLL.DLDLD....D.DD..LD.L.L");
    EXPECT_EQ (std::count (rows.begin(), rows.end(), Brush::light), 195);
    EXPECT_EQ (std::count (rows.begin(), rows.end(), Brush::dark), 192);
}

TEST (EditorPainting, PaintedPanelShowsTheBrushing)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    editor->setSize (1200, 660);
    const auto image = snapshot (*editor);
    const auto rows = zmox::panel::brushedRows();

    // Between the input well and the INPUT panel only the metal is painted; the sheen and
    // the vignette change far less than one level from one row to the next.
    constexpr int x = 49;
    int lightSteps = 0;
    for (int y = 60; y < 395; ++y)
    {
        const auto here = image.getPixelAt (x, y).getGreen();
        const auto above = image.getPixelAt (x, y - 1).getGreen();

        if (rows[(size_t) y] == Brush::light && rows[(size_t) y - 1] == Brush::none)
        {
            EXPECT_GT (here, above) << "row " << y;
            ++lightSteps;
        }
        if (rows[(size_t) y] == Brush::dark && rows[(size_t) y - 1] == Brush::none)
        {
            EXPECT_LE (here, above) << "row " << y;
        }
        if (rows[(size_t) y] == rows[(size_t) y - 1])
        {
            EXPECT_NEAR (here, above, 1) << "row " << y;
        }
    }
    EXPECT_GT (lightSteps, 30);
}

TEST (EditorPainting, LogoHeaderAndWellsUseThePalette)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    editor->setSize (1200, 660);
    const auto image = snapshot (*editor);

    // Wells are flat 0xFF161A20 under the vignette, which only darkens them.
    const auto slotWell = image.getPixelAt (300, 390);
    EXPECT_LE (slotWell.getRed(), 0x16);
    EXPECT_LE (slotWell.getBlue(), 0x20);
    EXPECT_NEAR (slotWell.getBlue() - slotWell.getRed(), 0x20 - 0x16, 2);

    // The header is lighter than the panel below it.
    EXPECT_GT (image.getPixelAt (400, 18).getBrightness(), image.getPixelAt (49, 300).getBrightness());

    // Somewhere in the logo's first letter box there is gold ink.
    bool gold = false;
    for (int y = 8; y < 30 && ! gold; ++y)
        for (int x = 542; x < 554 && ! gold; ++x)
        {
            const auto c = image.getPixelAt (x, y);
            gold = c.getRed() > 150 && c.getRed() > c.getBlue() + 60;
        }
    EXPECT_TRUE (gold);
}

TEST (EditorPainting, ScanMessageDimsThePanelAndBlocksClicks)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    editor->setSize (1200, 660);
    editor->setVisible (true);
    const auto before = snapshot (*editor);

    editor->showScanOverlay();
    EXPECT_TRUE (editor->isScanInProgress());
    EXPECT_FALSE (find (*editor, "scanPlugins")->isEnabled());

    auto* overlay = find (*editor, "scanOverlay");
    ASSERT_NE (overlay, nullptr);
    EXPECT_EQ (overlay->getBounds(), editor->getLocalBounds());
    // Whatever point of the panel is clicked, the overlay is what the click reaches.
    for (auto p : { juce::Point<int> (150, 120), juce::Point<int> (600, 200), juce::Point<int> (1180, 640) })
        EXPECT_EQ (editor->getComponentAt (p), overlay) << p.toString();

    const auto during = snapshot (*editor);
    EXPECT_LT (during.getPixelAt (100, 100).getBrightness(), before.getPixelAt (100, 100).getBrightness());
    EXPECT_EQ (during.getPixelAt (450, 300), juce::Colour (0xFF2C3440));   // inside the message box

    editor->hideScanOverlay();
    EXPECT_FALSE (editor->isScanInProgress());
    EXPECT_EQ (find (*editor, "scanOverlay"), nullptr);
    EXPECT_TRUE (find (*editor, "scanPlugins")->isEnabled());
    EXPECT_EQ (differingPixels (before, snapshot (*editor)), 0);
}

TEST (EditorPainting, KnobPointerSweepsFromSevenToFiveOClock)
{
    VintageLookAndFeel lnf;
    const auto start = 7.0f * juce::MathConstants<float>::pi / 6.0f;
    const auto end = 17.0f * juce::MathConstants<float>::pi / 6.0f;

    // 7 o'clock is down and to the left of the centre, 5 o'clock down and to the right.
    const auto p0 = VintageLookAndFeel::pointOnDial (0.0f, 0.0f, 10.0f, start);
    const auto p1 = VintageLookAndFeel::pointOnDial (0.0f, 0.0f, 10.0f, end);
    EXPECT_NEAR (p0.x, -5.0f, 1e-4f);
    EXPECT_NEAR (p0.y, 8.660254f, 1e-4f);
    EXPECT_NEAR (p1.x, 5.0f, 1e-4f);
    EXPECT_NEAR (p1.y, 8.660254f, 1e-4f);

    for (int i = 0; i < 12; ++i)
        EXPECT_EQ (VintageLookAndFeel::isMajorTick (i), i == 0 || i == 5 || i == 10 || i == 11) << i;

    // The pointer's tip is cream: find it at the angle the knob reports.
    for (auto [proportion, angle] : { std::pair { 0.0f, start }, std::pair { 1.0f, end } })
    {
        juce::Image image (juce::Image::ARGB, 60, 60, true);
        juce::Graphics g (image);
        juce::Slider slider;
        lnf.drawRotarySlider (g, 0, 0, 60, 60, proportion, start, end, slider);

        // Geometry: centre (30, 30), r = 19, face r3 = 14, pointer length 11.
        const auto tip = VintageLookAndFeel::pointOnDial (30.0f, 30.0f, 9.0f, angle);
        const auto c = image.getPixelAt ((int) tip.x, (int) tip.y);
        EXPECT_GT (c.getRed(), 200) << proportion;
        EXPECT_GT (c.getGreen(), 190) << proportion;
    }
}
