#include "editor/PluginWindows.h"

namespace
{
    /**
        Plug-in editors closed but not yet destroyed. Each is destroyed by a posted message;
        whatever is still here when JUCE shuts down goes before the message manager and the
        timer thread do, which a plug-in editor still needs while it is destroyed.
    */
    class EditorGraveyard : public juce::DeletedAtShutdown
    {
    public:
        ~EditorGraveyard() override
        {
            // Destroyed one by one, oldest first, as the posted messages would have.
            while (! doomed.empty())
                doomed.erase (doomed.begin());
            clearSingletonInstance();
        }

        void bury (std::shared_ptr<void> entry)
        {
            doomed.push_back (entry);
            juce::MessageManager::callAsync ([weak = std::weak_ptr<void> (entry)]
            {
                if (auto* graveyard = getInstanceWithoutCreating())
                    graveyard->release (weak.lock().get());
            });
        }

        JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (EditorGraveyard)

    private:
        void release (void* entry)
        {
            const auto it = std::find_if (doomed.begin(), doomed.end(), [entry] (auto& d) { return d.get() == entry; });
            if (entry != nullptr && it != doomed.end())
                doomed.erase (it);
        }

        std::vector<std::shared_ptr<void>> doomed;
    };

    JUCE_IMPLEMENT_SINGLETON (EditorGraveyard)

    /** Passes the space bar from a plug-in window to the host's top-level window, so the
        host's transport keeps answering it while a plug-in window has the focus. */
    class SpaceForwarder : public juce::KeyListener
    {
    public:
        explicit SpaceForwarder (juce::Component& rackEditor) : editor (rackEditor) {}

        bool keyPressed (const juce::KeyPress& key, juce::Component*) override
        {
            if (key.getKeyCode() != juce::KeyPress::spaceKey || key.getModifiers().isAnyModifierKeyDown())
                return false;

            auto* hostTop = zmox::nativewindow::topLevelOf (editor.getWindowHandle());
            if (hostTop == nullptr || isOwnWindow (hostTop))
                return false;

            return zmox::nativewindow::postSpaceKey (hostTop);
        }

        /** A window of this process's own JUCE (a standalone build) routes keys back to the
            focused plug-in window, so sending space there would only bounce it back here. */
        static bool isOwnWindow (void* handle)
        {
            for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
                if (juce::ComponentPeer::getPeer (i)->getNativeHandle() == handle)
                    return true;
            return false;
        }

    private:
        juce::Component& editor;
    };

    /** The forwarder lives with the window it listens to. */
    class PluginWindow : public ClosableWindow
    {
    public:
        PluginWindow (const juce::String& title, juce::Component& rackEditor)
            : ClosableWindow (title), forwarder (rackEditor)
        {
            addKeyListener (&forwarder);
        }

        ~PluginWindow() override
        {
            removeKeyListener (&forwarder);
        }

    private:
        SpaceForwarder forwarder;
    };
}

PluginWindows::PluginWindows (zmox::RackControl& control, juce::Component& rackEditor)
    : rack (control), editor (rackEditor)
{
    rack.addSlotChangeListener (this);
}

PluginWindows::~PluginWindows()
{
    rack.removeSlotChangeListener (this);
    closeAllWindows();
}

float PluginWindows::windowScale (float rackScale, juce::Rectangle<int> usableDisplayArea, int editorWidth, int editorHeight)
{
    float scale = rackScale > 0.0f ? std::max (rackScale, 1.0f) : 1.0f;

    if (! usableDisplayArea.isEmpty() && editorWidth > 0 && editorHeight > 0)
        scale = std::min ({ scale,
                            0.95f * (float) usableDisplayArea.getWidth() / (float) editorWidth,
                            0.95f * (float) usableDisplayArea.getHeight() / (float) editorHeight });

    return std::max (scale, 1.0f);
}

float PluginWindows::rackScale() const
{
    const auto onScreen = editor.localAreaToGlobal (editor.getLocalBounds());

    if (editor.getWidth() <= 0 || onScreen.getWidth() <= 0)
        return 1.0f;

    return (float) onScreen.getWidth() / (float) editor.getWidth();
}

juce::Rectangle<int> PluginWindows::displayAreaForRack() const
{
    const auto bounds = editor.getScreenBounds();

    if (auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (bounds))
        if (display->totalArea.intersects (bounds))
            return display->userArea;

    return {};
}

