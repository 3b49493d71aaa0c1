/*
 * Shows one long help text in a read-only editor and uses tabs as jumps into it. The constructor
 * searches the text once for each tab's heading and keeps the character offset; a click then moves
 * the caret there and highlights the line. Tabs, buttons and offsets share one index, so their
 * order must agree, and the offsets hold only while the text stays unchanged.
 */
#include "editor/HelpWindow.h"
#include "editor/Palette.h"

#include "BinaryData.h"

using namespace juce;
namespace pal = zmox::palette;

const std::array<HelpContainer::Tab, 13>& HelpContainer::tabs()
{
    // The line breaks around each key make it match a whole line, so the same words inside a
    // sentence are not taken for the heading.
    static const std::array<Tab, 13> all { {
        { "Overview",    "\nWHAT zMox Deza IS\n" },
        { "Start Here",  "\nGETTING STARTED\n" },
        { "Interface",   "\nINTERFACE LAYOUT\n" },
        { "Signal Flow", "\nSIGNAL FLOW\n" },
        { "Preamp",      "\nINPUT AND PREAMP\n" },
        { "Slots",       "\nPLUGIN SLOTS\n" },
        { "Mix Bus",     "\nMIX BUS SECTION\n" },
        { "Output",      "\nOUTPUT SECTION\n" },
        { "Units",       "\nUNITS AND PATCH CARDS\n" },
        { "Header",      "\nHEADER CONTROLS\n" },
        { "Automation",  "\nAUTOMATION\n" },
        { "Tips",        "\nTIPS\n" },
        { "Character",   "\nRACK CHARACTER\n" },
    } };
    return all;
}

String HelpContainer::bundledText()
{
    // Line breaks are normalised so that the tab keys match whatever the file was saved with.
    return String::fromUTF8 (ZMoxResources::manual_md, ZMoxResources::manual_mdSize)
               .replace ("\r\n", "\n");
}

HelpContainer::HelpContainer (const String& helpText)
{
    text.setReadOnly (true);
    text.setMultiLine (true, true);
    text.setScrollbarsShown (true);
    text.setCaretVisible (false);
    text.setFont (Font (Font::getDefaultMonospacedFontName(), 13.0f, Font::plain));
    text.setColour (TextEditor::backgroundColourId, pal::panel);
    text.setColour (TextEditor::textColourId, pal::lightText);
    text.setText (helpText, false);
    addAndMakeVisible (text);

    for (size_t i = 0; i < tabs().size(); ++i)
    {
        // A heading that is not found gives -1, which becomes 0, so its tab leads to the start of
        // the text.
        positions.push_back (jmax (0, helpText.indexOf (tabs()[i].key)));

        auto button = std::make_unique<TextButton> (tabs()[i].label);
        button->setColour (TextButton::buttonColourId, pal::raised);
        button->setColour (TextButton::textColourOffId, pal::gold);
        button->onClick = [this, i] { showTab ((int) i); };
        addAndMakeVisible (*button);
        buttons.push_back (std::move (button));
    }

    // Comes last because it triggers resized(), which lays out the buttons that exist by then.
    setSize (640, 740);
}

void HelpContainer::showTab (int tabIndex)
{
    const int p = positions[(size_t) tabIndex];
    const auto& all = text.getText();

    // Jumping past the heading first makes the editor scroll it up to the top edge.
    text.setCaretPosition (jmin (p + 3000, all.length()));
    text.setCaretPosition (p);

    // p is the line break before the heading, so the search starts one past it. With "\nTIPS\n" at
    // 500, the closing break is at 505 and the highlight covers 500 to 504.
    const int lineEnd = all.indexOf (p + 1, "\n");
    text.setHighlightedRegion ({ p, lineEnd >= 0 ? lineEnd : p + 30 });
    text.grabKeyboardFocus();
}

void HelpContainer::paint (Graphics& g)
{
    g.fillAll (pal::panel.darker (0.15f));
}

void HelpContainer::resized()
{
    const int w = getWidth(), h = getHeight();
    const int band = jmin (h, tabRows * tabRowHeight + 4);
    text.setBounds (0, band, w, h - band);

    const int count = (int) buttons.size();
    // Rounds up so that all buttons fit: 13 tabs in 3 rows give (13 + 2) / 3 = 5, hence rows of 5,
    // 5 and 3.
    const int perRow = (count + tabRows - 1) / tabRows;
    int next = 0, rowY = 0, bandLeft = band;

    for (int row = 0; row < tabRows && next < count; ++row)
    {
        const int n = jmin (count - next, perRow);
        // In a component too short for the whole band the lower rows shrink: a height of 30 leaves
        // rows of 22, 8 and 0.
        const int rowHeight = jmin (bandLeft, tabRowHeight);
        int x = 0;

        for (int i = 0; i < n; ++i)
        {
            const int slotWidth = jmin (w - x, w / jmax (n, 1));
            buttons[(size_t) next++]->setBounds (x + 1, rowY + 1, slotWidth - 2, rowHeight - 2);
            x += slotWidth;
        }

        rowY += tabRowHeight;
        bandLeft = jmax (0, bandLeft - tabRowHeight);
    }
}

//==============================================================================
HelpWindow::HelpWindow()
    : ClosableWindow ("zMox Deza - Help", pal::panel)
{
    help = new HelpContainer (HelpContainer::bundledText());
    // The window takes ownership here; help remains a plain pointer for getHelp() and must not be
    // deleted separately.
    setContentOwned (help, true);
    centreWithSize (660, 760);
}
