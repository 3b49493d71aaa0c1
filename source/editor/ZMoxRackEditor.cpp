#include "editor/ZMoxRackEditor.h"
#include "core/ZMoxRackProcessor.h"
#include "dsp/UnitSerial.h"
#include "editor/FaultIndicator.h"
#include "editor/Palette.h"

#include <cmath>

using namespace juce;
namespace pal = zmox::palette;
namespace ids = zmox::ParamIds;

namespace
{
    constexpr int editorIntervalMs = 33;

    const char* const qualityTooltip = "Audio quality tier. Higher = better sound, more CPU.";

    /** The maker's line above the serial; the last item is the build. */
    const char* const creditLine = "zMox // Virtual Analogue Rack // build 1.0";

    enum SizeMenuId { smallSizeId = 1, mediumSizeId = 2, largeSizeId = 3 };

    /** A published level as a meter target: finite and within the meters' -60..+6 dB travel. */
    float meterDb (float db) noexcept
    {
        return std::isfinite (db) ? jlimit (-60.0f, 6.0f, db) : -60.0f;
    }

    template <size_t... I>
    std::array<SlotControls, sizeof... (I)> slotsFor (AudioProcessorValueTreeState& parameters, std::index_sequence<I...>)
    {
        return { { SlotControls ((int) I, parameters)... } };
    }
}

std::array<SlotControls, 8> ZMoxRackEditor::makeSlots (AudioProcessorValueTreeState& parameters)
{
    return slotsFor (parameters, std::make_index_sequence<8>());
}

//==============================================================================
ZMoxRackEditor::ZMoxRackEditor (ZMoxRackProcessor& p)
    : AudioProcessorEditor (p),
      rack (p),
      parameters (p.getParameterTree()),
      slots (makeSlots (p.getParameterTree())),
      fileActions (p, *this, [this] { refreshSerial(); })
{
    // Only on the panel: the process-wide default is shared by every rack in the host, so
    // each menu, dialog and window of this panel is given this look explicitly instead.
    setLookAndFeel (&lookAndFeel);

    setUiScale (1.0f);
    setResizable (false, false);

    resizeButton.setComponentID ("resizeButton");
    resizeButton.onClick = [this] { showSizeMenu(); };
    addAndMakeVisible (resizeButton);

    startTimer (editorIntervalMs);

    setUpHeader();
    setUpInputAndPreamp();
    setUpSlots();
    setUpMixBus();
    setUpOutputAndConsole();
    wirePluginHooks();

    refreshSerial();
    resized();
}

ZMoxRackEditor::~ZMoxRackEditor()
{
    stopTimer();
    helpWindow.reset();
    scanOverlay.reset();
    setLookAndFeel (nullptr);
}

void ZMoxRackEditor::wirePluginHooks()
{
    pluginScanner.onScanStarted  = [this] { showScanOverlay(); };
    pluginScanner.onScanFinished = [this] { hideScanOverlay(); };

    onScanPlugins       = [this] { pluginScanner.requestScanFolder(); };
    onChoosePlugin      = [this] (int slot) { pluginChooser.showPluginChooser (slot, slots[(size_t) slot].load); };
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
    addChildComponent (faultLabel);
    faultLabel.addMouseListener (this, false);

    serialLabel.setComponentID ("serialLabel");
    serialLabel.setColour (Label::textColourId, pal::mutedText);
    serialLabel.setFont (pal::plain (9.0f));
    serialLabel.setJustificationType (Justification::bottomRight);
    addAndMakeVisible (serialLabel);
}

void ZMoxRackEditor::setUpKnob (VintageRotarySlider& knob, const String& parameterId, int textBoxWidth, int textBoxHeight)
{
    knob.setTextBoxStyle (Slider::TextBoxBelow, false, textBoxWidth, textBoxHeight);
    knob.setComponentID (parameterId);
    addAndMakeVisible (knob);
    sliderAttachments.push_back (std::make_unique<AudioProcessorValueTreeState::SliderAttachment> (parameters, parameterId, knob));
}

void ZMoxRackEditor::setUpCaption (Label& caption, const String& text, float fontHeight, const String& id)
{
    caption.setText (text, dontSendNotification);
    caption.setFont (pal::plain (fontHeight));
    caption.setColour (Label::textColourId, pal::mutedText);
    caption.setJustificationType (Justification::centred);
    caption.setInterceptsMouseClicks (false, false);
    caption.setComponentID ("caption." + id);
    addAndMakeVisible (caption);
}