void PluginWindows::openPluginWindow (int slot)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (slot < 0 || slot >= zmox::numSlots)
        return;

    auto instance = rack.getSlotPlugin (slot);
    if (instance == nullptr)
        return;

    auto& entry = windows[(size_t) slot];

    if (entry.window != nullptr && entry.window->isVisible() && entry.instance == instance)
    {
        entry.window->toFront (true);
        moveToEnd (slot);
        return;
    }

    // A hidden window still holds the instance's editor, and an instance has one editor.
    closePluginWindow (slot);

    juce::AudioProcessorEditor* pluginEditor = nullptr;
    try
    {
        if (instance->hasEditor())
            pluginEditor = instance->createEditorIfNeeded();
    }
    catch (...)
    {
        pluginEditor = nullptr;
    }

    // A plug-in without a window of its own (an LV2 plug-in whose only UI is Gtk or Qt, most
    // of mda's, a VST3 plug-in without an editor), or whose editor failed, still shows its
    // parameters.
    if (pluginEditor == nullptr)
        pluginEditor = new juce::GenericAudioProcessorEditor (*instance);

    const auto scale = windowScale (rackScale(), displayAreaForRack(), pluginEditor->getWidth(), pluginEditor->getHeight());

    entry.instance = instance;
    entry.window = std::make_unique<PluginWindow> (rack.getSlotName (slot), editor);
    auto* window = entry.window.get();

    window->setContentOwned (pluginEditor, true);
    window->centreWithSize (window->getWidth(), window->getHeight());
    window->onClose = [weak = juce::WeakReference<PluginWindows> (this), slot, window]
    {
        if (weak != nullptr)
            weak->windowClosedByUser (slot, window);
    };

    // Cloaked and owned before it is mapped: the compositor shows nothing until the editor
    // has painted, and the window manager stacks it above the rack from the first frame.
    auto* handle = window->getWindowHandle();
    zmox::nativewindow::setCloaked (handle, true);
    zmox::nativewindow::setOwner (handle, zmox::nativewindow::topLevelOf (editor.getWindowHandle()));
    window->setVisible (true);

    juce::Timer::callAfterDelay (revealDelayMs, [safe = juce::Component::SafePointer<juce::Component> (window)]
    {
        if (safe != nullptr)
            zmox::nativewindow::setCloaked (safe->getWindowHandle(), false);
    });

    if (scale > 1.0f)
    {
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<ClosableWindow> (window), scale]
        {
            if (safe == nullptr)
                return;

            if (auto* content = dynamic_cast<juce::AudioProcessorEditor*> (safe->getContentComponent()))
                content->setScaleFactor (scale);

            safe->centreWithSize (safe->getWidth(), safe->getHeight());
        });
    }

    moveToEnd (slot);
}

void PluginWindows::moveToEnd (int slot)
{
    windowOrder.erase (std::remove (windowOrder.begin(), windowOrder.end(), slot), windowOrder.end());
    windowOrder.push_back (slot);

    windowOrder.erase (std::remove_if (windowOrder.begin(), windowOrder.end(), [this] (int s)
                       {
                           const auto* w = windows[(size_t) s].window.get();
                           return w == nullptr || ! w->isVisible();
                       }),
                       windowOrder.end());

    while ((int) windowOrder.size() > maxOpenWindows)
        closePluginWindow (windowOrder.front());
}

void PluginWindows::forget (int slot)
{
    windowOrder.erase (std::remove (windowOrder.begin(), windowOrder.end(), slot), windowOrder.end());
}

void PluginWindows::windowClosedByUser (int slot, ClosableWindow* window)
{
    if (windows[(size_t) slot].window.get() == window)
        closePluginWindow (slot);
}

void PluginWindows::closePluginWindow (int slot)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (slot < 0 || slot >= zmox::numSlots)
        return;

    forget (slot);

    auto entry = std::make_shared<Entry> (std::move (windows[(size_t) slot]));
    windows[(size_t) slot] = {};

    if (entry->window == nullptr)
        return;

    // Hidden now; destroyed on the next message-loop turn, still holding its instance. JUCE
    // 7.0.5's Linux event loop calls the file-descriptor callbacks it collected for a turn
    // even when one of them was unregistered earlier in that turn, and a hosted VST3 editor
    // registers its plug-in's descriptors through a run loop it owns: destroying the editor
    // inside a message or click callback could leave a callback to a deleted run loop.
    entry->window->setVisible (false);

    EditorGraveyard::getInstance()->bury (std::move (entry));
}

void PluginWindows::closeAllWindows()
{
    for (int slot = 0; slot < zmox::numSlots; ++slot)
        closePluginWindow (slot);
}

ClosableWindow* PluginWindows::getWindow (int slot) const noexcept
{
    if (slot < 0 || slot >= zmox::numSlots)
        return nullptr;

    return windows[(size_t) slot].window.get();
}

bool PluginWindows::isWindowOpen (int slot) const noexcept
{
    if (slot < 0 || slot >= zmox::numSlots)
        return false;

    const auto* w = windows[(size_t) slot].window.get();
    return w != nullptr && w->isVisible();
}

void PluginWindows::slotAboutToChange (int slotIndex)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        closePluginWindow (slotIndex);
        return;
    }

    // Slot changes belong on the message thread; a host that restores elsewhere still must
    // not leave an editor behind its instance.
    const juce::MessageManagerLock lock;
    closePluginWindow (slotIndex);
}
