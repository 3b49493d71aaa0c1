#include "core/ZMoxRackProcessor.h"
#include "editor/ZMoxRackEditor.h"

using zmox::EventCode;

//==============================================================================
ZMoxRackProcessor::ZMoxRackProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, zmox::parameterTreeType, zmox::createParameterLayout())
{
    // The tree's values live as long as the tree: bound once, read from the first block on.
    parameterReader.bind (parameters);

    eventLog.logEvent (EventCode::appStarted);
    startTimer (housekeepingTimer, 1000);
    startTimer (requestsTimer, 20);

    slotHost.onSlotsChanged = [this]
    {
        recomputeLatency();
        recomputeTail();
    };

    control.adoptPinnedUnit();
}

ZMoxRackProcessor::~ZMoxRackProcessor()
{
    slotHost.setBlocksMayCome (false);
    stopTimer (housekeepingTimer);
    stopTimer (requestsTimer);
    eventLog.logEvent (EventCode::cleanExit);
    diagnostics.shutDown();
    slotHost.removeAll();
}

const juce::String ZMoxRackProcessor::getName() const
{
    return "zMox Deza";
}

bool ZMoxRackProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();

    if (out != juce::AudioChannelSet::stereo())
        return false;

    return in.isDisabled() || in == out;
}

double ZMoxRackProcessor::getTailLengthSeconds() const
{
    return tailSeconds + 0.5;
}

void ZMoxRackProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    // JUCE's wrappers call this from the audio thread before every block. The hosted plug-ins
    // hear of a change only, and on the message thread, where their hosts expect it: JUCE's LV2
    // host may replace its instance there.
    AudioProcessor::setNonRealtime (isNonRealtime);

    // Asking JUCE whether this is its message thread locks a mutex, which the audio thread must
    // not: the thread is compared with the one that created the rack, if that was the message
    // thread. Any other thread leaves the change to the requests timer.
    if (messageThreadAtStart != nullptr && juce::Thread::getCurrentThreadId() == messageThreadAtStart)
        forwardNonRealtime();
    else if (isNonRealtime != forwardedNonRealtimeSeen.load (std::memory_order_relaxed))
        nonRealtimeChanged.store (true);
}

void ZMoxRackProcessor::forwardNonRealtime()
{
    nonRealtimeChanged.store (false);
    const bool now = isNonRealtime();
    forwardedNonRealtimeSeen.store (now);

    if (now != forwardedNonRealtime)
    {
        forwardedNonRealtime = now;
        slotHost.setNonRealtime (now);
    }
}

juce::AudioProcessorEditor* ZMoxRackProcessor::createEditor()
{
    return new ZMoxRackEditor (*this);
}

//==============================================================================
void ZMoxRackProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const int block = juce::jmax (1, maximumExpectedSamplesPerBlock);
    signalStacks.forgetThreads();
    audioThreads.forget();

    // Hosts set these before preparing; callers that prepare directly (tools, tests)
    // must not look like a host that changed the rate behind the rack's back.
    if (std::abs (getSampleRate() - sampleRate) > 1.0)
        setRateAndBufferSizeDetails (sampleRate, block);

    if (juce::MessageManager::existsAndIsCurrentThread())
        forwardNonRealtime();

    prepareEngine (sampleRate, block);

    eventLog.logEvent (EventCode::prepared, (int) std::floor (sampleRate / 100.0), block);
    prepared.store (true, std::memory_order_release);
    slotHost.setBlocksMayCome (true);
}

void ZMoxRackProcessor::prepareEngine (double sampleRate, int block)
{
    // Inside a VST3 host on Linux, JUCE runs this processor's timers on a message thread of the
    // plug-in's own while the host prepares on its thread: what the timers read is rebuilt here.
    const juce::ScopedLock preparing (hostReportLock);
    preparedSampleRate = sampleRate;
    maxBlockSize = block;

    engine.prepare ({ sampleRate, block }, currentSettings());
    recomputeLatency();

    // A hosted instance may wait for the message thread while it prepares, and code there may
    // wait for this lock.
    const juce::ScopedUnlock hostedPreparing (hostReportLock);
    slotHost.prepareAll (sampleRate, block);
}

void ZMoxRackProcessor::releaseResources()
{
    // The hosted plug-ins are released too (JUCE's LV2 host deactivates its instance): blocks
    // until the next preparation pass silence instead of running them.
    prepared.store (false, std::memory_order_release);
    slotHost.setBlocksMayCome (false);
    slotHost.releaseAll();
}

zmox::SlotHost::Stream ZMoxRackProcessor::currentStream() const
{
    return { preparedSampleRate, maxBlockSize.load(), getPlayHead(), isNonRealtime() };
}

zmox::RackSettings ZMoxRackProcessor::currentSettings() const noexcept
{
    zmox::RackSettings settings;
    parameterReader.read (settings);
    return settings;
}

//==============================================================================
void ZMoxRackProcessor::recomputeLatency()
{
    const juce::ScopedLock lock (hostReportLock);
    const auto latency = engine.updateLatency (currentSettings().slots);
    if (latency.changed)
        setLatencySamples (latency.total);

    engine.collectGarbage();
}

void ZMoxRackProcessor::recomputeTail()
{
    const juce::ScopedLock lock (hostReportLock);
    tailSeconds = slotHost.getChain().computeTail();
    updateHostDisplay();
}

void ZMoxRackProcessor::timerCallback (int timerId)
{
    // A tick that finds a host call inside the engine on another thread leaves its work to the
    // next tick rather than hold up the message thread, which that call's plug-ins may need.
    const juce::ScopedTryLock notPreparing (hostReportLock);
    if (! notPreparing.isLocked())
        return;

    if (timerId == requestsTimer)
    {
        takeAudioThreadRequests();
        return;
    }

    timerTicked = true;
    diagnostics.timerTick();
    slotHost.releaseRetired();

    // A replaced dry line lives on while the output stage still holds it.
    const juce::ScopedLock lock (hostReportLock);
    engine.collectGarbage();
}

void ZMoxRackProcessor::takeAudioThreadRequests()
{
    // Both flags are taken: one recomputation answers both.
    if (engine.takeRoutingChange() | slotHost.takeLatencyChange())
        recomputeLatency();

    if (nonRealtimeChanged.load())
        forwardNonRealtime();

    applyRequestedRate();

    // A program asked for on the audio thread; a restore or a later choice since has cleared it.
    if (const int program = requestedProgram.exchange (-1); program >= 0 && program != currentProgram.load())
        applyProgram (program);
}

void ZMoxRackProcessor::applyRequestedRate()
{
    int expected = 1;
    if (! rateChangeState.compare_exchange_strong (expected, 2, std::memory_order_acq_rel))
        return;

    const auto oldRate = preparedSampleRate;

    // The audio thread is held silent until this finishes, so everything is prepared afresh as
    // for the host's own preparation, the hosted plug-ins included (they would run on at the old
    // rate otherwise). Never shrink: the host may send the longer block again.
    prepareEngine (requestedSampleRate, juce::jmax (maxBlockSize.load(), requestedBlockSize));

    eventLog.logEvent (EventCode::rateChanged, (int) std::floor (oldRate / 100.0),
                       (int) std::floor (preparedSampleRate / 100.0));
    rateChangeState.store (0, std::memory_order_release);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ZMoxRackProcessor();
}
