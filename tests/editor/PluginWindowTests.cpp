/*
 * Opens, raises, closes and replaces plug-in windows on a real display and checks who outlives
 * whom. The fixture holds a rack, a HostWindow in place of the rack editor and the PluginWindows
 * under test, which follows the rack's slots. Closing hides a window at once but deletes it on a
 * later turn of the message loop, so tests pump before they look for deletion, and a WindowWatch
 * records the state at the moment of each event. One test embeds the host in a window of a second
 * X connection to see which keys are passed on, and the last checks the scale calculation alone.
 */
#include "editor/PluginChooser.h"
#include "editor/PluginWindows.h"
#include "editor/PluginScanFolders.h"
#include "support/Lv2Plugins.h"
#include "support/RackWithProbes.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

// The test plays a foreign X client; Xlib's macros clash with JUCE names, as JUCE's own headers note.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef KeyPress

using scan_test::pumpUntil;
using zmox::EventCode;

namespace
{
    /** Stands in for the rack editor inside a host's top-level window; records keys that reach it. */
    struct HostWindow : juce::Component
    {
        // Returning true marks the key as used, so JUCE does not offer it to anything further up,
        // and each key that arrives is recorded once.
        bool keyPressed (const juce::KeyPress& key) override
        {
            keys.add (key.getTextDescription());
            return true;
        }

        juce::StringArray keys;
    };

    int pluginWindowsOnDesktop()
    {
        int count = 0;
        auto& desktop = juce::Desktop::getInstance();
        // A closed window stays on the desktop, hidden, until it is deleted on a later turn, so
        // only visible windows are counted. Without that check a count taken right after a close
        // would be one too high.
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* w = dynamic_cast<ClosableWindow*> (desktop.getComponent (i)))
                count += w->isVisible() ? 1 : 0;
        return count;
    }

    /**
        Watches one plug-in window: whether its slot still held the instance when the window
        was hidden, and whether the instance was still alive when the editor was destroyed.
    */
    struct WindowWatch : juce::ComponentListener
    {
        // Must be built while the slot is loaded and the window has its content. The instance is
        // held weakly, because a shared pointer here would keep the plug-in alive and make the
        // lifetime check pass by itself.
        WindowWatch (ZMoxRackProcessor& r, int s, ClosableWindow& w)
            : rack (r), slot (s), window (&w), editor (w.getContentComponent()), instance (r.getControl().getSlotPlugin (s))
        {
            w.addComponentListener (this);
            editor->addComponentListener (this);
        }

        // Either component may be gone by now. The safe pointers turn null on deletion, so the
        // listener is removed only from what still exists; a component left with a dangling
        // listener would call into freed memory.
        ~WindowWatch() override
        {
            if (window != nullptr)
                window->removeComponentListener (this);
            if (editor != nullptr)
                editor->removeComponentListener (this);
        }

        void componentVisibilityChanged (juce::Component& c) override
        {
            // Only the first hiding counts, so a later change of visibility cannot overwrite what
            // was recorded at the decisive moment.
            if (&c == window.getComponent() && ! c.isVisible() && ! hidden)
            {
                hidden = true;
                // Reads the slot at the moment of hiding: it must still hold the watched instance.
                // The number of removals is recorded too, because an emptied slot and an expired
                // instance would both be null here and compare equal.
                slotHeldInstanceWhenHidden = rack.getControl().getSlotPlugin (slot) == instance.lock();
                removalsWhenHidden = scan_test::events (rack.getControl().getEventLog(), EventCode::pluginRemoved).size();
            }
        }

        void componentBeingDeleted (juce::Component& c) override
        {
            // JUCE calls this at the start of the component's destruction, before safe pointers to
            // it are cleared, so the comparison still finds the editor. An editor refers to its
            // processor, hence the check that the instance has not expired yet.
            if (&c == editor.getComponent())
            {
                editorDeleted = true;
                instanceAliveWhenEditorDeleted = ! instance.expired();
            }
        }

        ZMoxRackProcessor& rack;
        int slot;
        juce::Component::SafePointer<juce::Component> window, editor;
        std::weak_ptr<juce::AudioPluginInstance> instance;
        bool hidden = false, slotHeldInstanceWhenHidden = false;
        bool editorDeleted = false, instanceAliveWhenEditorDeleted = false;
        size_t removalsWhenHidden = 0;
    };
}