void ZMoxRackEditor::setUpCombo (ComboBox& box, const String& parameterId)
{
    box.addItemList (zmox::findParameterSpec (parameterId)->choices, 1);
    box.setComponentID (parameterId);
    addAndMakeVisible (box);
    comboAttachments.push_back (std::make_unique<AudioProcessorValueTreeState::ComboBoxAttachment> (parameters, parameterId, box));
}

void ZMoxRackEditor::setUpBypass (BypassButton& button, const String& parameterId)
{
    button.setComponentID (parameterId);
    addAndMakeVisible (button);
    buttonAttachments.push_back (std::make_unique<AudioProcessorValueTreeState::ButtonAttachment> (parameters, parameterId, button));
}

void ZMoxRackEditor::setUpInputAndPreamp()
{
    inputMeterL.setLabel ("IL");
    inputMeterR.setLabel ("IR");
    inputMeterL.setComponentID ("meterIL");
    inputMeterR.setComponentID ("meterIR");
    addAndMakeVisible (inputMeterL);
    addAndMakeVisible (inputMeterR);

    setUpKnob (inputTrim, ids::inputTrim, 64, 16);
    setUpCaption (inputTrimCaption, "INPUT TRIM", 10.0f, ids::inputTrim);

    setUpCombo (preampMode, ids::preampMode);
    setUpKnob (preampDrive, ids::preampDrive, 64, 16);
    setUpCaption (preampDriveCaption, "DRIVE", 10.0f, ids::preampDrive);
    setUpBypass (preampBypass, ids::preampBypass);

    preampMeter.setComponentID ("preampMeter");
    addAndMakeVisible (preampMeter);
}

void ZMoxRackEditor::setUpSlots()
{
    for (auto& row : slots)
    {
        row.addTo (slotContainer);
        const int n = row.index;
        row.nameButton.onClick = [this, n]
        {
            if (rack.getSlotPlugin (n) != nullptr && onOpenPluginWindow)
                onOpenPluginWindow (n);
        };
        row.load.onClick = [this, n] { if (onChoosePlugin) onChoosePlugin (n); };
        row.remove.onClick = [this, n] { removeSlotPlugin (n); };
    }

    slotViewport.setComponentID ("slotViewport");
    slotViewport.setViewedComponent (&slotContainer, false);
    slotViewport.setScrollBarsShown (true, false);
    addAndMakeVisible (slotViewport);

    showAllSlotsButton.setComponentID ("showAllSlots");
    showAllSlotsButton.setColour (TextButton::buttonColourId, pal::darkSlate);
    showAllSlotsButton.onClick = [this] { toggleSlotCount(); };
    addAndMakeVisible (showAllSlotsButton);
}

void ZMoxRackEditor::setUpMixBus()
{
    const auto& summingNames = zmox::findParameterSpec (ids::summingMode)->choices;
    summingCombo.addItemList (summingNames, 1);
    summingCombo.setComponentID (ids::summingMode);
    addChildComponent (summingCombo);
    comboAttachments.push_back (std::make_unique<AudioProcessorValueTreeState::ComboBoxAttachment> (parameters, ids::summingMode, summingCombo));

    for (int k = 0; k < 3; ++k)
    {
        auto& button = summingButtons[(size_t) k];
        button.setButtonText (summingNames[k]);
        button.setComponentID ("summing" + String (k));
        button.onClick = [this, k] { summingCombo.setSelectedItemIndex (k, sendNotificationSync); };
        addAndMakeVisible (button);
    }
    refreshSumming();

    setUpBypass (busEqBypass, ids::busEqBypass);
    const char* const eqIds[] = { ids::busEqLowGain, ids::busEqLmGain, ids::busEqHmGain, ids::busEqHighGain };
    const char* const eqCaptions[] = { "LOW", "LO-MID", "HI-MID", "HIGH" };
    for (size_t k = 0; k < 4; ++k)
    {
        setUpKnob (busEqKnobs[k], eqIds[k], 48, 14);
        setUpCaption (busEqCaptions[k], eqCaptions[k], 8.0f, eqIds[k]);
    }

    setUpBypass (busCompBypass, ids::busCompBypass);
    setUpKnob (compThreshold, ids::busCompThresh, 48, 14);
    setUpKnob (compMakeup, ids::busCompMakeup, 48, 14);
    setUpCombo (compRatio, ids::busCompRatio);
    setUpCombo (compAttack, ids::busCompAttack);
    setUpCombo (compRelease, ids::busCompRelease);
    setUpCaption (thresholdCaption, "THRESH", 8.0f, ids::busCompThresh);
    setUpCaption (ratioCaption, "RATIO", 8.0f, ids::busCompRatio);
    setUpCaption (attackCaption, "ATT ms", 8.0f, ids::busCompAttack);
    setUpCaption (releaseCaption, "REL ms", 8.0f, ids::busCompRelease);
    setUpCaption (makeupCaption, "MAKEUP", 8.0f, ids::busCompMakeup);
    grMeter.setComponentID ("grMeter");
    addAndMakeVisible (grMeter);

    setUpBypass (busSatBypass, ids::busSatBypass);
    setUpCombo (satMode, ids::busSatMode);
    setUpKnob (satDrive, ids::busSatDrive, 48, 14);
    setUpKnob (satMix, ids::busSatMix, 48, 14);
    setUpCaption (satDriveCaption, "DRIVE", 8.0f, ids::busSatDrive);
    setUpCaption (satMixCaption, "MIX", 8.0f, ids::busSatMix);
}

