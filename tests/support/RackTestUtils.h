#pragma once

#include "core/ZMoxRackProcessor.h"
#include "support/SignalUtils.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace rack_test
{
    inline void setParameter (ZMoxRackProcessor& rack, const juce::String& id, float realValue)
    {
        auto* p = rack.getParameterTree().getParameter (id);
        /* The setter takes a 0 to 1 value, so the real value goes through the parameter's own
           range first. The id must exist. */
        p->setValueNotifyingHost (p->convertTo0to1 (realValue));
    }

    /** Runs the message loop for a while. Nothing asynchronous is sure to have happened after it. */
    inline void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    /**
        Runs the message loop until done() holds, and says whether it did. The timeout only turns
        a hang into a failure: a loaded machine may take seconds to deliver what an idle one
        delivers at once, so nothing should wait for less.
    */
    inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 30000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        }

        return true;
    }

    /**
        Runs the message loop until every message posted before the call (callAsync, a button's
        triggerClick, an AsyncUpdater) has been delivered: JUCE's queue is first in, first out,
        so a message posted now arrives after them. What a test asserts did not happen in answer
        to such a message is then shown not to happen, rather than not to have happened yet.
    */
    inline bool pumpUntilPostedMessagesDelivered()
    {
        // Shared, so that a marker delivered after a timeout has somewhere to write.
        auto delivered = std::make_shared<bool> (false);
        juce::MessageManager::callAsync ([delivered] { *delivered = true; });
        return pumpUntil ([delivered] { return *delivered; });
    }

    /**
        Runs the message loop until every timer that was running at the call with a period of up to
        periodMs has fired since. JUCE calls due timers in the order of the time they have left, and
        a timer started now has periodMs left, no less than any of them: once it has fired, so have
        they. The rack's requests timer (20 ms) has then acted on what the audio thread or a hosted
        plug-in raised before the call, and an editor's refresh timer (33 ms) has run.
    */
    inline bool pumpUntilTimersFired (int periodMs = 100)
    {
        struct Marker : juce::Timer
        {
            void timerCallback() override
            {
                fired = true;
                stopTimer();
            }

            bool fired = false;
        };

        Marker marker;
        marker.startTimer (periodMs);
        const bool fired = pumpUntil ([&] { return marker.fired; });
        marker.stopTimer();
        return fired;
    }
}