// Gives each test a rack, a host window on the desktop and a PluginWindows built on both. windows
// is a pointer so that it can be destroyed before the other two, and rebuilt by a test that moves
// the host elsewhere.
class PluginWindowsTest : public rack_test::CleanUserFolders
{
protected:
    void SetUp() override
    {
        CleanUserFolders::SetUp();
        scan_test::ignoreXErrors();
        host.setSize (600, 400);
        host.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        host.setVisible (true);
        // Comes last, when the host already has its native window, because plug-in windows are
        // tied to the native window the host belongs to.
        windows = std::make_unique<PluginWindows> (rack.getControl(), host);
    }

    void TearDown() override
    {
        // The windows go while the rack and its plug-ins still exist, and the loop then runs for
        // 50 ms so that deletions still queued happen here and not after the rack has been
        // destroyed.
        windows.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        CleanUserFolders::TearDown();
    }

    void load (std::initializer_list<int> slots)
    {
        // A failed ASSERT_TRUE returns from load only; the calling test carries on with the slot
        // empty.
        for (int slot : slots)
            ASSERT_TRUE (rack.getControl().loadPluginIntoSlot (slot, probe));
    }

    juce::PluginDescription probe = RackWithProbes::probeDescription();
    ZMoxRackProcessor rack;
    HostWindow host;
    std::unique_ptr<PluginWindows> windows;
};

// A second request for a slot that already has a window must give the same object and leave a
// single entry in the order, not a second window on the same plug-in.
TEST_F (PluginWindowsTest, ClickingANameTwiceRaisesTheOneWindow)
{
    load ({ 0 });

    windows->openPluginWindow (0);
    auto* first = windows->getWindow (0);
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (first->isVisible());
    EXPECT_EQ (first->getName(), probe.name);

    windows->openPluginWindow (0);
    EXPECT_EQ (windows->getWindow (0), first);
    EXPECT_EQ (pluginWindowsOnDesktop(), 1);
    EXPECT_EQ (windows->getWindowOrder(), std::deque<int> ({ 0 }));
}

// At most three windows stay open, ordered from least to most recently used. Opening 0, 1 and 2
// and raising 0 gives 1, 2, 0; opening 3 drops the front, slot 1, and leaves 2, 0, 3. Closing 2 by
// hand makes it 0, 3, so opening 4 fills the free place and closes nothing.
TEST_F (PluginWindowsTest, AFourthWindowClosesTheLeastRecentlyUsed)
{
    load ({ 0, 1, 2, 3, 4 });

    for (int slot : { 0, 1, 2 })
        windows->openPluginWindow (slot);
    windows->openPluginWindow (0); // raised: now slot 1 is the least recently used
    windows->openPluginWindow (3);

    EXPECT_EQ (windows->getWindow (1), nullptr);
    EXPECT_EQ (windows->getWindowOrder(), std::deque<int> ({ 2, 0, 3 }));
    EXPECT_EQ (pluginWindowsOnDesktop(), 3);

    // A window the user closed leaves the order and does not count against the limit.
    windows->getWindow (2)->closeButtonPressed();
    windows->openPluginWindow (4);
    EXPECT_EQ (windows->getWindowOrder(), std::deque<int> ({ 0, 3, 4 }));
    EXPECT_NE (windows->getWindow (0), nullptr);
    EXPECT_EQ (pluginWindowsOnDesktop(), 3);
}

