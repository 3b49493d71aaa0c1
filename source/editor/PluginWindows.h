#pragma once

#include "core/RackControl.h"
#include "editor/ClosableWindow.h"

#include <array>
#include <deque>
#include <memory>

/**
    The hosted plug-ins' own editors, each in a window of its own, owned by the rack editor.

    At most three are open; opening or raising a fourth closes the one used least recently.
    A slot's window is always closed before the slot's instance is replaced or removed: the
    owner closes it before its own remove and load calls, and the rack's slot-change
    notice closes it on every other path (host restore, patch card). Each window keeps a
    reference to its instance, so its editor, destroyed a message-loop turn later, never
    outlives it.

    On Linux the windows are kept above the rack's top-level window (WM_TRANSIENT_FOR), are
    cloaked at the compositor until they have painted, and pass the space bar on to the
    host's top-level window while one of them has the keyboard focus.
*/
class PluginWindows : private zmox::RackControl::SlotChangeListener
{
public:
    static constexpr int maxOpenWindows = 3;
    static constexpr int revealDelayMs = 100;

    PluginWindows (zmox::RackControl& rack, juce::Component& rackEditor);
    ~PluginWindows() override;

    /** Opens the slot's plug-in editor, or brings its window to the front. */
    void openPluginWindow (int slot);

    /** Closes the slot's window at once, if it has one: hidden and out of the order now, its
        editor destroyed on the next message-loop turn together with the window's reference
        to the instance (see closePluginWindow in the .cpp for why not at once). */
    void closePluginWindow (int slot);
    void closeAllWindows();

    /** The slot's window until it is closed, else nullptr. */
    ClosableWindow* getWindow (int slot) const noexcept;
    bool isWindowOpen (int slot) const noexcept;

    /** Slots of open windows, least recently opened or raised first. */
    const std::deque<int>& getWindowOrder() const noexcept   { return windowOrder; }

    /** The plug-in window scale: the rack's on-screen scale, never above 95 % of the display's
        usable area for the editor's size, never below 1. An empty area means no display. */
    static float windowScale (float rackScale, juce::Rectangle<int> usableDisplayArea, int editorWidth, int editorHeight);

private:
    struct Entry
    {
        // Declared first so that it goes last: the editor in the window needs its instance.
        std::shared_ptr<juce::AudioPluginInstance> instance;
        std::unique_ptr<ClosableWindow> window;

        void reset()
        {
            window.reset();
            instance.reset();
        }
    };

    void slotAboutToChange (int slotIndex) override;
    void windowClosedByUser (int slot, ClosableWindow* window);
    void moveToEnd (int slot);
    void forget (int slot);
    float rackScale() const;
    juce::Rectangle<int> displayAreaForRack() const;

    zmox::RackControl& rack;
    juce::Component& editor;

    std::array<Entry, zmox::numSlots> windows;   // pluginWindows
    std::deque<int> windowOrder;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginWindows)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindows)
};
