// One block from the rack's input to its output, and what prepares and resets it.

#include "engine/RackEngine.h"
#include "dsp/DspMath.h"

namespace zmox
{

namespace
{
    inline float floatGainOf (double db) noexcept   { return (float) dbToGain (db); }

    template <typename Meter>
    void publishPeaks (Meter& meter, const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
    {
        meter.left.set (peakDb (buffer.getReadPointer (0), numSamples));
        meter.right.set (peakDb (buffer.getReadPointer (1), numSamples));
    }
}

RackEngine::RackEngine (EventLog& log, AudioThreadEpoch& epoch, SlotChain& slotChain)
    : eventLog (log), audioEpoch (epoch), chain (slotChain)
{
}

//==============================================================================
void RackEngine::prepare (const StageSetup& newSetup, const RackSettings& settings)
{
    setup = newSetup;
    longestBlockReported = 0;

    const auto fs = setup.sampleRate;
    inputTrimDb.setCoefficient (1.0 - std::exp (-1.0 / (0.005 * fs)));
    // The mix starts where the settings stand rather than gliding in from a default.
    outputStage.setSettings (settings.output);
    outputStage.prepare (setup);

    dryCapture.setSize (2, setup.maxBlockSize, false, true, false);
    dryCapture.clear();

    // No block runs while the engine prepares, so the latest unit goes straight to the stages.
    if (const auto* published = publishedTolerances.get())
    {
        appliedTolerancesGeneration = published->generation;
        applyTolerancesToStages (published->set);
    }

    // The delay capacity for the new rate is set before the tier recomputes the latency.
    chain.prepare (fs, setup.maxBlockSize, settings.slots);

    tiers.prepare (fs, setup.maxBlockSize);
    appliedTier = -1;
    applyTier (settings.quality, false);

    // The tiers prepare their own stages, at their own rates.
    summing.prepare (setup);
    busEq.prepare (setup);
    busComp.prepare (setup);

    // Whatever sounded before came from another stream: the output fades in from silence.
    fadeInPending.store (true);
}

void RackEngine::reset() noexcept
{
    // The EQ and compressor keep their buffers, whatever block size has been seen since they were sized.
    tiers.reset();
    summing.reset();
    busEq.reset();
    busComp.reset();
    outputStage.reset();
}

bool RackEngine::applyTier (int tier, bool onAudioThread)
{
    if (tier == appliedTier)
        return false;

    // Every tier delays by the same amount, so a change on the audio thread needs no new
    // latency: the tier that played fades out beside the new one.
    tiers.setTier (tier, onAudioThread);
    appliedTier = tier;

    const int index = QualityTiers::oversamplingIndexOf (tier);
    eventLog.logEvent (EventCode::osInit, index, 0, (float) (setup.sampleRate * (1 << index)));
    eventLog.logEvent (EventCode::qualityChanged, tier);
    return true;
}

//==============================================================================
void RackEngine::setTolerances (const ToleranceSet& set)
{
    auto next = std::make_unique<PublishedTolerances>();
    next->set = set;
    next->generation = ++tolerancesGeneration;
    publishedTolerances.publish (std::move (next));
    publishedTolerances.collectGarbage();
}

void RackEngine::takePublishedTolerances() noexcept
{
    if (const auto* published = publishedTolerances.get())
        if (published->generation != appliedTolerancesGeneration)
        {
            appliedTolerancesGeneration = published->generation;
            applyTolerancesToStages (published->set);
        }
}

void RackEngine::applyTolerancesToStages (const ToleranceSet& set) noexcept
{
    tiers.forEachChain ([&set] (TierChain& tierChain)
    {
        tierChain.preamp.setTolerances (set);
        tierChain.busSat.setTolerances (set);
        tierChain.console.setTolerances (set);
    });
    summing.setTolerances (set);
    busEq.setTolerances (set);
    busComp.setTolerances (set);
    outputStage.setTolerances (set);
}

RackEngine::Latency RackEngine::updateLatency (const SlotSettingsArray& slots)
{
    const int slotLatency = chain.computeLatency (slots);
    const int total = tiers.getLatencySamples() + slotLatency;
    const auto* line = dryDelay.get();

    if (total == latency && line != nullptr && line->latency() == slotLatency)
        return { total, false };

    latency = total;

    // The tiers delay the dry signal by their share already; the line adds the slots'. A new
    // latency brings a new line, with room for the past of any latency the slots can
    // compensate, so that the output stage can carry the dry signal over into it.
    dryDelay.publish (makeDryDelayLine (slotLatency, chain.getCapacity()));
    return { total, true };
}

int RackEngine::getDryDelayLatency() const noexcept
{
    const auto* line = dryDelay.get();
    return tiers.getLatencySamples() + (line != nullptr ? line->latency() : 0);
}

void RackEngine::collectGarbage()
{
    // The line the output stage holds is asked for only after the lines' retirements and the
    // blocks since: asked before, it can name an older line while a block is attaching the one
    // being retired, which would then be freed under it.
    dryDelay.collectGarbage ([this] { return outputStage.getAttachedLine(); });
    publishedTolerances.collectGarbage();
}

void RackEngine::requestReset()
{
    // The stages and counters belong to the audio thread: it applies that half at the start
    // of its next block. The flags the editor shows clear at once.
    resetRequested.store (true);
    chain.clearFaults();
    outputSafety.clearSignalFault();
    eventLog.logEvent (EventCode::engineReset);
}

void RackEngine::applyReset() noexcept
{
    reset();
    chain.clearCounters();
    outputSafety.clearCounters();
}

//==============================================================================
void RackEngine::process (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, const RackSettings& settings) noexcept
{
    // Whoever calls, the stages run with denormals flushed, so every caller hears the same sound.
    const juce::ScopedNoDenormals noDenormals;
    bypassedLastBlock = false;

    takePublishedTolerances();

    if (resetRequested.exchange (false))
        applyReset();

    if (settings.quality != appliedTier)
        applyTier (settings.quality, true);

    const int n = buffer.getNumSamples();
    const int most = setup.maxBlockSize;
    if (n <= most)
    {
        processPiece (buffer, midi, 0, settings);
        return;
    }

    // A host that sends more than it promised: every stage, buffer and hosted plug-in was
    // prepared for less, so the block runs in pieces of that size. Nothing is re-prepared,
    // so no filter forgets its state mid-signal and nothing is allocated here.
    if (n > longestBlockReported)
    {
        longestBlockReported = n;
        eventLog.logEvent (EventCode::blockSizeGrown, n & 0xFFFF, QualityTiers::oversamplingIndexOf (tiers.getTier()));
    }

    for (int start = 0; start < n; start += most)
    {
        const int length = juce::jmin (most, n - start);
        float* piece[2] = { buffer.getWritePointer (0) + start, buffer.getWritePointer (1) + start };
        juce::AudioBuffer<float> view (piece, 2, length);
        processPiece (view, midi, start, settings);
    }
}

void RackEngine::processPiece (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, int midiOffset,
                               const RackSettings& settings) noexcept
{
    const int n = buffer.getNumSamples();

    sanitiseInput (buffer);
    captureDry (buffer, n, settings);
    measureInput (buffer, n, settings);

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    applyInputTrim (left, right, n, settings);
    runPreamp (buffer, n, settings);

    const auto slotResult = chain.process (buffer, midi, settings.slots, meters.slotPeakDb, n, midiOffset);
    if (slotResult.routingFlipped)
        routingChanged.store (true);

    runMixBus (buffer, n, settings);
    runCompressor (buffer, n, settings);
    runSaturationAndConsole (buffer, n, settings);
    applyOutputStage (left, right, n, settings);
    tiers.advance (n);
    applyFadeIn (left, right, n);
    measureOutput (left, right, n);

    // Clears every filter, envelope, anti-aliasing state and dry delay the bad signal may have
    // reached; the hosted plug-ins, slot delays and smoothers are left alone.
    if (outputSafety.check (buffer, n, slotResult.invalidSignal))
        reset();
}

void RackEngine::sanitiseInput (juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* data = buffer.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
            // An absurd finite level is dropped like NaN: the preamp's sag envelope would
            // otherwise carry it for seconds.
            if (! isCarriableSample (data[i]))
                data[i] = 0.0f;
    }
}

void RackEngine::captureDry (const juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept
{
    dryCapturedLastBlock = dryCapturedThisBlock;
    dryCapturedThisBlock = outputStage.needsDry (settings.output.globalMixPercent);

    if (dryCapturedThisBlock)
    {
        dryCapture.copyFrom (0, 0, buffer, 0, 0, numSamples);
        dryCapture.copyFrom (1, 0, buffer, 1, 0, numSamples);

        // The same filters the wet signal passes, so that dry and wet meet in phase.
        tiers.processDry (dryCapture.getArrayOfWritePointers(), numSamples, ! dryCapturedLastBlock);
    }
}

void RackEngine::measureInput (const juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept
{
    const double trimGain = floatGainOf (settings.inputTrimDb);

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto* data = buffer.getReadPointer (ch);
        meters.inputPeakDb[ch].set (gainToMeterDb (trimGain * peakOf (data, numSamples)));
        meters.inputRms[ch].set ((float) (trimGain * rmsOf (data, numSamples)));
    }
}

void RackEngine::applyInputTrim (float* left, float* right, int numSamples, const RackSettings& settings) noexcept
{
    inputTrimDb.setTarget (settings.inputTrimDb);

    // A settled trim steps to where it is: one gain for the block instead of an exp per sample.
    if (inputTrimDb.isSettled())
    {
        const float gain = floatGainOf (inputTrimDb.getCurrent());
        for (int i = 0; i < numSamples; ++i)
        {
            left[i] *= gain;
            right[i] *= gain;
        }
        return;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        const float gain = floatGainOf (inputTrimDb.next());
        left[i] *= gain;
        right[i] *= gain;
    }
}

void RackEngine::runPreamp (juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept
{
    tiers.forEachChain ([&] (TierChain& tierChain) { tierChain.preamp.setSettings (settings.preamp); });

    tiers.processPreamp (buffer.getArrayOfWritePointers(), numSamples);
    publishPeaks (meters.preampPeakDb, buffer, numSamples);
}

void RackEngine::runMixBus (juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept
{
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    summing.setSettings (settings.summing);
    summing.process (left, right, numSamples);
    publishPeaks (meters.summingPeakDb, buffer, numSamples);

    busEq.setSettings (settings.busEq);
    busEq.process (left, right, numSamples);
    publishPeaks (meters.eqPeakDb, buffer, numSamples);
}

void RackEngine::runCompressor (juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept
{
    busComp.setSettings (settings.busComp);
    busComp.process (buffer.getWritePointer (0), buffer.getWritePointer (1), numSamples);
    meters.compGainReduction.set (busComp.getGainReduction());
    publishPeaks (meters.compPeakDb, buffer, numSamples);
}

void RackEngine::runSaturationAndConsole (juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept
{
    tiers.forEachChain ([&] (TierChain& tierChain)
    {
        tierChain.busSat.setSettings (settings.busSat);
        tierChain.console.setSettings (settings.console);
    });

    // One oversampled span for both: the saturation's harmonics alias no less than the console's.
    tiers.processSaturationAndConsole (buffer.getArrayOfWritePointers(), numSamples, [this] (const float* l, const float* r, int count)
    {
        meters.satPeakDb.left.set (peakDb (l, count));
        meters.satPeakDb.right.set (peakDb (r, count));
    });
}

void RackEngine::applyOutputStage (float* left, float* right, int numSamples, const RackSettings& settings) noexcept
{
    outputStage.setSettings (settings.output);
    outputStage.process (left, right, numSamples,
                         dryCapturedThisBlock ? dryCapture.getReadPointer (0) : nullptr,
                         dryCapturedThisBlock ? dryCapture.getReadPointer (1) : nullptr,
                         dryDelay.get());
}

void RackEngine::applyFadeIn (float* left, float* right, int numSamples) noexcept
{
    if (fadeInPending.exchange (false))
        fadeInGain = 0.0f;

    if (fadeInGain >= 0.999f)
        return;

    const float step = 1.0f / (float) juce::jmax (1.0, std::floor (0.003 * setup.sampleRate));

    for (int i = 0; i < numSamples; ++i)
    {
        fadeInGain = juce::jmin (1.0f, fadeInGain + step);
        left[i] *= fadeInGain;
        right[i] *= fadeInGain;
    }
}

void RackEngine::measureOutput (const float* left, const float* right, int numSamples) noexcept
{
    meters.outputPeakDb.left.set (peakDb (left, numSamples));
    meters.outputPeakDb.right.set (peakDb (right, numSamples));
    meters.outputRms.left.set (rmsOf (left, numSamples));
    meters.outputRms.right.set (rmsOf (right, numSamples));
}

//==============================================================================
void RackEngine::processBypassed (juce::AudioBuffer<float>& buffer, bool withTiers) noexcept
{
    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    if (channels < 1 || n < 1)
        return;

    const float peakL = gainToMeterDb (peakOf (buffer.getReadPointer (0), n));
    const float rmsL = rmsOf (buffer.getReadPointer (0), n);
    const float rmsR = channels > 1 ? rmsOf (buffer.getReadPointer (1), n) : 0.0f;

    meters.inputPeakDb.left.set (peakL);
    meters.inputRms.left.set (rmsL);
    meters.inputRms.right.set (rmsR);
    if (channels > 1)
        meters.inputPeakDb.right.set (gainToMeterDb (peakOf (buffer.getReadPointer (1), n)));

    meters.outputPeakDb.left.set (meters.inputPeakDb.left.get());
    meters.outputPeakDb.right.set (meters.inputPeakDb.right.get());
    meters.outputRms.left.set (rmsL);
    meters.outputRms.right.set (rmsR);

    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;
    if (withTiers)
    {
        tiers.delayBypassed (buffer.getWritePointer (0), right, n, ! bypassedLastBlock);
        bypassedLastBlock = true;
    }
    outputStage.processBypassed (buffer.getWritePointer (0), right, n, dryDelay.get());
}

} // namespace zmox