// closeButtonPressed runs as a member of the window itself, so deleting the window inside it would
// destroy the object under its own call. The window is therefore hidden and forgotten by
// PluginWindows at once, and the object goes later.
TEST_F (PluginWindowsTest, AClosedWindowHidesAtOnceIsDeletedOnTheNextTurnAndCanBeOpenedAgain)
{
    load ({ 0 });
    windows->openPluginWindow (0);
    auto* window = windows->getWindow (0);
    ASSERT_NE (window, nullptr);

    juce::Component::SafePointer<juce::Component> safe (window);
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    EXPECT_TRUE (windows->getWindowOrder().empty());
    EXPECT_EQ (windows->getWindow (0), nullptr);
    // The object still exists here although getWindow already returns null, so a new window for
    // the slot could be opened before the old one is deleted.
    EXPECT_NE (safe, nullptr);

    ASSERT_TRUE (pumpUntil ([&] { return safe == nullptr; }, 2000));

    windows->openPluginWindow (0);
    ASSERT_NE (windows->getWindow (0), nullptr);
    EXPECT_TRUE (windows->isWindowOpen (0));
}

// A plug-in that reports no editor gets JUCE's generic one, bound to the very instance in the
// slot. The expected height is more than 6 x 20 = 120 pixels, enough to tell six parameter rows
// from an empty panel.
TEST_F (PluginWindowsTest, APluginWithoutAWindowOfItsOwnShowsItsParameters)
{
    const auto delay = lv2_test::describe (lv2_test::mdaDelay);
    ASSERT_TRUE (rack.getControl().loadPluginIntoSlot (2, delay));
    ASSERT_FALSE (rack.getControl().getSlotPlugin (2)->hasEditor()) << "mda Delay has no UI of its own";

    windows->openPluginWindow (2);
    auto* window = windows->getWindow (2);
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (windows->isWindowOpen (2));

    auto* generic = dynamic_cast<juce::GenericAudioProcessorEditor*> (window->getContentComponent());
    ASSERT_NE (generic, nullptr);
    EXPECT_EQ (&generic->processor, rack.getControl().getSlotPlugin (2).get());
    EXPECT_GT (generic->getHeight(), 6 * 20) << "a row per parameter of the six";
    EXPECT_EQ (window->getName(), "MDA Delay");

    // A plug-in with an editor of its own still gets that one.
    load ({ 0 });
    windows->openPluginWindow (0);
    ASSERT_NE (windows->getWindow (0), nullptr);
    EXPECT_EQ (dynamic_cast<juce::GenericAudioProcessorEditor*> (windows->getWindow (0)->getContentComponent()), nullptr);
}

