/*
 * Runs the rack's front panel: it lays the controls out on a fixed canvas, scales that canvas to
 * the editor's real size and keeps the readings current from a timer. Clicks travel through
 * callbacks wired during construction to the rack control, the file actions or the plug-in
 * classes. Values come back by polling: a tick reads the rack and pushes the results into the
 * controls. A size choice goes through setUiScale, whose setBounds leads to resized, and a later
 * tick shrinks the panel if it runs past the screen edge.
 */
#include "editor/ZMoxRackEditor.h"
#include "core/ZMoxRackProcessor.h"
#include "dsp/UnitSerial.h"
#include "editor/FaultIndicator.h"
#include "editor/Palette.h"

#include <cmath>

using namespace juce;
namespace pal = zmox::palette;

namespace
{
    // About 30 ticks a second.
    constexpr int editorIntervalMs = 33;

    const char* const qualityTooltip = "Audio quality tier. Higher = better sound, more CPU.";

    /** The maker's line above the serial; the last item is the build. */
    const char* const creditLine = "zMox // Virtual Analogue Rack // build 1.0";

    // IDs start at 1 because a JUCE popup menu returns 0 when it is dismissed without a choice.
    enum SizeMenuId { smallSizeId = 1, mediumSizeId = 2, largeSizeId = 3 };
}

//==============================================================================
ZMoxRackEditor::ZMoxRackEditor (ZMoxRackProcessor& p)
    : AudioProcessorEditor (p),
      rack (p.getControl()),
      parameters (p.getParameterTree()),
      fileActions (rack, *this, [this] { refreshSerial(); })
{
    // Only on the panel: the process-wide default is shared by every rack in the host, so
    // each menu, dialog and window of this panel is given this look explicitly instead.
    setLookAndFeel (&lookAndFeel);

    // Gives the editor its first size. It is not on screen yet, so setUiScale can only estimate
    // the pixel ratio here; timerCallback applies the scale again at the first showing.
    setUiScale (1.0f);
    setResizable (false, false);

    resizeButton.setComponentID ("resizeButton");
    resizeButton.onClick = [this] { showSizeMenu(); };
    addAndMakeVisible (resizeButton);

    // Ticks are delivered by the message loop, so none runs while this constructor is holding the
    // message thread.
    startTimer (editorIntervalMs);

    // In the order the plates are painted (none overlaps another), and before the header, so
    // that the serial plate lies over the BUS SAT plate.
    for (auto* section : std::initializer_list<PanelSection*> { &inputSection, &preampSection, &slotsSection, &consoleSection, &outputSection,
                                                                &summingSection, &busEqSection, &busCompSection, &busSatSection })
        addAndMakeVisible (section);

    setUpHeader();
    setUpMeters();
    setUpSlots();
    wirePluginHooks();
    // A plug-in updated since the list was written is described again before the user looks for it.
    pluginScanner.refreshKnownPlugins();

    refreshSerial();
    // The earlier pass, from setUiScale, ran before the children were added. This one is needed to
    // lift the size grip, which was added first, above the sections that now cover its corner.
    resized();
}

ZMoxRackEditor::~ZMoxRackEditor()
{
    // No tick may reach a panel that is being taken apart. The help window goes before the look it
    // was given, and the editor lets go of that look while lookAndFeel still exists, since members
    // are destroyed after this body.
    stopTimer();
    helpWindow.reset();
    scanOverlay.reset();
    setLookAndFeel (nullptr);
}

void ZMoxRackEditor::wirePluginHooks()
{
    // The overlay follows the scanner's own start and finish, not the button click, so a folder
    // request that never starts a scan leaves the panel usable.
    pluginScanner.onScanStarted  = [this] { showScanOverlay(); };
    pluginScanner.onScanFinished = [this] { hideScanOverlay(); };

    onScanPlugins       = [this] { pluginScanner.requestScanFolder(); };
    onChoosePlugin      = [this] (int slot)
    {
        // Entries whose file is gone leave before the menu is built; changed files are
        // described again meanwhile, for the next time it opens.
        pluginScanner.refreshKnownPlugins();
        pluginChooser.showPluginChooser (slot, slotsSection.getLoadButton (slot));
    };
    onOpenPluginWindow  = [this] (int slot) { pluginWindows.openPluginWindow (slot); };
    onClosePluginWindow = [this] (int slot) { pluginWindows.closePluginWindow (slot); };
}

