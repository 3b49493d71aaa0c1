// The rack's programs in this process: which one a restored project is at, and a program change
// that a host makes from its audio thread, which must wait for the message thread.

#include "support/AllocationCounter.h"
#include "support/LockCounter.h"
#include "support/RackTestUtils.h"
#include "support/UserFolders.h"
#include "units/FactoryCards.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

using namespace rack_test;

namespace
{
    using Values = std::map<juce::String, double>;

    Values valuesOf (ZMoxRackProcessor& rack)
    {
        Values values;
        const auto document = rack.createStateDocument();
        for (auto* param : document->getChildWithTagNameIterator ("PARAM"))
            values[param->getStringAttribute ("id")] = param->getDoubleAttribute ("value");
        return values;
    }

    /** What the panel's Load Patch makes of a fresh rack with that factory card. */
    Values loadPatchValues (int program)
    {
        ZMoxRackProcessor panel;
        panel.getControl().applyPatchDocument (zmox::patches::factoryCards()[(size_t) (program - ZMoxRackProcessor::firstCardProgram)].document().get(), true);
        return valuesOf (panel);
    }

    juce::MemoryBlock stateOf (ZMoxRackProcessor& rack)
    {
        juce::MemoryBlock block;
        rack.getStateInformation (block);
        return block;
    }

    /** Counts the rack's parameter changes, by the thread they came on. */
    struct ChangeThreads : juce::AudioProcessorParameter::Listener
    {
        explicit ChangeThreads (ZMoxRackProcessor& r) : rack (r)
        {
            for (auto* p : rack.getParameters())
                p->addListener (this);
        }

        ~ChangeThreads() override
        {
            for (auto* p : rack.getParameters())
                p->removeListener (this);
        }

        void parameterValueChanged (int, float) override
        {
            ++(juce::MessageManager::existsAndIsCurrentThread() ? onMessageThread : elsewhere);
        }

        void parameterGestureChanged (int, bool) override {}

        ZMoxRackProcessor& rack;
        std::atomic<int> onMessageThread { 0 }, elsewhere { 0 };
    };

    /**
        Runs blocks on a thread of its own, as a host's audio thread, asks for a program between two
        of them and runs a few more; returns once the thread has ended. What the call allocated and
        locked, and the program in force right after it, are what the audio thread saw.
    */
    struct AudioThreadRequest
    {
        std::size_t allocations = 0, locks = 0;
        int programRightAfter = -1;
    };

    AudioThreadRequest askOnTheAudioThread (ZMoxRackProcessor& rack, int program)
    {
        AudioThreadRequest seen;
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            auto blocks = [&] (int count)
            {
                for (int i = 0; i < count; ++i)
                {
                    buffer.clear();
                    rack.processBlock (buffer, midi);
                }
            };

            blocks (4);
            {
                const ScopedAllocationCounter allocations;
                const ScopedLockCounter locks;
                rack.setCurrentProgram (program);
                seen.allocations = allocations.count();
                seen.locks = locks.count();
            }
            seen.programRightAfter = rack.getCurrentProgram();
            blocks (4);
        });
        audio.join();
        return seen;
    }
}

using Programs = CleanUserFolders;

TEST_F (Programs, AProgramAskedForOnTheAudioThreadIsAppliedByTheMessageThread)
{
    ZMoxRackProcessor rack;
    rack.prepareToPlay (48000.0, 256);
    const int program = ZMoxRackProcessor::firstCardProgram + 1;
    const auto before = valuesOf (rack);
    ChangeThreads changes (rack);

    const auto seen = askOnTheAudioThread (rack, program);

    // On the audio thread the call only left the request: nothing allocated or locked, nothing set.
    EXPECT_EQ (seen.allocations, 0u);
    if (ScopedLockCounter::isAvailable())
    {
        EXPECT_EQ (seen.locks, 0u);
    }
    EXPECT_EQ (seen.programRightAfter, 0);
    EXPECT_EQ (changes.elsewhere.load(), 0);
    EXPECT_EQ (valuesOf (rack), before) << "nothing changes until the message thread takes the request";

    // The requests timer applies it: the card as Load Patch applies it, every change on the message thread.
    EXPECT_TRUE (pumpUntil ([&] { return rack.getCurrentProgram() == program; }));
    EXPECT_EQ (valuesOf (rack), loadPatchValues (program));
    EXPECT_GT (changes.onMessageThread.load(), 0);
    EXPECT_EQ (changes.elsewhere.load(), 0);
}

TEST_F (Programs, AProjectRestoredAfterAnAudioThreadsRequestStaysAsRestored)
{
    // The project: a card chosen and a control turned after it.
    ZMoxRackProcessor author;
    author.setCurrentProgram (ZMoxRackProcessor::firstCardProgram);
    setParameter (author, "outputTrim", -7.0f);
    const auto project = stateOf (author);

    ZMoxRackProcessor rack;
    rack.prepareToPlay (48000.0, 256);
    askOnTheAudioThread (rack, ZMoxRackProcessor::firstCardProgram + 2);

    // The host restores before the message thread has run its timers; the request came first.
    rack.setStateInformation (project.getData(), (int) project.getSize());
    EXPECT_TRUE (pumpUntilTimersFired());

    EXPECT_EQ (rack.getCurrentProgram(), ZMoxRackProcessor::firstCardProgram);
    EXPECT_EQ (valuesOf (rack), valuesOf (author));
}

TEST_F (Programs, ARestoredProjectIsAtTheProgramItNamesWithNoCardApplied)
{
    // A project saved with a card in force and a control turned since; its document names the
    // program as the case says, or names none as projects saved before there were programs.
    const auto cardName = zmox::patches::factoryCards()[1].name;
    struct Case { const char* what; std::optional<juce::String> named; int expected; };
    const Case cases[] = {
        { "a factory card",                  cardName,                     ZMoxRackProcessor::firstCardProgram + 1 },
        { "Default",                         juce::String ("Default"),     0 },
        { "no program (an older project)",   std::nullopt,                 0 },
        { "a card this build does not have", juce::String ("Velvet Bus"),  0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ZMoxRackProcessor author;
        author.setCurrentProgram (ZMoxRackProcessor::firstCardProgram + 1);
        setParameter (author, "outputTrim", -7.0f);
        auto document = author.createStateDocument();
        if (c.named.has_value())
            document->setAttribute (ZMoxRackProcessor::programAttribute, *c.named);
        else
            document->removeAttribute (ZMoxRackProcessor::programAttribute);
        juce::MemoryBlock project;
        juce::AudioProcessor::copyXmlToBinary (*document, project);

        // Restored into a rack at another program: the project's controls, the project's program.
        ZMoxRackProcessor rack;
        rack.setCurrentProgram (ZMoxRackProcessor::firstCardProgram + 2);
        rack.setStateInformation (project.getData(), (int) project.getSize());

        EXPECT_EQ (rack.getCurrentProgram(), c.expected);
        EXPECT_EQ (valuesOf (rack), valuesOf (author));
        EXPECT_EQ (rack.createStateDocument()->getStringAttribute (ZMoxRackProcessor::programAttribute),
                   rack.getProgramName (c.expected));
    }
}
