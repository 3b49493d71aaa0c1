// The rack's last look at its output: what mutes a block, and what calls for a deep reset.

#include "engine/OutputSafety.h"
#include "support/RackTestUtils.h"

#include <gtest/gtest.h>

#include <limits>

using namespace rack_test;
using zmox::EventCode;

TEST (OutputSafety, OnlyInvalidOutputOfItsOwnCountsTowardTheDeepReset)
{
    // Each block is one letter: c clean, n NaN in the output, s silenced at a slot upstream.
    struct Case { const char* blocks; int deepResets; bool fault; };
    const Case cases[] = {
        { "sssssssss", 0, false },   // a faulting plug-in is its slot's business
        { "nnc nnc",   0, false },   // never three in a row
        { "nnsn",      0, false },   // a slot block is not one of the output's own
        { "nnn",       1, true  },
        { "nnnnnn",    2, true  },   // the count starts again after each reset
        { "cnnnc",     1, true  },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.blocks);
        zmox::EventLog log;
        zmox::OutputSafety safety (log);
        juce::AudioBuffer<float> buffer (2, 64);
        int deepResets = 0, muted = 0, invalidOrSlot = 0;

        for (const char* b = c.blocks; *b != 0; ++b)
        {
            if (*b == ' ')
                continue;

            buffer.clear();
            for (int i = 0; i < 64; ++i)
                buffer.setSample (0, i, 0.5f);
            if (*b == 'n')
                buffer.setSample (1, 17, std::numeric_limits<float>::quiet_NaN());

            deepResets += safety.check (buffer, 64, *b == 's') ? 1 : 0;
            muted += buffer.getMagnitude (0, 0, 64) == 0.0f ? 1 : 0;
            invalidOrSlot += *b != 'c' ? 1 : 0;
        }

        EXPECT_EQ (deepResets, c.deepResets);
        EXPECT_EQ (safety.hasSignalFault(), c.fault);
        EXPECT_EQ (muted, invalidOrSlot);
        EXPECT_EQ (eventsWithCode (log, EventCode::nanNuclearReset).size(), (size_t) c.deepResets);
        EXPECT_EQ (eventsWithCode (log, EventCode::nanDetected).size(), 1u) << "reported once";
    }
}

TEST (OutputSafety, HoldsSamplesWithinTheHardLimitAndForgetsOnReset)
{
    zmox::EventLog log;
    zmox::OutputSafety safety (log);
    juce::AudioBuffer<float> buffer (2, 4);
    const float in[] = { 9.0f, -9.0f, 3.9f, -0.1f }, out[] = { 4.0f, -4.0f, 3.9f, -0.1f };
    for (int i = 0; i < 4; ++i)
        buffer.setSample (1, i, in[i]);

    EXPECT_FALSE (safety.check (buffer, 4, false));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (buffer.getSample (1, i), out[i]);

    // Two bad blocks, an engine reset, two more: the reset started the count again.
    buffer.setSample (0, 0, std::numeric_limits<float>::infinity());
    for (int round = 0; round < 2; ++round)
    {
        for (int b = 0; b < 2; ++b)
        {
            buffer.setSample (0, 0, std::numeric_limits<float>::infinity());
            EXPECT_FALSE (safety.check (buffer, 4, false));
        }
        safety.clearCounters();
    }
    EXPECT_FALSE (safety.hasSignalFault());
    EXPECT_EQ (eventsWithCode (log, EventCode::nanDetected).size(), 2u) << "reported again after the reset";
}
