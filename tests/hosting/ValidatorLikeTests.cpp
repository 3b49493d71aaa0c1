// The built bundle put through what a strict plug-in validator does to a plug-in, in the way it
// does it: the checks run on a validation thread of their own, instances are created, shown and
// deleted on the message thread, audio runs on the validation thread or on a thread beside it,
// and every check ends by deleting its instance. ZMOX_VALIDATOR_REPEATS sets how many times the
// whole sequence runs (once by default); scripts/sanitizers.sh runs it under AddressSanitizer
// and ThreadSanitizer.

#include "diagnostics/DiagnosticsFiles.h"
#include "editor/EditorTestSupport.h"
#include "support/BundleLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace
{
    const juce::String rackBundle = ZMOX_RACK_BUNDLE;

    int sequenceRepeats()
    {
        if (const char* text = std::getenv ("ZMOX_VALIDATOR_REPEATS"))
            return juce::jmax (1, std::atoi (text));
        return 1;
    }

    // Only turns a hang into a failure: sanitizer builds are many times slower than Release.
    constexpr int hangGuardMs = 10 * 60 * 1000;

    [[noreturn]] void abortHung (const char* what)
    {
        // A job still queued or running would touch the waiting thread's stack: nothing can go on.
        std::fprintf (stderr, "ValidatorLike: no progress while %s\n", what);
        std::fflush (stderr);
        std::abort();
    }

    /** Runs a job on the message thread and returns once it has run, as a validator marshals its calls. */
    void onMessageThread (const std::function<void()>& job)
    {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        {
            job();
            return;
        }

        juce::WaitableEvent done;
        juce::MessageManager::callAsync ([&] { job(); done.signal(); });
        if (! done.wait (hangGuardMs))
            abortHung ("waiting for the message thread");
    }

    /**
        Lets the validation thread wait until the message thread has started a dispatch round
        after everything handed to it so far. JUCE 7.0.5's Linux run loop calls every callback
        its round collected, even one whose owner an earlier callback of the round deleted: a
        round that saw a hosted editor's descriptors and then deletes the last instance has its
        VST3 host call into the host's freed run loop (JUCE's, with any JUCE plug-in). Instances
        are deleted in a round of their own, so the harness's own host stays sound.
    */
    class DispatchRounds
    {
    public:
        DispatchRounds()
        {
            if (pipe2 (fds, O_CLOEXEC) != 0)
                std::abort();

            onMessageThread ([this]
            {
                juce::LinuxEventLoop::registerFdCallback (fds[0], [this] (int fd)
                {
                    char byte;
                    if (read (fd, &byte, 1) == 1)
                        begun.signal();
                });
            });
        }

        ~DispatchRounds()
        {
            juce::LinuxEventLoop::unregisterFdCallback (fds[0]);
            ::close (fds[0]);
            ::close (fds[1]);
        }

        void waitForNext()
        {
            const char byte = 1;
            if (write (fds[1], &byte, 1) != 1 || ! begun.wait (hangGuardMs))
                abortHung ("waiting for a dispatch round");
        }

    private:
        int fds[2] {};
        juce::WaitableEvent begun;
    };

    DispatchRounds& dispatchRounds()
    {
        static DispatchRounds rounds;
        return rounds;
    }

    /** Deletes on the message thread, as a validator deletes instances and editors, early returns included. */
    struct DeleteOnMessageThread
    {
        void operator() (juce::AudioProcessorEditor* editor) const
        {
            onMessageThread ([editor] { delete editor; });
        }

        void operator() (juce::AudioPluginInstance* instance) const
        {
            if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                dispatchRounds().waitForNext();

            onMessageThread ([instance] { delete instance; });
        }
    };

    using Plugin = juce::AudioPluginInstance;
    using PluginPtr = std::unique_ptr<Plugin, DeleteOnMessageThread>;
    using EditorPtr = std::unique_ptr<juce::AudioProcessorEditor, DeleteOnMessageThread>;

    PluginPtr open (double rate = 44100.0, int block = 512)
    {
        PluginPtr plugin;
        onMessageThread ([&] { plugin.reset (rack_test::loadBundle (rackBundle, rate, block).release()); });
        return plugin;
    }

    void close (PluginPtr& plugin)
    {
        plugin.reset();
    }

    // The VST3 host activates and deactivates on the message thread, as the format requires.
    void prepare (Plugin& plugin, double rate, int block)
    {
        onMessageThread ([&] { plugin.prepareToPlay (rate, block); });
    }

    void release (Plugin& plugin)
    {
        onMessageThread ([&] { plugin.releaseResources(); });
    }

    EditorPtr showEditor (Plugin& plugin)
    {
        EditorPtr editor;
        onMessageThread ([&]
        {
            editor.reset (plugin.createEditorIfNeeded());
            if (editor != nullptr)
            {
                editor->addToDesktop (0);
                editor->setVisible (true);
            }
        });
        return editor;
    }

    void hideEditor (EditorPtr& editor)
    {
        editor.reset();
    }

    /**
        Lets the message thread run an open editor's timers and repaints for a few rounds. The
        rounds are counted by a timer of the host's own: a dispatch loop run inside a message
        would re-enter JUCE 7.0.5's Linux run loop, which keeps its pending callbacks in one
        vector and so cannot be re-entered.
    */
    void idleEditor()
    {
        struct Rounds : juce::Timer
        {
            void timerCallback() override
            {
                if (--left == 0)
                {
                    stopTimer();
                    done.signal();
                }
            }

            int left = 4;
            juce::WaitableEvent done;
        };

        auto rounds = std::make_unique<Rounds>();
        rounds->startTimer (10);
        if (! rounds->done.wait (hangGuardMs))
            abortHung ("idling an editor");
        onMessageThread ([&] { rounds.reset(); });
    }

    bool allFinite (const juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    return false;
        return true;
    }

    /** A host's side of the audio: noise in, one block at a time. */
    struct Blocks
    {
        Blocks (Plugin& p, int maxBlock, juce::int64 seed)
            : plugin (p),
              buffer (juce::jmax (2, juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels())), maxBlock),
              random (seed)
        {
        }

        /** Returns whether everything that came out was finite. */
        bool run (int numSamples, const std::function<void (int samplePosition)>& beforeSubBlock = {}, int subBlock = 0)
        {
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), numSamples);
            for (int ch = 0; ch < view.getNumChannels(); ++ch)
                for (int i = 0; i < numSamples; ++i)
                    view.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

            if (subBlock <= 0)
            {
                midi.clear();
                plugin.processBlock (view, midi);
                return allFinite (view);
            }

            // Automation as a validator does it: values change between short calls of one block.
            bool finite = true;
            for (int start = 0; start < numSamples; start += subBlock)
            {
                const int length = juce::jmin (subBlock, numSamples - start);
                if (beforeSubBlock)
                    beforeSubBlock (start);

                float* const* channels = view.getArrayOfWritePointers();
                std::vector<float*> piece;
                for (int ch = 0; ch < view.getNumChannels(); ++ch)
                    piece.push_back (channels[ch] + start);

                juce::AudioBuffer<float> part (piece.data(), (int) piece.size(), length);
                midi.clear();
                plugin.processBlock (part, midi);
                finite = finite && allFinite (part);
            }
            return finite;
        }

        Plugin& plugin;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
        juce::Random random;
    };

    /** Processes blocks back to back on a thread of its own, as a host's audio thread does, until stopped. */
    class AudioThread
    {
    public:
        AudioThread (Plugin& p, int blockSize, juce::int64 seed)
            : blocks (p, blockSize, seed), size (blockSize), thread ([this] { run(); })
        {
        }

        ~AudioThread()   { stop(); }

        void stop()
        {
            running.store (false);
            if (thread.joinable())
                thread.join();
        }

        /** Waits until this many more blocks have been processed. */
        void waitForBlocks (int count)
        {
            const auto target = processed.load() + count;
            while (processed.load() < target)
                if (! blockDone.wait (hangGuardMs))
                    abortHung ("waiting for the audio thread");
        }

        bool sawNonFinite() const   { return nonFinite.load(); }

    private:
        void run()
        {
            while (running.load())
            {
                if (! blocks.run (size))
                    nonFinite.store (true);
                processed.fetch_add (1);
                blockDone.signal();
            }
        }

        Blocks blocks;
        const int size;
        std::atomic<bool> running { true }, nonFinite { false };
        std::atomic<int> processed { 0 };
        juce::WaitableEvent blockDone;
        std::thread thread;
    };

    std::vector<juce::AudioProcessorParameter*> parametersOf (Plugin& plugin)
    {
        const auto& all = plugin.getParameters();
        return { all.begin(), all.end() };
    }

    void setRandomValues (Plugin& plugin, juce::Random& random)
    {
        for (auto* p : parametersOf (plugin))
            p->setValue (random.nextFloat());
    }

    juce::MemoryBlock stateOf (Plugin& plugin)
    {
        juce::MemoryBlock state;
        plugin.getStateInformation (state);
        return state;
    }

    //==============================================================================
    // The checks, in a validator's order. Each opens its own instance and deletes it at the end.

    void openAndCloseColdAndWarm()
    {
        for (int i = 0; i < 3; ++i)
        {
            auto plugin = open();
            ASSERT_NE (plugin, nullptr) << rackBundle;
            close (plugin);
        }

        auto held = open();
        ASSERT_NE (held, nullptr);
        for (int i = 0; i < 3; ++i)
        {
            auto plugin = open();
            ASSERT_NE (plugin, nullptr);
            close (plugin);
        }

        std::vector<PluginPtr> several;
        for (int i = 0; i < 3; ++i)
            several.push_back (open());
        for (auto& plugin : several)
            close (plugin);
        close (held);
    }

    void infoProgramsAndBuses()
    {
        auto plugin = open();
        ASSERT_NE (plugin, nullptr);

        EXPECT_EQ (plugin->getName(), "zMox Deza");
        EXPECT_EQ (plugin->getPluginDescription().pluginFormatName, "VST3");
        EXPECT_GE (plugin->getTailLengthSeconds(), 0.0);
        EXPECT_GE (plugin->getLatencySamples(), 0);
        EXPECT_TRUE (plugin->hasEditor());

        const int current = plugin->getCurrentProgram();
        for (int i = 0; i < plugin->getNumPrograms(); ++i)
        {
            EXPECT_FALSE (plugin->getProgramName (i).isEmpty()) << i;
            plugin->setCurrentProgram (i);
        }
        plugin->setCurrentProgram (current);

        const juce::AudioChannelSet sets[] = {
            juce::AudioChannelSet::disabled(), juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(),
            juce::AudioChannelSet::createLCR(), juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::create5point1(),
            juce::AudioChannelSet::create7point1(), juce::AudioChannelSet::discreteChannels (3)
        };

        for (bool isInput : { true, false })
        {
            ASSERT_GE (plugin->getBusCount (isInput), 1);
            for (int b = 0; b < plugin->getBusCount (isInput); ++b)
            {
                auto* bus = plugin->getBus (isInput, b);
                EXPECT_FALSE (bus->getName().isEmpty());
                EXPECT_EQ (bus->getDefaultLayout(), juce::AudioChannelSet::stereo());
                for (const auto& set : sets)
                    (void) bus->isLayoutSupported (set);
            }
        }

        close (plugin);
    }

    void editorOpenedAndClosed (bool display)
    {
        if (! display)
            return;

        auto plugin = open();
        ASSERT_NE (plugin, nullptr);

        for (int i = 0; i < 2; ++i)
        {
            auto editor = showEditor (*plugin);
            ASSERT_NE (editor, nullptr);
            idleEditor();
            hideEditor (editor);
        }

        // Opened while audio runs on another thread.
        prepare (*plugin, 44100.0, 512);
        {
            AudioThread audio (*plugin, 512, 11);
            for (int i = 0; i < 2; ++i)
            {
                auto editor = showEditor (*plugin);
                ASSERT_NE (editor, nullptr);
                audio.waitForBlocks (8);
                hideEditor (editor);
                audio.waitForBlocks (2);
            }
            audio.stop();
            EXPECT_FALSE (audio.sawNonFinite());
        }

        // The instance deleted right after its editor, still prepared.
        auto editor = showEditor (*plugin);
        ASSERT_NE (editor, nullptr);
        idleEditor();
        hideEditor (editor);
        close (plugin);
    }

    void audioAtEveryRateAndBlockSize (juce::int64 seed)
    {
        auto plugin = open();
        ASSERT_NE (plugin, nullptr);

        for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
            for (int block : { 64, 128, 256, 512, 1024 })
            {
                release (*plugin);
                prepare (*plugin, rate, block);
                Blocks blocks (*plugin, block, seed);
                for (int i = 0; i < 4; ++i)
                    ASSERT_TRUE (blocks.run (block)) << rate << " Hz, block " << block;
            }

        // Odd sizes, and preparation again without a release in between.
        for (int block : { 31, 100, 333, 1000 })
        {
            prepare (*plugin, 48000.0, block);
            Blocks blocks (*plugin, block, seed);
            for (int n : { block, 1, block / 2, block })
                ASSERT_TRUE (blocks.run (n)) << "block " << n << " of " << block;
        }

        release (*plugin);
        close (plugin);
    }

    /** When a rack instance last wrote its rolling report: its once-a-second housekeeping does. */
    juce::Time newestReport()
    {
        juce::Time newest;
        for (const auto& file : zmox::DiagnosticsFiles::getFolder().findChildFiles (juce::File::findFiles, false, "*_diag.txt"))
            newest = juce::jmax (newest, file.getLastModificationTime());
        return newest;
    }

    void releaseAndPrepareRepeatedly (juce::Random& random)
    {
        auto plugin = open();
        ASSERT_NE (plugin, nullptr);

        // The calls go on until the instance's own housekeeping has run in the middle of them,
        // as it does in a validator's longer runs.
        const auto reportBefore = newestReport();
        const auto started = juce::Time::getMillisecondCounter();
        const double rates[] = { 44100.0, 48000.0, 96000.0, 192000.0 };
        for (int i = 0; i < 8 || newestReport() <= reportBefore; ++i)
        {
            if (juce::Time::getMillisecondCounter() - started > (juce::uint32) hangGuardMs)
                abortHung ("waiting for the rack's housekeeping");

            const auto rate = rates[random.nextInt (4)];
            const int block = 64 << random.nextInt (5);
            prepare (*plugin, rate, block);
            Blocks blocks (*plugin, block, random.nextInt());
            ASSERT_TRUE (blocks.run (block));
            release (*plugin);
        }

        close (plugin);
    }

    void stateSavedAndRestored (juce::Random& random, bool display)
    {
        auto plugin = open();
        ASSERT_NE (plugin, nullptr);

        setRandomValues (*plugin, random);
        const auto saved = stateOf (*plugin);
        ASSERT_GT (saved.getSize(), 0u);

        setRandomValues (*plugin, random);
        plugin->setStateInformation (saved.getData(), (int) saved.getSize());
        EXPECT_EQ (stateOf (*plugin), saved);

        // Saved and restored on this thread while audio runs on another, and with the editor open.
        prepare (*plugin, 48000.0, 256);
        {
            AudioThread audio (*plugin, 256, random.nextInt());
            EditorPtr editor = display ? showEditor (*plugin) : nullptr;

            for (int i = 0; i < 6; ++i)
            {
                setRandomValues (*plugin, random);
                const auto state = stateOf (*plugin);
                plugin->setStateInformation (saved.getData(), (int) saved.getSize());
                audio.waitForBlocks (1);
                plugin->setStateInformation (state.getData(), (int) state.getSize());
            }

            if (editor != nullptr)
                hideEditor (editor);
            audio.stop();
            EXPECT_FALSE (audio.sawNonFinite());
        }

        release (*plugin);
        close (plugin);
    }

    void automatedFromTheAudioThread (juce::Random& random, bool display)
    {
        auto plugin = open();
        ASSERT_NE (plugin, nullptr);
        const auto parameters = parametersOf (*plugin);
        ASSERT_FALSE (parameters.empty());

        for (bool withEditor : { false, true })
        {
            if (withEditor && ! display)
                continue;

            prepare (*plugin, 44100.0, 512);
            EditorPtr editor = withEditor ? showEditor (*plugin) : nullptr;
            Blocks blocks (*plugin, 512, random.nextInt());

            for (int i = 0; i < 16; ++i)
                ASSERT_TRUE (blocks.run (512, [&] (int)
                {
                    for (int k = 0; k < 4; ++k)
                        parameters[(size_t) random.nextInt ((int) parameters.size())]->setValue (random.nextFloat());
                }, 32 + random.nextInt (96))) << "block " << i;

            if (editor != nullptr)
                hideEditor (editor);
            release (*plugin);
        }

        close (plugin);
    }

    void parametersSetFromSeveralThreads (juce::Random& random)
    {
        auto plugin = open();
        ASSERT_NE (plugin, nullptr);
        const auto parameters = parametersOf (*plugin);

        prepare (*plugin, 48000.0, 256);
        juce::WaitableEvent go (true), started[2];

        auto setter = [&] (int index, juce::int64 seed)
        {
            juce::Random own (seed);
            started[index].signal();
            if (! go.wait (hangGuardMs))
                abortHung ("waiting for the audio to start");
            for (int round = 0; round < 4; ++round)
                for (auto* p : parameters)
                    p->setValue (own.nextFloat());
        };

        std::thread first (setter, 0, random.nextInt64());
        std::thread second (setter, 1, random.nextInt64());
        for (auto& s : started)
            if (! s.wait (hangGuardMs))
                abortHung ("starting the parameter threads");

        // The message thread joins in, as an editor's controls would.
        juce::MessageManager::callAsync ([parameters, seed = random.nextInt64()]
        {
            juce::Random own (seed);
            for (auto* p : parameters)
                p->setValueNotifyingHost (own.nextFloat());
        });

        go.signal();
        Blocks blocks (*plugin, 256, random.nextInt());
        for (int i = 0; i < 24; ++i)
        {
            for (int k = 0; k < 8; ++k)
                parameters[(size_t) random.nextInt ((int) parameters.size())]->setValue (random.nextFloat());
            EXPECT_TRUE (blocks.run (256)) << "block " << i;
        }

        first.join();
        second.join();
        onMessageThread ([] {});   // the message thread's round has run
        release (*plugin);
        close (plugin);
    }

    void everyParameterFuzzed (juce::Random& random)
    {
        auto plugin = open();
        ASSERT_NE (plugin, nullptr);
        prepare (*plugin, 44100.0, 128);
        Blocks blocks (*plugin, 128, random.nextInt());

        for (auto* p : parametersOf (*plugin))
        {
            (void) p->getName (64);
            (void) p->getLabel();
            (void) p->getNumSteps();
            (void) p->isDiscrete();
            (void) p->isBoolean();
            (void) p->getDefaultValue();

            for (int k = 0; k < 3; ++k)
            {
                const auto value = random.nextFloat();
                p->setValue (value);
                const auto text = p->getText (value, 1024);
                (void) p->getValueForText (text);
                (void) p->getCurrentValueAsText();
                EXPECT_TRUE (std::isfinite (p->getValue()));
            }
        }

        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE (blocks.run (128)) << "block " << i;

        release (*plugin);
        close (plugin);
    }

    void busesDisabledAndTheDefaultRestored (juce::Random& random)
    {
        auto plugin = open();
        ASSERT_NE (plugin, nullptr);
        const auto defaults = plugin->getBusesLayout();

        for (bool isInput : { true, false })
            for (int b = 0; b < plugin->getBusCount (isInput); ++b)
            {
                release (*plugin);
                auto* bus = plugin->getBus (isInput, b);
                const bool wasEnabled = bus->isEnabled();
                bus->enable (! wasEnabled);

                prepare (*plugin, 48000.0, 256);
                Blocks blocks (*plugin, 256, random.nextInt());
                EXPECT_TRUE (blocks.run (256));
                release (*plugin);
                bus->enable (wasEnabled);
            }

        release (*plugin);
        plugin->disableNonMainBuses();
        EXPECT_TRUE (plugin->setBusesLayout (defaults));
        EXPECT_TRUE (plugin->getBusesLayout() == defaults);

        prepare (*plugin, 48000.0, 256);
        Blocks blocks (*plugin, 256, random.nextInt());
        EXPECT_TRUE (blocks.run (256));
        release (*plugin);
        close (plugin);
    }

    void runSequence (juce::int64 seed, bool display)
    {
        juce::Random random (seed);
        openAndCloseColdAndWarm();
        infoProgramsAndBuses();
        editorOpenedAndClosed (display);
        audioAtEveryRateAndBlockSize (seed);
        releaseAndPrepareRepeatedly (random);
        stateSavedAndRestored (random, display);
        automatedFromTheAudioThread (random, display);
        parametersSetFromSeveralThreads (random);
        everyParameterFuzzed (random);
        busesDisabledAndTheDefaultRestored (random);
    }
}

TEST (ValidatorLike, StrictSequenceRunsThroughTheBuiltBundle)
{
    const bool display = editor_test::haveDisplay();
    const int repeats = sequenceRepeats();

    // The message thread only serves: it runs what the validation thread hands it and the
    // editors' and plug-ins' own messages, until the sequences are done.
    std::atomic<bool> finished { false };
    std::thread validation ([&]
    {
        for (int i = 0; i < repeats && ! testing::Test::HasFatalFailure(); ++i)
        {
            SCOPED_TRACE ("sequence " + std::to_string (i + 1) + " of " + std::to_string (repeats));
            runSequence (20260101 + i, display);
        }
        finished.store (true);
    });

    while (! finished.load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    validation.join();

    if (! display)
        std::printf ("(no display: editors were not opened; run under xvfb-run)\n");
}