// Replaces or removes the plug-in in slot 0 in five ways and demands the same order each time: the
// window is hidden while the slot still holds the instance, then the removal is logged, and later
// the editor is deleted while the instance is still alive.
TEST_F (PluginWindowsTest, EverySlotChangeClosesTheWindowBeforeTheInstanceGoes)
{
    scan_test::TempFolder folder;
    const auto other = rack_test::describeBundle (folder.addPlugin ("Other Fx").getFullPathName());
    ASSERT_TRUE (other.has_value());
    rack.getControl().getKnownPluginList().addType (probe);   // a patch card may name only known modules
    rack.getControl().getKnownPluginList().addType (*other);

    // The chooser knows nothing of PluginWindows; it is handed a callback that closes the slot's
    // window, which it has to call before it swaps the plug-in.
    PluginChooser chooser (rack.getControl(), [this] (int slot) { windows->closePluginWindow (slot); });
    const auto card = rack_test::CleanUserFolders::scratch().getChildFile ("card.json");

    struct Path
    {
        const char* what;
        std::function<void()> change;
    };

    // The first entry closes the window itself before removing, whereas the second only removes,
    // so there the window must close in answer to the slot change. The restore and the patch card
    // load the same state back, which still replaces the instance.
    const Path paths[] = {
        { "remove button", [&] { windows->closePluginWindow (0); rack.getControl().removePluginFromSlot (0); } },
        { "removal on another path", [&] { rack.getControl().removePluginFromSlot (0); } },
        { "chooser", [&]
          {
              const auto menu = PluginChooser::buildMenu (rack.getControl().getKnownPluginList());
              // The position in entries is what the menu ID encodes: handleChoice receives
              // firstPluginId plus that index together with the same entries, so both must come
              // from one buildMenu call.
              const auto index = std::find_if (menu.entries.begin(), menu.entries.end(),
                                               [] (auto& d) { return d.name == "Other Fx"; }) - menu.entries.begin();
              chooser.handleChoice (0, PluginChooser::firstPluginId + (int) index, menu.entries);
              // The choice is completed through the message loop, so the slot is polled until it
              // carries the new name; the checks after the change would otherwise run too early.
              pumpUntil ([&] { return rack.getControl().getSlotName (0) == "Other Fx"; }, 5000);
          } },
        { "host restore", [&]
          {
              juce::MemoryBlock state;
              rack.getStateInformation (state);
              rack.setStateInformation (state.getData(), (int) state.getSize());
          } },
        { "patch card", [&]
          {
              rack.getControl().savePatchFile (card);
              rack.getControl().applyPatchFile (card, true);
          } },
    };

    for (const auto& path : paths)
    {
        SCOPED_TRACE (path.what);
        // Clears what the previous path left in the slot, since the chooser leaves "Other Fx"
        // there, so each path starts with a new probe instance. This happens before removalsBefore
        // is counted and does not disturb it.
        rack.getControl().removePluginFromSlot (0);
        load ({ 0 });

        windows->openPluginWindow (0);
        auto* window = windows->getWindow (0);
        ASSERT_NE (window, nullptr);
        ASSERT_NE (window->getContentComponent(), nullptr);

        // Built before the change so that it holds the old instance and hears the window being
        // hidden.
        WindowWatch watch (rack, 0, *window);
        const auto removalsBefore = scan_test::events (rack.getControl().getEventLog(), EventCode::pluginRemoved).size();

        path.change();

        EXPECT_TRUE (watch.hidden);
        EXPECT_TRUE (watch.slotHeldInstanceWhenHidden);
        EXPECT_EQ (watch.removalsWhenHidden, removalsBefore);
        EXPECT_GT (scan_test::events (rack.getControl().getEventLog(), EventCode::pluginRemoved).size(), removalsBefore);
        EXPECT_EQ (windows->getWindow (0), nullptr);
        EXPECT_TRUE (windows->getWindowOrder().empty());

        // The editor is deleted on a later turn, after the slot has already let go of the
        // instance, so something must keep the instance alive until then. The watch sees this from
        // inside the editor's destruction.
        ASSERT_TRUE (pumpUntil ([&] { return watch.editorDeleted; }, 2000));
        EXPECT_TRUE (watch.instanceAliveWhenEditorDeleted);
    }
}

namespace
{
    /**
        A top-level window of another X client, as a host's main window is: the rack editor
        is embedded in it, and the key events it receives are read on its own connection.
    */
    class ForeignHostWindow
    {
    public:
        ForeignHostWindow()
        {
            x11 = dlopen ("libX11.so.6", RTLD_NOW);
            // If the library or the display cannot be opened, display stays null and window stays
            // 0. handle then returns null, and the test stops at its first assertion.
            openDisplay = sym<Display* (*) (const char*)> ("XOpenDisplay");
            display = openDisplay != nullptr ? openDisplay (nullptr) : nullptr;
            if (display == nullptr)
                return;

            auto root = sym<Window (*) (Display*, int)> ("XRootWindow") (display, 0);
            window = sym<Window (*) (Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long)> (
                         "XCreateSimpleWindow") (display, root, 0, 0, 640, 480, 0, 0, 0);
            sym<int (*) (Display*, Window, long)> ("XSelectInput") (display, window, KeyPressMask | KeyReleaseMask);
            sym<int (*) (Display*, Window)> ("XMapWindow") (display, window);
            // Xlib buffers requests. The sync makes the server process them before the constructor
            // returns, so the window exists when JUCE refers to it over its own connection.
            sym<int (*) (Display*, int)> ("XSync") (display, 0);
        }

