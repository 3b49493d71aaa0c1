// X11's own headers (through JUCE's module header) are needed here for the native helpers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "editor/ClosableWindow.h"

ClosableWindow::ClosableWindow (const juce::String& title, juce::Colour background, bool addToDesktop)
    : DocumentWindow (title, background, DocumentWindow::closeButton, addToDesktop)
{
    setUsingNativeTitleBar (true);
    setResizable (false, false);
}

void ClosableWindow::closeButtonPressed()
{
    setVisible (false);

    // onClose may be unset; the window is then just hidden and stays alive.
    if (onClose)
        onClose();
}

//==============================================================================
#if JUCE_LINUX || JUCE_BSD

namespace zmox::nativewindow
{
    namespace
    {
        using juce::X11Symbols;

        ::Display* display()
        {
            // Asks only for an existing window system, so no display connection is opened as a
            // side effect. The functions below treat null as nothing to do.
            auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
            return system != nullptr ? system->getDisplay() : nullptr;
        }

        ::Window toX (void* handle)   { return (::Window) (juce::pointer_sized_uint) handle; }
        void* fromX (::Window w)      { return (void*) (juce::pointer_sized_uint) w; }

        /** Collects X errors of the requests made while it lives instead of letting the
            process's handler (a host's, or Xlib's default one that exits) see them: a window
            named here may have been destroyed by its owner at any time. */
        class ErrorTrap
        {
        public:
            // The X error handler belongs to the whole process and failed is shared by all traps,
            // so traps must not be nested: an inner one would clear an error the outer one had
            // recorded.
            explicit ErrorTrap (::Display* d) : disp (d)
            {
                failed = false;
                previous = X11Symbols::getInstance()->xSetErrorHandler (&ErrorTrap::onError);
            }

            ~ErrorTrap()
            {
                // Xlib buffers requests and their errors arrive later. Waiting for the server here
                // brings them in while this handler is still installed; otherwise they would reach
                // the previous one.
                X11Symbols::getInstance()->xSync (disp, False);
                X11Symbols::getInstance()->xSetErrorHandler (previous);
            }

            bool ok()
            {
                // The round trip makes sure errors from the requests sent so far have arrived
                // before the flag is read.
                X11Symbols::getInstance()->xSync (disp, False);
                return ! failed;
            }

        private:
            // Xlib takes a plain function pointer with no user data, which is why the flag is
            // static. It ignores the returned value.
            static int onError (::Display*, XErrorEvent*)   { failed = true; return 0; }

            ::Display* disp;
            XErrorHandler previous = nullptr;
            static inline bool failed = false;
        };

        ::Atom atom (::Display* d, const char* name)
        {
            return X11Symbols::getInstance()->xInternAtom (d, name, False);
        }

        // Tests presence only: for a property that does not exist the request still succeeds, but
        // the type comes back as 0.
        bool hasProperty (::Display* d, ::Window w, ::Atom property)
        {
            ::Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;

            const auto status = X11Symbols::getInstance()->xGetWindowProperty (d, w, property, 0, 1, False, AnyPropertyType,
                                                                             &type, &format, &count, &after, &data);
            if (data != nullptr)
                X11Symbols::getInstance()->xFree (data);

            return status == Success && type != 0;
        }

        // Reads a single 32-bit value, and gives nothing if the property is absent or has another
        // type, format or length.
        std::optional<unsigned long> readCardinal (::Display* d, ::Window w, ::Atom property, ::Atom wantedType)
        {
            ::Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;

            const auto status = X11Symbols::getInstance()->xGetWindowProperty (d, w, property, 0, 1, False, wantedType,
                                                                             &type, &format, &count, &after, &data);
            std::optional<unsigned long> result;

            // Xlib delivers format 32 items as unsigned long, even where that is 64 bits wide, so
            // the data is read as that type.
            if (status == Success && type == wantedType && format == 32 && count == 1 && data != nullptr)
                result = *reinterpret_cast<unsigned long*> (data);

            if (data != nullptr)
                X11Symbols::getInstance()->xFree (data);

            return result;
        }
    }

    // Climbs from window towards the root and returns the first one, window itself included, that
    // carries WM_STATE, the property window managers put on the windows they manage. If none does,
    // the last window below the root is returned, or null if a request failed.
    void* topLevelOf (void* window)
    {
        auto* d = display();
        if (d == nullptr || window == nullptr)
            return nullptr;

        // The lock is declared before the trap, so the trap is destroyed first and its final sync
        // and handler change still happen under the lock. The functions below keep this order.
        juce::XWindowSystemUtilities::ScopedXLock lock;
        ErrorTrap trap (d);

        const auto wmState = atom (d, "WM_STATE");
        auto current = toX (window);
        ::Window outermost = current;

        // The bound ends the climb even if windows are reparented while it runs.
        for (int depth = 0; depth < 64; ++depth)
        {
            if (hasProperty (d, current, wmState))
                return fromX (current);

            ::Window root = 0, parent = 0;
            ::Window* children = nullptr;
            unsigned int numChildren = 0;

            if (X11Symbols::getInstance()->xQueryTree (d, current, &root, &parent, &children, &numChildren) == 0)
                break;

            // Only the parent is wanted, but Xlib allocates the child list anyway and the caller
            // has to free it.
            if (children != nullptr)
                X11Symbols::getInstance()->xFree (children);

            // Recorded before the root test, so when the parent is the root this holds the window
            // directly beneath it.
            outermost = current;
            if (parent == 0 || parent == root)
                break;

            current = parent;
        }

        return trap.ok() ? fromX (outermost) : nullptr;
    }

