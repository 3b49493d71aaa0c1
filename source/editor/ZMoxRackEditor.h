#pragma once

#include "core/RackControl.h"
#include "editor/BusCompSection.h"
#include "editor/BusEqSection.h"
#include "editor/BusSatSection.h"
#include "editor/ConsoleSection.h"
#include "editor/HelpWindow.h"
#include "editor/InputSection.h"
#include "editor/Meters.h"
#include "editor/OutputSection.h"
#include "editor/PanelArtwork.h"
#include "editor/PluginChooser.h"
#include "editor/PluginScanner.h"
#include "editor/PluginWindows.h"
#include "editor/PreampSection.h"
#include "editor/RackFileActions.h"
#include "editor/SlotsSection.h"
#include "editor/SummingSection.h"
#include "editor/VintageControls.h"
#include "editor/VintageLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class ZMoxRackProcessor;

/**
    Catches every click while plug-ins are scanned, except on its Cancel button; the editor
    paints the message itself. A plug-in that hangs while it is described holds the scan for
    the whole time limit, so the user can always stop it.
*/
class ScanOverlayComponent : public juce::Component
{
public:
    ScanOverlayComponent()
    {
        setOpaque (false);
        setAlwaysOnTop (true);
        setInterceptsMouseClicks (true, true);
        setComponentID ("scanOverlay");

        cancelButton.setComponentID ("scanCancel");
        cancelButton.onClick = [this] {
            cancelButton.setEnabled (false);
            if (onCancel)
                onCancel();
        };
        addAndMakeVisible (cancelButton);
    }

    std::function<void()> onCancel;

    void resized() override
    {
        // The button sits in the painted message box, on the same scaled canvas as the panel.
        const auto sx = (float) getWidth() / (float) zmox::panel::designWidth;
        const auto sy = (float) getHeight() / (float) zmox::panel::designHeight;
        cancelButton.setBounds (juce::Rectangle<float> (560.0f, 372.0f, 80.0f, 22.0f)
                                    .transformedBy (juce::AffineTransform::scale (sx, sy))
                                    .toNearestInt());
    }

private:
    juce::TextButton cancelButton { "Cancel" };
};

/**
    The rack's front panel.

    Everything is laid out and painted on a fixed 1200 by 660 canvas that is scaled as a
    whole. The editor holds the header, the meters at the edges and the sections, and places
    them on the canvas; each section lays out its own controls and paints its own plate. A
    33 ms timer copies what the rack publishes (meters, serial, faults, slot names) into
    the controls; the editor never touches engine state in any other way. Of the processor it
    takes only the parameter tree its controls attach to; everything else it asks of the
    rack's control (core/RackControl.h), as do the classes it hands that control to.

    Controls carry component IDs (their parameter IDs where they have one) so that the
    panel can be inspected without reaching into its members.
*/
class ZMoxRackEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    static constexpr int designWidth = zmox::panel::designWidth;
    static constexpr int designHeight = zmox::panel::designHeight;

    explicit ZMoxRackEditor (ZMoxRackProcessor&);
    ~ZMoxRackEditor() override;

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;

    /** One refresh from the rack's published values; the timer calls it every 33 ms. */
    void timerCallback() override;

    //== Size =====================================================================
    /** Sizes the editor to the canvas times scale, held inside 90 % of the display's user area. */
    void setUiScale (float scale);
    float getUiScale() const noexcept   { return uiScale; }

    /**
        The size setUiScale gives for a requested scale on a user area, where ratioX and
        ratioY are desktop pixels per local unit.
    */
    static juce::Point<int> limitedSize (float scale, juce::Rectangle<int> userArea, float ratioX, float ratioY);

    /** The size menu, with the current choice ticked. */
    juce::PopupMenu createSizeMenu();
    void handleSizeMenuResult (int resultId);

    //== Panel state ==============================================================
    int getVisibleSlotCount() const noexcept        { return slotsSection.getVisibleSlotCount(); }

    /** The sections with a captioned plate, in the order they are painted. */
    std::vector<const PanelSection*> getSectionPanels() const;

    //== Header actions ============================================================
    void showHelpWindow();
    HelpWindow* getHelpWindow() noexcept            { return helpWindow.get(); }
    RackFileActions& getFileActions() noexcept      { return fileActions; }

    /** Shown by the scan job while it runs: blocks the panel and disables "Scan Plugins". */
    void showScanOverlay();
    void hideScanOverlay();
    bool isScanInProgress() const noexcept          { return scanInProgress; }
    PluginScanner& getPluginScanner() noexcept      { return pluginScanner; }

    //== Plug-in hosting hooks ======================================================
    // Scanning, the plug-in chooser and the plug-in windows live with the hosting code of
    // the editor; these are where they attach. An unset hook makes its button do nothing.

    /** "Scan Plugins": choose a folder and scan it (showing the overlay meanwhile). */
    std::function<void()> onScanPlugins;
    /** A slot's "+": offer the scanned plug-ins and load the chosen one into the slot. */
    std::function<void (int slotIndex)> onChoosePlugin;
    /** A slot's name button on an occupied slot: open the plug-in's own window. */
    std::function<void (int slotIndex)> onOpenPluginWindow;
    /** A slot's "X", before its plug-in is removed: close the plug-in's window if open. */
    std::function<void (int slotIndex)> onClosePluginWindow;

