#pragma once

#include "core/ZMoxRackProcessor.h"
#include "support/RackTestUtils.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <functional>
#include <vector>

/**
    Real plug-in folders for scanning tests. Each bundle is a copy of the ProbeAlias module,
    which hosts ProbeFx under the bundle's own name ("ThrowOnScan..." throws while being
    described, "CrashOnScan..." aborts the process, "HangOnScan..." never returns and
    "SlowOnScan..." takes 1.5 s).
*/
namespace scan_test
{
    inline juce::String machineFolder()
    {
        utsname info {};
        uname (&info);
        return juce::String (info.machine) + "-linux";
    }

    /** A fresh folder under the system's temporary folder, removed with the object. */
    struct TempFolder
    {
        // Named after the process: CTest runs these tests side by side, and two processes asking
        // for a non-existent "zmox-scan" at the same moment would be handed the same folder.
        TempFolder()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("zmox-scan-" + juce::String ((int) getpid()), "", false))
        {
            folder.createDirectory();
        }

        ~TempFolder()   { folder.deleteRecursively(); }

        /** A bundle whose plug-in is called name. */
        juce::File addPlugin (const juce::String& name, const juce::String& subFolder = {}) const
        {
            auto parent = subFolder.isEmpty() ? folder : folder.getChildFile (subFolder);
            auto bundle = parent.getChildFile (name + ".vst3");
            auto module = bundle.getChildFile ("Contents").getChildFile (machineFolder()).getChildFile (name + ".so");
            module.getParentDirectory().createDirectory();
            EXPECT_TRUE (juce::File (ZMOX_PROBE_ALIAS).copyFileTo (module));
            return bundle;
        }

        /** A file with a VST3 name that is no bundle at all. */
        juce::File addTextFile (const juce::String& name) const
        {
            auto file = folder.getChildFile (name);
            file.replaceWithText ("this is not a plug-in");
            return file;
        }

        /** A bundle folder without a module inside. */
        juce::File addEmptyBundle (const juce::String& name) const
        {
            auto bundle = folder.getChildFile (name + ".vst3");
            bundle.getChildFile ("Contents").createDirectory();
            return bundle;
        }

        juce::String path() const   { return folder.getFullPathName(); }

        juce::File folder;
    };

    /** The shared wait, with room for a scan of several plug-ins on a loaded machine. */
    inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 60000)
    {
        return rack_test::pumpUntil (done, timeoutMs);
    }

    inline std::vector<zmox::DiagnosticEvent> events (const zmox::EventLog& log, zmox::EventCode code)
    {
        std::vector<zmox::DiagnosticEvent> found;
        log.forEachEvent ([&] (const zmox::DiagnosticEvent& e)
        {
            if (e.code == (std::uint16_t) code)
                found.push_back (e);
        });
        return found;
    }

    /** The zmox-scan helpers this process started that still exist, zombies included. */
    inline int helpersAlive()
    {
        int count = 0;
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            // "pid (comm) state ppid ...": comm may hold spaces, so fields are counted after its ')'.
            const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
            if (stat.contains ("(zmox-scan)") && fields.size() > 1 && fields[1].getIntValue() == (int) getpid())
                ++count;
        }
        return count;
    }

    inline juce::StringArray knownNames (juce::KnownPluginList& list)
    {
        juce::StringArray names;
        for (const auto& type : list.getTypes())
            names.add (type.name);
        names.sort (false);
        return names;
    }

    /**
        Window tests run as a console program: without a window manager Xvfb answers some of
        JUCE's requests with errors that Xlib's default handler turns into an exit.
    */
    inline void ignoreXErrors()
    {
        using Handler = int (*) (void*, void*);
        using SetHandler = Handler (*) (Handler);

        if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW))
            if (auto* set = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
                set ([] (void*, void*) { return 0; });
    }
}