    void setOwner (void* window, void* owner)
    {
        auto* d = display();
        if (d == nullptr || window == nullptr)
            return;

        juce::XWindowSystemUtilities::ScopedXLock lock;
        ErrorTrap trap (d);

        // A null owner removes the hint. The early return still runs the trap's destructor, which
        // waits for the request and absorbs its error if the window is gone.
        if (owner == nullptr)
        {
            X11Symbols::getInstance()->xDeleteProperty (d, toX (window), XA_WM_TRANSIENT_FOR);
            return;
        }

        // The property is written from memory, so the handle needs a variable of its own; a Window
        // has the unsigned long size that Xlib expects for format 32.
        auto ownerWindow = toX (owner);
        X11Symbols::getInstance()->xChangeProperty (d, toX (window), XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                                                    reinterpret_cast<unsigned char*> (&ownerWindow), 1);
    }

    void* getOwner (void* window)
    {
        auto* d = display();
        if (d == nullptr || window == nullptr)
            return nullptr;

        juce::XWindowSystemUtilities::ScopedXLock lock;
        ErrorTrap trap (d);
        const auto owner = readCardinal (d, toX (window), XA_WM_TRANSIENT_FOR, XA_WINDOW);
        // Null covers both a window without an owner and one that no longer exists.
        return trap.ok() && owner ? fromX ((::Window) *owner) : nullptr;
    }

    void setCloaked (void* window, bool cloaked)
    {
        auto* d = display();
        if (d == nullptr || window == nullptr)
            return;

        juce::XWindowSystemUtilities::ScopedXLock lock;
        ErrorTrap trap (d);
        const auto opacity = atom (d, "_NET_WM_WINDOW_OPACITY");

        if (cloaked)
        {
            // 0 is fully transparent. The variable is an unsigned long because Xlib reads format
            // 32 data in that size.
            unsigned long transparent = 0;
            X11Symbols::getInstance()->xChangeProperty (d, toX (window), opacity, XA_CARDINAL, 32, PropModeReplace,
                                                        reinterpret_cast<unsigned char*> (&transparent), 1);
        }
        else
        {
            // Without the property a compositor draws the window at its normal opacity, so no
            // earlier value is restored.
            X11Symbols::getInstance()->xDeleteProperty (d, toX (window), opacity);
        }
    }

    bool isCloaked (void* window)
    {
        auto* d = display();
        if (d == nullptr || window == nullptr)
            return false;

        juce::XWindowSystemUtilities::ScopedXLock lock;
        ErrorTrap trap (d);
        const auto value = readCardinal (d, toX (window), atom (d, "_NET_WM_WINDOW_OPACITY"), XA_CARDINAL);
        // Only an opacity of exactly 0 counts; a partly transparent window or one without the
        // property is not cloaked.
        return trap.ok() && value && *value == 0;
    }

    bool isLiveWindow (void* window)
    {
        auto* d = display();
        if (d == nullptr || window == nullptr)
            return false;

        juce::XWindowSystemUtilities::ScopedXLock lock;
        ErrorTrap trap (d);
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int numChildren = 0;
        // The tree itself is not used. The query needs a reply from the server, so it fails if the
        // window does not exist.
        const auto status = X11Symbols::getInstance()->xQueryTree (d, toX (window), &root, &parent, &children, &numChildren);

        if (children != nullptr)
            X11Symbols::getInstance()->xFree (children);

        return trap.ok() && status != 0;
    }

    bool postSpaceKey (void* target)
    {
        auto* d = display();
        if (d == nullptr || target == nullptr)
            return false;

        juce::XWindowSystemUtilities::ScopedXLock lock;
        ErrorTrap trap (d);
        auto* x = X11Symbols::getInstance();

        // Zeroing the event also leaves the modifier state at 0, so the key arrives as a plain
        // space.
        XEvent event {};
        auto& key = event.xkey;
        key.display = d;
        key.window = toX (target);
        key.root = x->xRootWindow (d, x->xDefaultScreen (d));
        key.subwindow = None;
        key.time = CurrentTime;
        key.same_screen = True;
        // The keycode for space depends on the keyboard mapping, so it is looked up on each call.
        key.keycode = x->xKeysymToKeycode (d, XK_space);

        constexpr int keyPressEvent = 2; // X.h's KeyPress, which JUCE's headers undefine
        // One event structure serves twice, press first and then release, with only the type and
        // the matching mask changed.
        for (const int type : { keyPressEvent, (int) KeyRelease })
        {
            key.type = type;
            x->xSendEvent (d, toX (target), True, type == keyPressEvent ? KeyPressMask : KeyReleaseMask, &event);
        }

        // True means the server accepted both requests, not that the target acted on the key.
        return trap.ok();
    }
}

#else

namespace zmox::nativewindow
{
    // Without X11 a window counts as its own top level, so callers still get a usable handle back.
    void* topLevelOf (void* window)     { return window; }
    void setOwner (void*, void*)        {}
    void* getOwner (void*)              { return nullptr; }
    void setCloaked (void*, bool)       {}
    bool isCloaked (void*)              { return false; }
    // This tests only for null; it cannot tell whether the window has since been destroyed.
    bool isLiveWindow (void* window)    { return window != nullptr; }
    bool postSpaceKey (void*)           { return false; }
}

#endif
