#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/**
    A desktop window with only a close button that never deletes itself.

    Pressing the close button hides the window at once and then calls onClose; the owner
    deletes the window from there, asynchronously, because the window (and the plug-in
    editor it may hold) is still on the call stack at that point.
*/
class ClosableWindow : public juce::DocumentWindow
{
public:
    static constexpr juce::uint32 panelBackground = 0xFF222830;

    explicit ClosableWindow (const juce::String& title,
                             juce::Colour background = juce::Colour (panelBackground),
                             bool addToDesktop = true);

    void closeButtonPressed() override;

    std::function<void()> onClose;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ClosableWindow)
};

/**
    Native window services for windows that float beside a host's window. On Linux they are
    X11 requests on JUCE's own display connection; elsewhere they do nothing (false, null).
    Message thread only. A handle is what Component::getWindowHandle returns.
*/
namespace zmox::nativewindow
{
    /** The application's top-level window holding a native window: the outermost ancestor
        that the window manager manages (or, without one, the outermost below the root). */
    void* topLevelOf (void* window);

    /** Keeps window above owner in the window manager's stacking (WM_TRANSIENT_FOR). */
    void setOwner (void* window, void* owner);
    void* getOwner (void* window);

    /** A cloaked window is drawn fully transparent by a compositor, so it can be mapped and
        painted before anyone sees it. */
    void setCloaked (void* window, bool cloaked);
    bool isCloaked (void* window);

    bool isLiveWindow (void* window);

    /** Sends a press and a release of the space key to a window; false if it is gone. */
    bool postSpaceKey (void* target);
}
