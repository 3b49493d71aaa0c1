#pragma once

#include "core/ZMoxRackProcessor.h"
#include "editor/ZMoxRackEditor.h"
#include "support/RackTestUtils.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace editor_test
{
    /**
        Without a window manager, Xvfb answers some of JUCE's window requests with errors
        that Xlib's default handler turns into an exit. A JUCE application installs quiet
        handlers; a test program has to do it itself, once the display is open.
    */
    inline void quietXErrors()
    {
        static bool done = false;
        if (done)
            return;
        done = true;

        juce::Desktop::getInstance().getDisplays();   // opens the display

        if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD))
        {
            using Handler = int (*) (void*, void*);
            using SetHandler = Handler (*) (Handler);
            if (auto set = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
                set ([] (void*, void*) { return 0; });
        }
    }

    inline bool haveDisplay()
    {
        quietXErrors();
        return ! juce::Desktop::getInstance().getDisplays().displays.isEmpty();
    }

    /**
        Runs the message loop for a while: a turn for the window system. Nothing asynchronous is
        sure to have happened after it; wait with rack_test::pumpUntil for what is asserted.
    */
    inline void pump (int milliseconds = 20)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    using rack_test::pumpUntil;
    using rack_test::pumpUntilPostedMessagesDelivered;
    using rack_test::pumpUntilTimersFired;

    /** Depth-first search by component ID. */
    inline juce::Component* find (juce::Component& root, const juce::String& id)
    {
        if (root.getComponentID() == id)
            return &root;

        for (auto* child : root.getChildren())
            if (auto* found = find (*child, id))
                return found;

        return nullptr;
    }

    template <typename Type>
    Type& get (juce::Component& root, const juce::String& id)
    {
        auto* c = dynamic_cast<Type*> (find (root, id));
        if (c == nullptr)
        {
            ADD_FAILURE() << "no component " << id;
            std::abort();
        }
        return *c;
    }

    /** The editor the host would open, owned by the test. */
    inline std::unique_ptr<ZMoxRackEditor> openEditor (ZMoxRackProcessor& rack)
    {
        auto* editor = dynamic_cast<ZMoxRackEditor*> (rack.createEditorIfNeeded());
        return std::unique_ptr<ZMoxRackEditor> (editor);
    }

    inline void setParameter (ZMoxRackProcessor& rack, const juce::String& id, float realValue)
    {
        auto* p = rack.getParameterTree().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (realValue));
    }

    inline float parameterValue (ZMoxRackProcessor& rack, const juce::String& id)
    {
        return rack.getParameterTree().getRawParameterValue (id)->load();
    }

    /** The top modal component, if it is an alert window. */
    inline juce::AlertWindow* currentAlert()
    {
        return dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
    }

    /** An alert window's buttons, in the order they were added. */
    inline std::vector<juce::TextButton*> alertButtonList (juce::Component& alert)
    {
        std::vector<juce::TextButton*> buttons;
        for (auto* child : alert.getChildren())
            if (auto* b = dynamic_cast<juce::TextButton*> (child))
                buttons.push_back (b);
        return buttons;
    }

    inline juce::StringArray alertButtons (juce::AlertWindow& alert)
    {
        juce::StringArray texts;
        for (auto* b : alertButtonList (alert))
            texts.add (b->getButtonText());
        return texts;
    }

    inline void dismissAlerts()
    {
        // The modal manager calls back and deletes a dismissed alert in a message of its own.
        for (int guard = 0; guard < 10 && currentAlert() != nullptr; ++guard)
        {
            currentAlert()->exitModalState (0);
            EXPECT_TRUE (pumpUntilPostedMessagesDelivered());
        }
    }

    /**
        Mouse input through the window's peer, exactly as the window system delivers it:
        hit-testing, listeners and click counting are JUCE's own. The target must be in
        a window on the desktop.
    */
    class PeerMouse
    {
    public:
        explicit PeerMouse (juce::Component& anyComponentInWindow)
            : window (*anyComponentInWindow.getTopLevelComponent()),
              peer (*window.getPeer())
        {
        }

        juce::Point<float> at (juce::Component& target, juce::Point<float> localPosition) const
        {
            return window.getLocalPoint (&target, localPosition);
        }

        juce::Point<float> centreOf (juce::Component& target) const
        {
            return at (target, target.getLocalBounds().toFloat().getCentre());
        }

        void move (juce::Point<float> p)   { send (p, {}); }
        void down (juce::Point<float> p)   { send (p, juce::ModifierKeys::leftButtonModifier); }
        void drag (juce::Point<float> p)   { send (p, juce::ModifierKeys::leftButtonModifier); }
        void up (juce::Point<float> p)     { send (p, {}); }

        void click (juce::Point<float> p)
        {
            move (p);
            down (p);
            up (p);
        }

        /** Lets enough time pass that the next press starts a new click sequence. */
        void pause()   { time += 2000; }

    private:
        void send (juce::Point<float> p, juce::ModifierKeys mods)
        {
            time += 40;
            peer.handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, p, mods,
                                   juce::MouseInputSource::defaultPressure, 0.0f, time);
        }

        juce::Component& window;
        juce::ComponentPeer& peer;
        juce::int64 time = juce::Time::currentTimeMillis();
    };

    /** An editor in a window on the (virtual) display, at its design size. */
    struct EditorOnDesktop
    {
        explicit EditorOnDesktop (ZMoxRackProcessor& rack)
            : editor (openEditor (rack))
        {
            editor->setSize (ZMoxRackEditor::designWidth, ZMoxRackEditor::designHeight);
            editor->setTopLeftPosition (0, 0);
            editor->addToDesktop (0);
            editor->setVisible (true);
            // The editor's first refresh on screen applies its scale and may resize it: a test
            // that starts before it would see the layout change under its feet.
            EXPECT_TRUE (pumpUntilTimersFired());
        }

        ~EditorOnDesktop()
        {
            dismissAlerts();
            editor.reset();
            // What closing posted is delivered here, not in the next test.
            EXPECT_TRUE (pumpUntilPostedMessagesDelivered());
        }

        std::unique_ptr<ZMoxRackEditor> editor;
    };
}

/** The editor tests that need a window skip themselves when there is no display at all. */
#define REQUIRE_DISPLAY() \
    if (! editor_test::haveDisplay()) GTEST_SKIP() << "no display: run under xvfb-run"
