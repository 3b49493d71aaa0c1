#pragma once

#include <juce_core/juce_core.h>

namespace zmox
{

/**
    Keeps the process's crash hook installed while at least one holder lives.

    The first holder installs the handler for the fatal signals through JUCE's crash-handler
    facility, after remembering what was installed before (a host usually has a crash reporter
    of its own). On a crash the handler runs the writer, then hands the signal on to the
    handler that was there before us, or, if there was none, lets the signal end the process
    as it would have without us (with its core dump and exit status). The last holder puts the
    previous handlers back, unless someone installed another handler over ours in the meantime;
    a plug-in's code may be unloaded after its last instance, so nothing may point into it.

    Holders are created and destroyed on any thread; the crash path takes no locks.
*/
class ScopedCrashHook
{
public:
    /** Must be async-signal-safe: no allocation, no locks. */
    using Writer = void (*)() noexcept;

    explicit ScopedCrashHook (Writer writer);
    ~ScopedCrashHook();

    /** True while a holder lives and our handler is installed. */
    static bool isInstalled();

private:
    JUCE_DECLARE_NON_COPYABLE (ScopedCrashHook)
};

} // namespace zmox