//==============================================================================
void ZMoxRackEditor::setUpHeader()
{
    const auto header = [this] (TextButton& button, Colour colour, const char* id, std::function<void()> action)
    {
        button.setColour (TextButton::buttonColourId, colour);
        button.setComponentID (id);
        button.onClick = std::move (action);
        addAndMakeVisible (button);
    };

    // The hook is tested at each click and not captured here, so it can be set, replaced or
    // cleared at any time after construction.
    header (scanButton, pal::darkGreen, "scanPlugins", [this] { if (onScanPlugins) onScanPlugins(); });
    header (helpButton, pal::darkSlate, "help", [this] { showHelpWindow(); });
    header (resetButton, pal::darkSlate, "resetEngine", [this] { rack.resetEngine(); });
    header (savePatchButton, pal::darkSlate, "savePatch", [this] { fileActions.chooseAndSavePatch(); });
    header (loadPatchButton, pal::darkSlate, "loadPatch", [this] { fileActions.showLoadPatchMenu (loadPatchButton); });
    header (dezaButton, pal::darkSlate, "deza", [this] { fileActions.showUnitMenu (dezaButton); });

    faultLabel.setComponentID ("faultLabel");
    faultLabel.setColour (Label::textColourId, Colour (0xFFFFDD00));
    faultLabel.setColour (Label::backgroundColourId, Colour (0xFFCC2200));
    faultLabel.setFont (pal::bold (11.0f));
    faultLabel.setJustificationType (Justification::centred);
    faultLabel.setInterceptsMouseClicks (true, false);
    // Added hidden, and after the buttons, so that it lies over the Deza button, whose place it
    // shares, whenever refreshFault shows it.
    addChildComponent (faultLabel);
    // Sends the label's clicks to mouseDown, where a click on the fault text resets the engine.
    faultLabel.addMouseListener (this, false);

    serialLabel.setComponentID ("serialLabel");
    serialLabel.setColour (Label::textColourId, pal::mutedText);
    serialLabel.setFont (pal::plain (9.0f));
    serialLabel.setJustificationType (Justification::bottomRight);
    addAndMakeVisible (serialLabel);

    headerControls.combo (quality, "quality");
    quality.setTooltip (qualityTooltip);
}

void ZMoxRackEditor::setUpMeters()
{
    inputMeterL.setLabel ("IL");
    inputMeterR.setLabel ("IR");
    outputMeterL.setLabel ("OL");
    outputMeterR.setLabel ("OR");
    inputMeterL.setComponentID ("meterIL");
    inputMeterR.setComponentID ("meterIR");
    outputMeterL.setComponentID ("meterOL");
    outputMeterR.setComponentID ("meterOR");

    for (auto* meter : { &inputMeterL, &inputMeterR, &outputMeterL, &outputMeterR })
        addAndMakeVisible (meter);
}

void ZMoxRackEditor::setUpSlots()
{
    slotsSection.onNameClicked = [this] (int n)
    {
        // The rack is asked at the moment of the click, so the name of an empty slot does nothing.
        if (rack.getSlotPlugin (n) != nullptr && onOpenPluginWindow)
            onOpenPluginWindow (n);
    };
    slotsSection.onLoadClicked = [this] (int n) { if (onChoosePlugin) onChoosePlugin (n); };
    slotsSection.onRemoveClicked = [this] (int n) { removeSlotPlugin (n); };
}

std::vector<const PanelSection*> ZMoxRackEditor::getSectionPanels() const
{
    std::vector<const PanelSection*> sections;
    // JUCE keeps children in back-to-front order, which is also the paint order, so the result
    // needs no sorting. Sections without a caption are left out.
    for (auto* child : getChildren())
        if (auto* section = dynamic_cast<const PanelSection*> (child); section != nullptr && section->getCaption().isNotEmpty())
            sections.push_back (section);
    return sections;
}

//==============================================================================
void ZMoxRackEditor::paint (Graphics& g)
{
    // Everything after this draws in canvas units. At 1800 by 990 both factors are 1.5, so canvas
    // point (100, 100) lands on (150, 150).
    g.addTransform (AffineTransform::scale ((float) getWidth() / (float) designWidth,
                                            (float) getHeight() / (float) designHeight));
    zmox::panel::paintBackdrop (g);
    zmox::panel::paintFinish (g);
}

void ZMoxRackEditor::paintOverChildren (Graphics& g)
{
    // JUCE calls this after the children are painted, so the message appears above the sections
    // and the click-catching overlay.
    if (! scanInProgress)
        return;

    g.addTransform (AffineTransform::scale ((float) getWidth() / (float) designWidth,
                                            (float) getHeight() / (float) designHeight));
    zmox::panel::paintScanMessage (g);
}

