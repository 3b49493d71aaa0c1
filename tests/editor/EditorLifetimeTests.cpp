// Opening and closing the editor while audio runs.

#include "EditorTestSupport.h"
#include "support/RackTestUtils.h"

#include <cstdlib>
#include <malloc.h>
#include <thread>

using namespace editor_test;

namespace
{
    size_t heapInUse()
    {
        return mallinfo2().uordblks;
    }

    /** Plays a sine through the rack on a thread of its own, as a host's audio thread does. */
    class AudioThread
    {
    public:
        explicit AudioThread (ZMoxRackProcessor& r) : rack (r)
        {
            rack.prepareToPlay (48000.0, 256);
            worker = std::thread ([this]
            {
                juce::AudioBuffer<float> buffer (2, 256);
                juce::MidiBuffer midi;
                rack_test::SineSource sine { 440.0, 0.5, 48000.0 };
                while (! stop.load())
                {
                    sine.fill (buffer);
                    rack.processBlock (buffer, midi);
                    blocks.fetch_add (1);
                    std::this_thread::sleep_for (std::chrono::microseconds (500));
                }
            });
        }

        ~AudioThread()
        {
            stop.store (true);
            worker.join();
            rack.releaseResources();
        }

        std::atomic<int> blocks { 0 };

    private:
        ZMoxRackProcessor& rack;
        std::atomic<bool> stop { false };
        std::thread worker;
    };

    void openAndClose (ZMoxRackProcessor& rack, AudioThread& audio, bool onDesktop)
    {
        auto editor = openEditor (rack);
        if (onDesktop)
        {
            editor->addToDesktop (0);
            editor->setVisible (true);
        }
        for (int tick = 0; tick < 3; ++tick)
        {
            editor->timerCallback();
            pump (2);
        }

        // The audio thread finishes a block while each editor is open, however the threads are scheduled.
        const int seen = audio.blocks.load();
        EXPECT_TRUE (pumpUntil ([&] { return audio.blocks.load() != seen; }));

        editor.reset();
        pump (2);
    }

    /** Cycles on the desktop, and cycles measured off it: ZMOX_EDITOR_CYCLES (the sanitizer runs,
        where a cycle costs some thirty times as long and the sanitizer watches the heap itself),
        else a hundred, enough for a small leak per editor to add up past the limit below. */
    int cycleCount()
    {
        if (const char* text = std::getenv ("ZMOX_EDITOR_CYCLES"))
            return juce::jmax (1, std::atoi (text));
        return 100;
    }
}

TEST (EditorLifetime, HundredOpenAndCloseCyclesWhileAudioRunsLeaveNothingBehind)
{
    const bool onDesktop = haveDisplay();
    ZMoxRackProcessor rack;
    AudioThread audio (rack);
    const auto desktopComponents = juce::Desktop::getInstance().getNumComponents();

    const int cycles = cycleCount();
    for (int i = 0; i < cycles; ++i)
        openAndClose (rack, audio, onDesktop);

    // The heap is measured off the desktop: each X window leaves Xlib bookkeeping behind
    // until the display connection closes (none of it lost, as valgrind confirms), which
    // would drown what the editor itself might leak. The first cycles fill JUCE's lazily
    // made caches (fonts, glyphs).
    for (int i = 0; i < 10; ++i)
        openAndClose (rack, audio, false);
    const auto heapBefore = heapInUse();

    for (int i = 0; i < cycles; ++i)
        openAndClose (rack, audio, false);

    EXPECT_EQ (rack.getActiveEditor(), nullptr);
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), desktopComponents);
    EXPECT_EQ (dynamic_cast<VintageLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
    EXPECT_FALSE (rack.getControl().getFaultState().signalFault);

    // One editor holds far more than this; a leak per cycle would show a hundred times over.
    const auto growth = (long long) heapInUse() - (long long) heapBefore;
    EXPECT_LT (growth, 256 * 1024) << "heap grew by " << growth << " bytes over " << cycles << " editors";
}