        ~ForeignHostWindow()
        {
            if (display == nullptr)
                return;
            sym<int (*) (Display*, Window)> ("XDestroyWindow") (display, window);
            sym<int (*) (Display*)> ("XCloseDisplay") (display);
        }

        // An X window is a number, while JUCE takes native handles as pointers, hence the
        // conversion through an integer of pointer size.
        void* handle() const   { return (void*) (juce::pointer_sized_uint) window; }

        /**
            Key events that reached the window, as "press"/"release" of a key code, up to a marker
            event this connection sends itself now. The rack's forwarding has reached the server
            by the time the key handler returns (it synchronises to check for errors), and the
            server delivers events in the order it took them, so whatever the rack sent arrives
            before the marker; the bound on the wait only turns a lost marker into a failure.
        */
        juce::StringArray keysBeforeAMarker()
        {
            auto check = sym<int (*) (Display*, Window, long, XEvent*)> ("XCheckWindowEvent");
            auto toKeycode = sym<unsigned char (*) (Display*, unsigned long)> ("XKeysymToKeycode");
            // A key that the test never presses, so its arrival can only mean the marker.
            const auto marker = toKeycode (display, XK_F35);

            XEvent sent {};
            sent.xkey.type = 2;   // X.h's KeyPress, which JUCE's headers undefine
            sent.xkey.display = display;
            sent.xkey.window = window;
            sent.xkey.keycode = marker;
            sent.xkey.same_screen = True;
            sym<int (*) (Display*, Window, int, long, XEvent*)> ("XSendEvent") (display, window, True, KeyPressMask, &sent);
            sym<int (*) (Display*, int)> ("XSync") (display, 0);

            juce::StringArray keys;
            for (int turn = 0; turn < 2000; ++turn)
            {
                // JUCE's loop runs for 5 ms per turn so that the rack's side keeps working during
                // the wait; 2000 turns bound it at about 10 s.
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
                XEvent event {};
                // XCheckWindowEvent returns at once when nothing is queued, where a blocking read
                // would stop JUCE's loop from running.
                while (check (display, window, KeyPressMask | KeyReleaseMask, &event))
                {
                    // The marker is consumed and not reported, so the next call starts with an
                    // empty list and sees only keys sent after this one.
                    if (event.xkey.keycode == marker)
                        return keys;

                    // Key codes depend on the server's keyboard mapping, so space is looked up and
                    // given a name that the test can compare; other keys keep their number.
                    keys.add (juce::String (event.type == KeyRelease ? "release " : "press ")
                              + (event.xkey.keycode == toKeycode (display, XK_space) ? "space" : juce::String (event.xkey.keycode)));
                }
            }

            ADD_FAILURE() << "the marker never arrived";
            return keys;
        }

    private:
        template <typename Fn>
        Fn sym (const char* name) const   { return x11 != nullptr ? reinterpret_cast<Fn> (dlsym (x11, name)) : nullptr; }

        void* x11 = nullptr;
        Display* (*openDisplay) (const char*) = nullptr;
        Display* display = nullptr;
        Window window = 0;
    };
}