// Takes a rectangle in canvas units. The component keeps those units as its own bounds, so its
// inner layout is the same at every size, and the transform scales size and position together.
// With the editor at 1800 by 990, the scan button's 10, 7, 86, 22 shows up at 15, 10.5 and
// measures 129 by 33.
void ZMoxRackEditor::place (Component& c, int x, int y, int w, int h)
{
    c.setTransform ({});
    c.setBounds (x, y, w, h);
    c.setTransform (AffineTransform::scale ((float) getWidth() / (float) designWidth,
                                            (float) getHeight() / (float) designHeight));
}

void ZMoxRackEditor::resized()
{
    place (inputSection, 54, 48, 190, 156);
    place (preampSection, 54, 214, 190, 178);
    place (slotsSection, 254, 36, 686, 364);
    place (consoleSection, 950, 48, 196, 181);
    place (outputSection, 950, 239, 196, 153);
    place (summingSection, 8, 431, 164, 213);
    place (busEqSection, 188, 431, 314, 213);
    place (busCompSection, 518, 431, 394, 213);
    place (busSatSection, 928, 431, 256, 213);

    // Header.
    place (scanButton, 10, 7, 86, 22);
    place (savePatchButton, 100, 7, 78, 22);
    place (loadPatchButton, 182, 7, 78, 22);
    place (dezaButton, 264, 7, 60, 22);
    place (faultLabel, 264, 7, 418, 22);
    place (quality, 690, 7, 68, 22);
    place (resetButton, 1040, 7, 86, 22);
    place (helpButton, 1130, 7, 60, 22);

    // Meters at the edges.
    place (inputMeterL, 2, 52, 20, 344);
    place (inputMeterR, 23, 52, 20, 344);
    place (outputMeterL, 1157, 52, 20, 344);
    place (outputMeterR, 1178, 52, 20, 344);

    place (serialLabel, 910, 628, 250, 30);

    // The grip stays at its real size in the real corner.
    resizeButton.setBounds (getWidth() - 20, getHeight() - 20, 18, 18);
    // Keeps the grip clickable above the sections; false means it does not take the keyboard
    // focus.
    resizeButton.toFront (false);

    if (scanOverlay != nullptr)
        scanOverlay->setBounds (getLocalBounds());
}

void ZMoxRackEditor::removeSlotPlugin (int slotIndex)
{
    // The window has to go first: a plug-in's editor must not outlive the plug-in it belongs to,
    // which the next step removes.
    if (onClosePluginWindow)
        onClosePluginWindow (slotIndex);

    rack.removePluginFromSlot (slotIndex);
    // Shows the slot as empty at once instead of waiting for the next tick.
    slotsSection.showEmpty (slotIndex);
}

void ZMoxRackEditor::mouseDown (const MouseEvent& e)
{
    // The editor receives its own clicks here as well as the label's, so the source must be
    // checked. Hiding the label is only immediate feedback: if the rack still reports a fault,
    // refreshFault shows it again on the next tick.
    if (e.eventComponent == &faultLabel)
    {
        rack.resetEngine();
        faultLabel.setVisible (false);
    }
}

//==============================================================================
void ZMoxRackEditor::timerCallback()
{
    // Only a showing editor has real screen bounds, from which the host's scaling can be measured,
    // so the requested scale is applied once more here. That call also sets fitToScreenPending, so
    // the block below runs in the same tick and has to stay after this one.
    if (! scaleAppliedAtFirstShow && isShowing() && getWidth() > 0)
    {
        scaleAppliedAtFirstShow = true;
        setUiScale (uiScale);
    }

    if (fitToScreenPending && isShowing() && getWidth() > 0)
    {
        fitToScreenPending = false;
        fitToScreen();
    }

    // The serial can change without this panel's doing, so it is polled; the label is rewritten
    // only when the number differs.
    if (rack.getSerial() != lastShownSerial)
        refreshSerial();

    refreshMeters();
    slotsSection.refresh (rack);
    summingSection.refresh();
    refreshFault();
}

void ZMoxRackEditor::refreshSerial()
{
    lastShownSerial = rack.getSerial();
    serialLabel.setText (String (creditLine) + "\n" + String (zmox::serialDisplayText (lastShownSerial)),
                         dontSendNotification);
}