void ZMoxRackEditor::setUpOutputAndConsole()
{
    outputMeterL.setLabel ("OL");
    outputMeterR.setLabel ("OR");
    outputMeterL.setComponentID ("meterOL");
    outputMeterR.setComponentID ("meterOR");
    addAndMakeVisible (outputMeterL);
    addAndMakeVisible (outputMeterR);

    setUpKnob (outputTrim, ids::outputTrim, 64, 16);
    setUpKnob (globalMix, ids::globalMix, 64, 16);
    setUpCaption (outputTrimCaption, "OUTPUT", 10.0f, ids::outputTrim);
    setUpCaption (globalMixCaption, "MIX", 10.0f, ids::globalMix);

    setUpCombo (quality, ids::quality);
    quality.setTooltip (qualityTooltip);

    setUpCombo (consoleMode, ids::consoleMode);
    setUpKnob (consoleColour, ids::consoleDrive, 64, 16);
    setUpCaption (consoleColourCaption, "COLOUR", 10.0f, ids::consoleDrive);
    setUpBypass (consoleBypass, ids::consoleBypass);
}

//==============================================================================
void ZMoxRackEditor::paint (Graphics& g)
{
    g.addTransform (AffineTransform::scale ((float) getWidth() / (float) designWidth,
                                            (float) getHeight() / (float) designHeight));
    zmox::panel::paintPanel (g, sectionPanels);
}

void ZMoxRackEditor::paintOverChildren (Graphics& g)
{
    if (! scanInProgress)
        return;

    g.addTransform (AffineTransform::scale ((float) getWidth() / (float) designWidth,
                                            (float) getHeight() / (float) designHeight));
    zmox::panel::paintScanMessage (g);
}

void ZMoxRackEditor::place (Component& c, int x, int y, int w, int h)
{
    c.setTransform ({});
    c.setBounds (x, y, w, h);
    c.setTransform (AffineTransform::scale ((float) getWidth() / (float) designWidth,
                                            (float) getHeight() / (float) designHeight));
}

