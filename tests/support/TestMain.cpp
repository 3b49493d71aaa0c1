/*
 * The runner gives the process a throwaway home before GoogleTest and JUCE start, runs the tests
 * while JUCE is alive, then deletes that home and returns the test result.
 */
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <filesystem>

namespace
{
    /** Every test process gets a home folder of its own, so nothing touches the real user's files. */
    std::filesystem::path makePrivateHome()
    {
        char pattern[] = "/tmp/zmox-test-home-XXXXXX";
        // mkdtemp fills in the X's in place, so dir points into this local array and home has to
        // copy it.
        const char* dir = mkdtemp (pattern);
        if (dir == nullptr)
            std::abort();

        const std::filesystem::path home (dir);
        for (const char* sub : { ".config", ".local/share", ".cache", "Documents" })
            std::filesystem::create_directories (home / sub);

        setenv ("HOME", dir, 1);
        setenv ("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv ("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv ("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        setenv ("XDG_DOCUMENTS_DIR", (home / "Documents").c_str(), 1);
        return home;
    }
}

int main (int argc, char** argv)
{
    const auto home = makePrivateHome();
    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    std::error_code ignored;
    // The error_code overload does not report failure by throwing, so a failed cleanup leaves the
    // test result alone.
    std::filesystem::remove_all (home, ignored);
    return result;
}