void ZMoxRackEditor::refreshMeters()
{
    const auto& m = rack.getMeters();

    const auto feed = [] (VintageVUMeter& meter, float peakDb, float rms)
    {
        meter.peakTarget = meterTargetDb (peakDb);
        // A target just under full scale, such as -0.05, restarts the clip hold; at -0.5 the hold
        // is left as it is.
        if (meter.peakTarget > -0.1f)
            meter.clipHold = VintageVUMeter::clipHoldTicks;
        // A NaN or infinite level becomes silence, and a negative one is raised to 0, so the meter
        // is never fed an unusable number.
        meter.rmsInput = std::isfinite (rms) ? jmax (0.0f, rms) : 0.0f;
    };

    feed (inputMeterL, m.inputPeakDb.left.get(), m.inputRms.left.get());
    feed (inputMeterR, m.inputPeakDb.right.get(), m.inputRms.right.get());
    feed (outputMeterL, m.outputPeakDb.left.get(), m.outputRms.left.get());
    feed (outputMeterR, m.outputPeakDb.right.get(), m.outputRms.right.get());

    preampSection.refresh (m);
    busCompSection.refresh (m);
}

void ZMoxRackEditor::refreshFault()
{
    const auto text = faultIndicatorText (rack.getFaultState());

    if (text.isEmpty())
    {
        faultLabel.setVisible (false);
        return;
    }

    // The text is replaced before the label is shown, so an old message never appears first.
    if (faultLabel.getText() != text)
        faultLabel.setText (text, dontSendNotification);
    faultLabel.setVisible (true);
}

//==============================================================================
const Displays::Display* ZMoxRackEditor::displayUnderEditor() const
{
    const auto& displays = Desktop::getInstance().getDisplays();
    if (displays.displays.isEmpty())
        return nullptr;

    const auto screen = getScreenBounds();
    for (const auto& d : displays.displays)
        if (d.totalArea.contains (screen.getCentre()))
            return &d;

    return displays.getPrimaryDisplay();
}

Point<int> ZMoxRackEditor::limitedSize (float scale, Rectangle<int> userArea, float ratioX, float ratioY)
{
    // Converts the user area to local units, takes 90 % of it and finds the largest scale that
    // fits each way. For scale 1.5 on 1920 by 1040 with ratios of 1, the width allows 1.44 and the
    // height about 1.418, so the result is 1702 by 936. The 0.25 floor wins over the display
    // limit, so the size never falls below 300 by 165.
    const auto sx = (float) userArea.getWidth() / ratioX * 0.9f / (float) designWidth;
    const auto sy = (float) userArea.getHeight() / ratioY * 0.9f / (float) designHeight;
    const auto s = jmax (0.25f, jmin (scale, sx, sy));
    return { roundToInt ((float) designWidth * s), roundToInt ((float) designHeight * s) };
}

void ZMoxRackEditor::setUiScale (float scale)
{
    // Stores the requested scale, not the limited one, so the size menu still ticks Large when the
    // display allows less than 150 %.
    uiScale = scale;
    fitToScreenPending = true;

    const auto* display = displayUnderEditor();
    if (display == nullptr)
    {
        setBounds (getX(), getY(), roundToInt ((float) designWidth * scale), roundToInt ((float) designHeight * scale));
        return;
    }

    // Desktop pixels per local unit: a host may scale the editor's window on top of ours.
    const auto screen = getScreenBounds();
    // If the host shows a 1200-wide editor across 1800 desktop pixels, the ratio is 1.5. Before
    // the editor has a size, as in the constructor, the display's own scale stands in and also
    // avoids a division by zero.
    const auto ratioX = getWidth() > 0 && screen.getWidth() > 0 ? (float) screen.getWidth() / (float) getWidth() : (float) display->scale;
    const auto ratioY = getHeight() > 0 && screen.getHeight() > 0 ? (float) screen.getHeight() / (float) getHeight() : (float) display->scale;

    const auto size = limitedSize (scale, display->userArea, ratioX, ratioY);
    setBounds (getX(), getY(), size.x, size.y);
}