void ZMoxRackEditor::resized()
{
    sectionPanels.clear();
    sectionPanels.push_back ({ { 54, 48, 190, 156 }, "INPUT" });
    sectionPanels.push_back ({ { 54, 214, 190, 178 }, "PREAMP" });
    sectionPanels.push_back ({ { 950, 48, 196, 181 }, "CONSOLE" });
    sectionPanels.push_back ({ { 950, 239, 196, 153 }, "OUTPUT" });
    sectionPanels.push_back ({ { 8, 431, 164, 213 }, "SUMMING" });
    sectionPanels.push_back ({ { 188, 431, 314, 213 }, "BUS EQ" });
    sectionPanels.push_back ({ { 518, 431, 394, 213 }, "BUS COMP" });
    sectionPanels.push_back ({ { 928, 431, 256, 213 }, "BUS SAT" });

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

    // Input and preamp.
    place (inputTrim, 119, 89, 60, 74);
    place (inputTrimCaption, 119, 163, 60, 12);
    place (preampMode, 66, 250, 90, 24);
    place (preampBypass, 162, 250, 70, 24);
    place (preampDrive, 107, 282, 60, 74);
    place (preampDriveCaption, 107, 356, 60, 12);
    place (preampMeter, 181, 290, 18, 66);

    // Slots.
    place (slotViewport, 258, 52, 678, 318);
    place (showAllSlotsButton, 517, 372, 160, 22);
    place (summingCombo, 30, 499, 120, 24);
    layOutSlots();

    // Console and output.
    place (consoleMode, 963, 85, 90, 24);
    place (consoleBypass, 1059, 85, 74, 24);
    place (consoleColour, 1018, 117, 60, 74);
    place (consoleColourCaption, 1018, 191, 60, 12);
    place (outputTrim, 981, 278, 60, 74);
    place (outputTrimCaption, 981, 352, 60, 12);
    place (globalMix, 1055, 278, 60, 74);
    place (globalMixCaption, 1055, 352, 60, 12);

    // Mix bus.
    for (int k = 0; k < 3; ++k)
        place (summingButtons[(size_t) k], 30, 499 + 30 * k, 120, 24);

    place (busEqBypass, 317, 488, 56, 20);
    for (int k = 0; k < 4; ++k)
    {
        place (busEqKnobs[(size_t) k], 221 + 64 * k, 514, 56, 68);
        place (busEqCaptions[(size_t) k], 221 + 64 * k, 582, 56, 12);
    }

    place (busCompBypass, 683, 470, 64, 20);
    place (compThreshold, 573, 494, 56, 68);
    place (thresholdCaption, 573, 562, 56, 12);
    place (ratioCaption, 635, 494, 52, 12);
    place (compRatio, 635, 508, 52, 24);
    place (attackCaption, 691, 494, 48, 12);
    place (compAttack, 691, 508, 48, 24);
    place (releaseCaption, 743, 494, 52, 12);
    place (compRelease, 743, 508, 52, 24);
    place (compMakeup, 801, 494, 56, 68);
    place (makeupCaption, 801, 562, 56, 12);
    place (grMeter, 553, 580, 324, 24);

    place (busSatBypass, 1028, 474, 56, 20);
    place (satMode, 1014, 498, 84, 24);
    place (satDrive, 995, 528, 56, 68);
    place (satDriveCaption, 995, 596, 56, 12);
    place (satMix, 1061, 528, 56, 68);
    place (satMixCaption, 1061, 596, 56, 12);

    place (serialLabel, 910, 628, 250, 30);

    // The grip stays at its real size in the real corner.
    resizeButton.setBounds (getWidth() - 20, getHeight() - 20, 18, 18);
    resizeButton.toFront (false);

    if (scanOverlay != nullptr)
        scanOverlay->setBounds (getLocalBounds());
}

void ZMoxRackEditor::layOutSlots()
{
    const int containerWidth = jmax (500, slotViewport.getWidth() - 14);
    const int rowHeight = jmax (70, 318 / visibleSlotCount);

    slotContainer.rowsPainted = visibleSlotCount;
    slotContainer.setBounds (0, 0, containerWidth, visibleSlotCount * rowHeight);

    for (auto& row : slots)
    {
        const bool shown = row.index < visibleSlotCount;
        row.setVisible (shown);
        if (shown)
            row.layout (rowHeight, containerWidth);
    }
}

void ZMoxRackEditor::toggleSlotCount()
{
    visibleSlotCount = visibleSlotCount == 4 ? 8 : 4;
    showAllSlotsButton.setButtonText (visibleSlotCount == 4 ? "Show All 8 Slots" : "Show Less");
    resized();
    repaint();
}

void ZMoxRackEditor::removeSlotPlugin (int slotIndex)
{
    if (onClosePluginWindow)
        onClosePluginWindow (slotIndex);

    rack.removePluginFromSlot (slotIndex);
    slots[(size_t) slotIndex].showEmpty();
}

void ZMoxRackEditor::mouseDown (const MouseEvent& e)
{
    if (e.eventComponent == &faultLabel)
    {
        rack.resetEngine();
        faultLabel.setVisible (false);
    }
}

