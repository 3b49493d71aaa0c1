#pragma once

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace rack_test
{
    /** The home folder the test runner made for this process (never the real one). */
    inline juce::File privateHome()
    {
        const char* home = std::getenv ("HOME");
        const juce::String path = home != nullptr ? juce::String::fromUTF8 (home) : juce::String();

        // Every test that writes user files goes through here; outside the runner's own
        // temporary home it stops the process rather than touch a real user's files.
        if (! path.startsWith ("/tmp/zmox-test-home-"))
        {
            std::fprintf (stderr, "HOME is not a private test home: %s\n", path.toRawUTF8());
            std::abort();
        }

        return juce::File (path);
    }

    inline juce::File documentsFolder()    { return privateHome().getChildFile ("Documents"); }
    inline juce::File configFolder()       { return privateHome().getChildFile (".config"); }

    inline juce::File pinnedFile()         { return configFolder().getChildFile ("zMoxAudio/RackDefaultUnit.json"); }
    inline juce::File unitsFolder()        { return documentsFolder().getChildFile ("zMox Units/zMoxRack"); }
    inline juce::File diagnosticsFolder()  { return documentsFolder().getChildFile ("zMox/Diagnostics/Deza"); }

    /** The rack's user files start and end every test absent: units, the pinned unit, reports. */
    class CleanUserFolders : public ::testing::Test
    {
    protected:
        void SetUp() override     { clean(); }
        void TearDown() override  { clean(); }

        static void clean()
        {
            configFolder().getChildFile ("zMoxAudio").deleteRecursively();
            // The plug-in list every rack remembers, and the scan's crash guard: a test starts
            // with none, whatever the tests before it scanned into the same home.
            configFolder().getChildFile ("zMox").deleteRecursively();
            documentsFolder().getChildFile ("zMox Units").deleteRecursively();
            documentsFolder().getChildFile ("zMox").deleteRecursively();
        }

        /** A scratch folder inside the private home, emptied with the rest. */
        static juce::File scratch()
        {
            auto folder = documentsFolder().getChildFile ("zMox/scratch");
            folder.createDirectory();
            return folder;
        }
    };

    /** The file's bytes as a std::string, so tests can look for BOMs and line breaks exactly. */
    inline std::string fileBytes (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block.isEmpty() ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
    }

    /** True when every line break in the bytes is CR LF. */
    inline bool onlyCrLfLineBreaks (const std::string& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
        {
            if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
                return false;
            if (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))
                return false;
        }
        return true;
    }
}