// Shrinks the panel, keeping its top-left corner, when it reaches past the right or bottom of the
// user area. setUiScale checks only the size; this also counts the position. It never enlarges,
// and it leaves uiScale alone.
void ZMoxRackEditor::fitToScreen()
{
    const auto* display = displayUnderEditor();
    if (display == nullptr || getWidth() <= 0 || getHeight() <= 0)
        return;

    const auto screen = getScreenBounds();
    const auto ratioX = screen.getWidth() > 0 ? (float) screen.getWidth() / (float) getWidth() : 1.0f;
    const auto ratioY = screen.getHeight() > 0 ? (float) screen.getHeight() / (float) getHeight() : 1.0f;

    // Room from the editor's corner to the edge in local units, less a margin of 6. With the
    // corner at x = 900 on a 1920-wide area and a ratio of 1, 1014 units are free, so a 1200-wide
    // panel shrinks by 0.845 if its height fits.
    const auto freeWidth = (float) (display->userArea.getRight() - screen.getX()) / ratioX - 6.0f;
    const auto freeHeight = (float) (display->userArea.getBottom() - screen.getY()) / ratioY - 6.0f;
    if (freeWidth <= 0.0f || freeHeight <= 0.0f)
        return;

    const auto f = jmax (0.25f, jmin (1.0f, freeWidth / (float) getWidth(), freeHeight / (float) getHeight()));
    // Differences below a tenth of a percent are ignored, so rounding alone does not cause a
    // resize.
    if (f < 0.999f)
        setBounds (getX(), getY(), roundToInt ((float) getWidth() * f), roundToInt ((float) getHeight() * f));
}

PopupMenu ZMoxRackEditor::createSizeMenu()
{
    PopupMenu menu;
    menu.setLookAndFeel (&lookAndFeel);
    // The three ranges meet without overlapping, so a scale between the presets still ticks one
    // entry: 0.9 counts as Medium.
    menu.addItem (smallSizeId, "Small (75%)", true, uiScale < 0.88f);
    menu.addItem (mediumSizeId, "Medium (100%)", true, uiScale >= 0.88f && uiScale <= 1.12f);
    menu.addItem (largeSizeId, "Large (150%)", true, uiScale > 1.12f);
    return menu;
}

void ZMoxRackEditor::handleSizeMenuResult (int resultId)
{
    switch (resultId)
    {
        case smallSizeId:  setUiScale (0.75f); break;
        case mediumSizeId: setUiScale (1.0f); break;
        case largeSizeId:  setUiScale (1.5f); break;
        default: break;
    }
}

void ZMoxRackEditor::showSizeMenu()
{
    // The menu returns immediately and its callback comes later, when the host may already have
    // deleted the editor; the safe pointer is null by then.
    SafePointer<ZMoxRackEditor> safe (this);
    createSizeMenu().showMenuAsync (PopupMenu::Options().withTargetComponent (&resizeButton),
                                    [safe] (int result)
                                    {
                                        if (safe != nullptr)
                                            safe->handleSizeMenuResult (result);
                                    });
}

//==============================================================================
void ZMoxRackEditor::showHelpWindow()
{
    // A window that is still open is brought forward; one that exists but is hidden is replaced by
    // a new one.
    if (helpWindow != nullptr && helpWindow->isVisible())
    {
        helpWindow->toFront (true);
        return;
    }

    helpWindow.reset();
    helpWindow = std::make_unique<HelpWindow>();
    // A desktop window has no parent to inherit the panel's look from.
    helpWindow->setLookAndFeel (&lookAndFeel);

    SafePointer<ZMoxRackEditor> safe (this);
    auto* window = helpWindow.get();
    helpWindow->onClose = [safe, window]
    {
        // Deletion waits for a later message because the window is still running its own callback
        // here. By then the editor may be gone or may hold another help window, so both are
        // checked; the captured window pointer is only compared, never followed.
        MessageManager::callAsync ([safe, window]
        {
            if (safe != nullptr && safe->helpWindow.get() == window)
                safe->helpWindow.reset();
        });
    };

    helpWindow->setVisible (true);
}

void ZMoxRackEditor::showScanOverlay()
{
    // A repeated call reuses the overlay that is already up.
    if (scanOverlay == nullptr)
    {
        scanOverlay = std::make_unique<ScanOverlayComponent>();
        scanOverlay->onCancel = [this] { pluginScanner.cancelScan(); };
        addAndMakeVisible (*scanOverlay);
    }

    scanOverlay->setBounds (getLocalBounds());
    scanOverlay->toFront (false);
    scanInProgress = true;
    scanButton.setEnabled (false);
    // The editor itself paints the scan message, so it has to be redrawn once the flag has
    // changed.
    repaint();
}

void ZMoxRackEditor::hideScanOverlay()
{
    scanInProgress = false;
    scanButton.setEnabled (true);

    if (scanOverlay != nullptr)
    {
        removeChildComponent (scanOverlay.get());
        // Destroying the overlay, rather than hiding it, gives the next scan a fresh Cancel
        // button; the old one stays disabled after a click.
        scanOverlay.reset();
    }

    repaint();
}