//==============================================================================
void ZMoxRackEditor::timerCallback()
{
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

    if (rack.getSerial() != lastShownSerial)
        refreshSerial();

    refreshMeters();
    refreshSlots();
    refreshSumming();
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
        meter.peakTarget = meterDb (peakDb);
        if (meter.peakTarget > -0.1f)
            meter.clipHold = VintageVUMeter::clipHoldTicks;
        meter.rmsInput = std::isfinite (rms) ? jmax (0.0f, rms) : 0.0f;
    };

    feed (inputMeterL, m.inputPeakDb.left.get(), m.inputRms.left.get());
    feed (inputMeterR, m.inputPeakDb.right.get(), m.inputRms.right.get());
    feed (outputMeterL, m.outputPeakDb.left.get(), m.outputRms.left.get());
    feed (outputMeterR, m.outputPeakDb.right.get(), m.outputRms.right.get());

    preampMeter.targetLeft = meterDb (m.preampPeakDb.left.get());
    preampMeter.targetRight = meterDb (m.preampPeakDb.right.get());

    const auto gr = m.compGainReduction.get();
    grMeter.target = std::isfinite (gr) ? jlimit (0.0f, 30.0f, gr) : 0.0f;
}

void ZMoxRackEditor::refreshSlots()
{
    const auto& m = rack.getMeters();

    for (auto& row : slots)
    {
        const auto n = row.index;
        const auto& peaks = m.slotPeakDb[(size_t) n];
        row.refresh (rack.getSlotPlugin (n) != nullptr, rack.getSlotName (n), rack.isSlotFaulted (n),
                     meterDb (peaks.left.get()), meterDb (peaks.right.get()));
    }
}

void ZMoxRackEditor::refreshSumming()
{
    const int selected = summingCombo.getSelectedItemIndex();

    for (int k = 0; k < 3; ++k)
    {
        auto& button = summingButtons[(size_t) k];
        button.setColour (TextButton::buttonColourId, k == selected ? pal::brass : pal::raised);
        button.setColour (TextButton::textColourOffId, k == selected ? pal::brightText : pal::mutedText);
    }
}

void ZMoxRackEditor::refreshFault()
{
    const auto text = faultIndicatorText (rack.getFaultState());

    if (text.isEmpty())
    {
        faultLabel.setVisible (false);
        return;
    }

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
    const auto sx = (float) userArea.getWidth() / ratioX * 0.9f / (float) designWidth;
    const auto sy = (float) userArea.getHeight() / ratioY * 0.9f / (float) designHeight;
    const auto s = jmax (0.25f, jmin (scale, sx, sy));
    return { roundToInt ((float) designWidth * s), roundToInt ((float) designHeight * s) };
}

void ZMoxRackEditor::setUiScale (float scale)
{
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
    const auto ratioX = getWidth() > 0 && screen.getWidth() > 0 ? (float) screen.getWidth() / (float) getWidth() : (float) display->scale;
    const auto ratioY = getHeight() > 0 && screen.getHeight() > 0 ? (float) screen.getHeight() / (float) getHeight() : (float) display->scale;

    const auto size = limitedSize (scale, display->userArea, ratioX, ratioY);
    setBounds (getX(), getY(), size.x, size.y);
}

void ZMoxRackEditor::fitToScreen()
{
    const auto* display = displayUnderEditor();
    if (display == nullptr || getWidth() <= 0 || getHeight() <= 0)
        return;

    const auto screen = getScreenBounds();
    const auto ratioX = screen.getWidth() > 0 ? (float) screen.getWidth() / (float) getWidth() : 1.0f;
    const auto ratioY = screen.getHeight() > 0 ? (float) screen.getHeight() / (float) getHeight() : 1.0f;

    const auto freeWidth = (float) (display->userArea.getRight() - screen.getX()) / ratioX - 6.0f;
    const auto freeHeight = (float) (display->userArea.getBottom() - screen.getY()) / ratioY - 6.0f;
    if (freeWidth <= 0.0f || freeHeight <= 0.0f)
        return;

    const auto f = jmax (0.25f, jmin (1.0f, freeWidth / (float) getWidth(), freeHeight / (float) getHeight()));
    if (f < 0.999f)
        setBounds (getX(), getY(), roundToInt ((float) getWidth() * f), roundToInt ((float) getHeight() * f));
}

PopupMenu ZMoxRackEditor::createSizeMenu()
{
    PopupMenu menu;
    menu.setLookAndFeel (&lookAndFeel);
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
    repaint();
}

void ZMoxRackEditor::hideScanOverlay()
{
    scanInProgress = false;
    scanButton.setEnabled (true);

    if (scanOverlay != nullptr)
    {
        removeChildComponent (scanOverlay.get());
        scanOverlay.reset();
    }

    repaint();
}