// Embeds the host in the foreign window and checks three things about a plug-in window: it is
// owned by that outer window, it stays cloaked until it has been painted, and an unmodified space
// typed in it reaches the outer window.
TEST_F (PluginWindowsTest, WindowsStayAboveTheHostRevealAfterPaintingAndPassSpaceToIt)
{
    ForeignHostWindow daw;
    ASSERT_NE (daw.handle(), nullptr);

    // The old PluginWindows must go before the host loses its native window; the new one is built
    // when the host sits inside the foreign window, the same order SetUp follows.
    windows.reset();
    host.removeFromDesktop();
    host.addToDesktop (0, daw.handle());
    host.setVisible (true);
    windows = std::make_unique<PluginWindows> (rack.getControl(), host);

    load ({ 0 });
    windows->openPluginWindow (0);
    auto* window = windows->getWindow (0);
    ASSERT_NE (window, nullptr);
    auto* handle = window->getWindowHandle();

    EXPECT_EQ (zmox::nativewindow::getOwner (handle), daw.handle());
    // Checked straight after opening, before the loop has run and the window could paint. The wait
    // below then needs the cloak to be lifted within 2 s.
    EXPECT_TRUE (zmox::nativewindow::isCloaked (handle));
    ASSERT_TRUE (pumpUntil ([&] { return ! zmox::nativewindow::isCloaked (handle); }, 2000));

    auto* peer = window->getPeer();
    ASSERT_NE (peer, nullptr);
    // The key is fed to the peer as if the system had delivered it. True means it was used up, and
    // the other connection must then see a complete press and release, so the receiver is not left
    // with a key held down.
    EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress (juce::KeyPress::spaceKey)));
    EXPECT_EQ (daw.keysBeforeAMarker(), juce::StringArray ({ "press space", "release space" }));

    // Other keys stay with the plug-in's window; so does space with a modifier.
    peer->handleKeyPress (juce::KeyPress ('a'));
    peer->handleKeyPress (juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::shiftModifier, ' '));
    EXPECT_TRUE (daw.keysBeforeAMarker().isEmpty());

    // Space typed while the rack itself has the focus stays with the rack.
    ASSERT_NE (host.getPeer(), nullptr);
    // The host must be able to take the focus before it can be grabbed; handleKeyPress on its peer
    // then goes to the focused component and not to the plug-in's window.
    host.setWantsKeyboardFocus (true);
    host.grabKeyboardFocus();
    host.getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::spaceKey));
    EXPECT_TRUE (daw.keysBeforeAMarker().isEmpty());
    // Exactly one entry also shows that none of the keys typed in the plug-in's window before
    // reached the rack.
    EXPECT_EQ (host.keys, juce::StringArray ({ juce::KeyPress (juce::KeyPress::spaceKey).getTextDescription() }));
}

TEST (PluginWindowScale, FollowsTheRackButNeverShrinksOrOverfillsTheDisplay)
{
    struct Case
    {
        float rackScale;
        juce::Rectangle<int> display;
        int width, height;
        float expected;
    };

    const juce::Rectangle<int> large (0, 0, 3840, 2160), small (0, 0, 1280, 720);
    const Case cases[] = {
        { 2.0f, large, 400, 300, 2.0f },
        { 2.0f, small, 400, 300, 2.0f },          // 800 x 600 fits in 95 % of 1280 x 720
        { 2.0f, small, 800, 600, 1.14f },         // held to 0.95 x 720 / 600
        { 3.0f, small, 400, 300, 2.28f },         // held by the height, 0.95 x 720 / 300
        { 0.5f, large, 400, 300, 1.0f },          // a small rack never shrinks a plug-in
        { 2.0f, small, 2000, 1000, 1.0f },        // already larger than the display: stays at 1
        { 1.5f, {}, 400, 300, 1.5f },             // no display holds the rack
        { 0.0f, large, 400, 300, 1.0f },
        { 2.0f, large, 0, 300, 2.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rackScale) + " " + c.display.toString() + " " + juce::String (c.width) + "x" + juce::String (c.height));
        // The expected scales have at most two decimals, so the tolerance of 0.005 accepts
        // rounding but not a neighbouring value. An empty display or a width of 0 sets no limit,
        // and the rack's scale comes back unchanged.
        EXPECT_NEAR (PluginWindows::windowScale (c.rackScale, c.display, c.width, c.height), c.expected, 0.005f);
    }
}