private:
    void wirePluginHooks();
    void setUpHeader();
    void setUpMeters();
    void setUpSlots();

    void place (juce::Component&, int x, int y, int w, int h);
    void showSizeMenu();
    void removeSlotPlugin (int slotIndex);

    void refreshSerial();
    void refreshMeters();
    void refreshFault();
    void fitToScreen();
    const juce::Displays::Display* displayUnderEditor() const;

    zmox::RackControl& rack;
    juce::AudioProcessorValueTreeState& parameters;

    VintageLookAndFeel lookAndFeel;

    // JUCE shows a component's tooltip only through a tooltip window; this one lives inside the
    // editor, so it works in every host and goes away with the panel.
    juce::TooltipWindow tooltipWindow { this, 700 };

    // Each section owns its controls and their attachments.
    InputSection inputSection { parameters };
    PreampSection preampSection { parameters };
    SlotsSection slotsSection { parameters };
    SummingSection summingSection { parameters };
    BusEqSection busEqSection { parameters };
    BusCompSection busCompSection { parameters };
    BusSatSection busSatSection { parameters };
    OutputSection outputSection { parameters };
    ConsoleSection consoleSection { parameters };

    juce::TextButton scanButton { "Scan Plugins" }, helpButton { "Help" }, resetButton { "Reset Engine" },
                     savePatchButton { "Save Patch" }, loadPatchButton { "Load Patch" }, dezaButton { "Deza" };
    juce::Label faultLabel, serialLabel;
    std::int64_t lastShownSerial = 0;
    juce::ComboBox quality;

    VintageVUMeter inputMeterL, inputMeterR, outputMeterL, outputMeterR;

    // After the controls it binds, so it lets go of them first.
    PanelControls headerControls { *this, parameters };

    std::unique_ptr<HelpWindow> helpWindow;
    RackFileActions fileActions;

    std::unique_ptr<ScanOverlayComponent> scanOverlay;
    bool scanInProgress = false;

    ResizeButton resizeButton;
    float uiScale = 1.0f;
    bool fitToScreenPending = false;
    bool scaleAppliedAtFirstShow = false;

    // Hosting: last, so that a running scan is cancelled and the plug-in windows are gone
    // before any control they report to.
    PluginWindows pluginWindows { rack, *this };
    PluginChooser pluginChooser { rack, [this] (int slot) { pluginWindows.closePluginWindow (slot); } };
    PluginScanner pluginScanner { rack };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZMoxRackEditor)
};
