#include "core/ZMoxRackProcessor.h"
#include "editor/ZMoxRackEditor.h"

using zmox::EventCode;

namespace
{
    inline float dbToGain (double db) noexcept   { return (float) zmox::dbToGain (db); }
}

//==============================================================================
ZMoxRackProcessor::ZMoxRackProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, zmox::parameterTreeType, zmox::createParameterLayout())
{
    // Bound here as well as in prepareToPlay so that a block arriving before any
    // preparation still reads real values rather than the missing-parameter fallback.
    params.bind (parameters);

    eventLog.logEvent (EventCode::appStarted);
    startTimer (housekeepingTimer, 1000);
    startTimer (requestsTimer, 20);

    slotHost.onSlotsChanged = [this]
    {
        recomputeLatency();
        recomputeTail();
    };

    applyTolerancesToStages (unit.getTolerances());
    publishTolerances();

    adoptPinnedUnit();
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

    if (juce::MessageManager::existsAndIsCurrentThread())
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
    params.bind (parameters);
    preparedSampleRate = sampleRate;
    maxBlockSize = block;
    longestBlockReported = 0;

    const auto fs = sampleRate;
    const zmox::StageSetup hostSetup { fs, block };
    const auto trimCoefficient = 1.0 - std::exp (-1.0 / (0.005 * fs));
    inputTrimDb.setCoefficient (trimCoefficient);
    outputStage.setSettings (readOutputSettings());
    outputStage.prepare (hostSetup);

    sizeWorkBuffers (block);

    // No block runs while the engine prepares, so the latest unit goes straight to the stages.
    if (const auto* published = publishedTolerances.get())
    {
        appliedTolerancesGeneration = published->generation;
        applyTolerancesToStages (published->set);
    }

    // The delay capacity for the new rate is set before the tier recomputes the latency.
    slotHost.getChain().prepare (fs, block, readSlotSettings());

    tiers.prepare (fs, block);
    appliedTier = -1;
    applyQualityTier (false);
    prepareStages (hostSetup);

    // A hosted instance may wait for the message thread while it prepares, and code there may
    // wait for this lock.
    const juce::ScopedUnlock hostedPreparing (hostReportLock);
    slotHost.prepareAll (fs, block);

    // Whatever sounded before came from another stream: the output fades in from silence.
    fadeInPending.store (true);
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

void ZMoxRackProcessor::sizeWorkBuffers (int numSamples)
{
    dryCapture.setSize (2, numSamples, false, true, false);
    dryCapture.clear();
}

void ZMoxRackProcessor::prepareStages (const zmox::StageSetup& hostSetup)
{
    // The tiers prepare their own stages, at their own rates.
    summing.prepare (hostSetup);
    busEq.prepare (hostSetup);
    busComp.prepare (hostSetup);
}

void ZMoxRackProcessor::resetStages() noexcept
{
    // The EQ and compressor keep their buffers, whatever block size has been seen since they were sized.
    tiers.reset();
    summing.reset();
    busEq.reset();
    busComp.reset();
    outputStage.reset();
}

void ZMoxRackProcessor::applyQualityTier (bool onAudioThread)
{
    const int tier = params.quality.getChoice();
    if (tier == appliedTier)
        return;

    // Every tier delays by the same amount, so a change on the audio thread needs no new
    // latency: the tier that played fades out beside the new one.
    tiers.setTier (tier, onAudioThread);
    appliedTier = tier;

    const int index = zmox::QualityTiers::oversamplingIndexOf (tier);
    if (! onAudioThread)
        recomputeLatency();

    eventLog.logEvent (EventCode::osInit, index, 0, (float) (preparedSampleRate * (1 << index)));
    eventLog.logEvent (EventCode::qualityChanged, tier);
}

//==============================================================================
bool ZMoxRackProcessor::setSerial (std::int64_t serial)
{
    if (! unit.setSerial (serial))
        return false;

    unitEngine = zmox::versions::toleranceEngine;
    publishTolerances();
    return true;
}

std::int64_t ZMoxRackProcessor::rollNewSerial()
{
    const auto serial = unit.rollNewSerial();
    unitEngine = zmox::versions::toleranceEngine;
    publishTolerances();
    return serial;
}

void ZMoxRackProcessor::publishTolerances()
{
    auto next = std::make_unique<PublishedTolerances>();
    next->set = unit.getTolerances();
    next->generation = ++tolerancesGeneration;
    publishedTolerances.publish (std::move (next));
    publishedTolerances.collectGarbage();
}

void ZMoxRackProcessor::applyTolerancesToStages (const zmox::ToleranceSet& set) noexcept
{
    tiers.forEachChain ([&set] (zmox::TierChain& chain)
    {
        chain.preamp.setTolerances (set);
        chain.busSat.setTolerances (set);
        chain.console.setTolerances (set);
    });
    summing.setTolerances (set);
    busEq.setTolerances (set);
    busComp.setTolerances (set);
    outputStage.setTolerances (set);
}

//==============================================================================
void ZMoxRackProcessor::recomputeLatency()
{
    const juce::ScopedLock lock (hostReportLock);
    auto& chain = slotHost.getChain();
    const int slotLatency = chain.computeLatency (readSlotSettings());
    const int total = tiers.getLatencySamples() + slotLatency;
    const auto* line = dryDelay.get();

    if (total != reportedLatency || line == nullptr || line->latency() != slotLatency)
    {
        reportedLatency = total;

        // The tiers delay the dry signal by their share already; the line adds the slots'. A new
        // latency brings a new line, with room for the past of any latency the slots can
        // compensate, so that the output stage can carry the dry signal over into it.
        dryDelay.publish (zmox::makeDryDelayLine (slotLatency, chain.getCapacity()));
        setLatencySamples (total);
    }

    collectDryLines();
}

void ZMoxRackProcessor::collectDryLines()
{
    // The line the output stage holds is asked for only after the lines' retirements and the
    // blocks since: asked before, it can name an older line while a block is attaching the one
    // being retired, which would then be freed under it.
    dryDelay.collectGarbage ([this] { return outputStage.getAttachedLine(); });
}

int ZMoxRackProcessor::getDryDelayLatency() const noexcept
{
    const auto* line = dryDelay.get();
    return tiers.getLatencySamples() + (line != nullptr ? line->latency() : 0);
}

void ZMoxRackProcessor::recomputeTail()
{
    const juce::ScopedLock lock (hostReportLock);
    tailSeconds = slotHost.getChain().computeTail();
    updateHostDisplay();
}

void ZMoxRackProcessor::resetEngine()
{
    // The stages and counters belong to the audio thread: it applies that half at the start
    // of its next block. The flags the editor shows clear at once.
    engineResetRequested.store (true);
    slotHost.getChain().clearFaults();
    outputSafety.clearSignalFault();
    eventLog.logEvent (EventCode::engineReset);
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
    collectDryLines();
}

void ZMoxRackProcessor::takeAudioThreadRequests()
{
    // Both flags are taken: one recomputation answers both.
    if (latencyChanged.exchange (false) | slotHost.takeLatencyChange())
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
