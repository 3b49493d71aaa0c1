// An object the audio thread reads through an atomic pointer while the message thread replaces
// it: a replaced object is freed only once no block can reach it, and never while the audio
// side still holds on to it beyond its blocks.

#include "hosting/AudioThreadEpoch.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
    struct Tracked
    {
        explicit Tracked (int& liveCount) : live (liveCount)   { ++live; }
        ~Tracked()                                              { --live; }
        int& live;
    };
}

TEST (PublishedObject, AnObjectABlockTookAsItWasReplacedLivesWhileTheAudioSideHoldsIt)
{
    // The output stage's dry line: a block takes the live object and keeps a pointer to it
    // after the block ("attached"), so the message thread may free a replaced object only when
    // it is not that one. Each case replaces the object at another point of such a block.
    enum class ReplacedAt { beforeBlock, afterTaking, afterAttaching, afterBlock };

    for (auto at : { ReplacedAt::beforeBlock, ReplacedAt::afterTaking, ReplacedAt::afterAttaching, ReplacedAt::afterBlock })
    {
        SCOPED_TRACE ((int) at);
        int live = 0;
        zmox::AudioThreadEpoch epoch;
        zmox::PublishedObject<Tracked> published { epoch };
        std::atomic<const Tracked*> attached { nullptr };
        const auto collect = [&] { published.collectGarbage ([&] { return attached.load(); }); };

        published.publish (std::make_unique<Tracked> (live));
        const auto replace = [&] { published.publish (std::make_unique<Tracked> (live)); collect(); };

        if (at == ReplacedAt::beforeBlock)
            replace();
        epoch.enter();
        const auto* taken = published.get();
        if (at == ReplacedAt::afterTaking)
            replace();
        attached.store (taken);
        if (at == ReplacedAt::afterAttaching)
            replace();
        epoch.leave();
        if (at == ReplacedAt::afterBlock)
            replace();

        // Whatever the message thread does next, the attached object stays; replaced before
        // the block, the first object was never taken and goes at once.
        collect();
        collect();
        const bool firstTaken = at != ReplacedAt::beforeBlock;
        EXPECT_EQ (live, firstTaken ? 2 : 1) << "the attached object was freed, or a replaced one kept";
        EXPECT_EQ (published.numRetired(), firstTaken ? 1u : 0u);

        // Once the audio side lets go, the next collection frees it.
        epoch.enter();
        attached.store (published.get());
        epoch.leave();
        collect();
        EXPECT_EQ (live, 1);
        EXPECT_EQ (published.numRetired(), 0u);
    }
}
