// The audio thread's side of the processor: one block from the host's input to its output.

#include "core/ZMoxRackProcessor.h"
#include "dsp/DspMath.h"

using zmox::EventCode;

namespace
{
    inline float dbToGain (double db) noexcept   { return (float) zmox::dbToGain (db); }

    template <typename Meter>
    void publishPeaks (Meter& meter, const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
    {
        meter.left.set (zmox::peakDb (buffer.getReadPointer (0), numSamples));
        meter.right.set (zmox::peakDb (buffer.getReadPointer (1), numSamples));
    }
}

//==============================================================================
void ZMoxRackProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    const zmox::AudioThreadEpoch::Scope inBlock (audioEpoch);
    signalStacks.onBlock();
    audioThreads.onBlock();

    const int n = buffer.getNumSamples();
    if (buffer.getNumChannels() < 2 || n <= 0)
        return;

    // A host that processes before preparing gets silence: nothing is sized or built yet.
    if (! prepared.load (std::memory_order_acquire))
    {
        buffer.clear();
        return;
    }

    // The rate guard comes before anything that touches buffers or stages: while a
    // re-preparation is pending the message thread owns them.
    if (! passRateGuard (buffer))
        return;

    bypassedLastBlock = false;

    takePublishedTolerances();

    if (engineResetRequested.exchange (false))
        applyEngineReset();

    if (params.quality.getChoice() != appliedTier)
        applyQualityTier (true);

    if (getTotalNumInputChannels() == 0)
        buffer.clear();

    const int most = maxBlockSize.load (std::memory_order_relaxed);
    if (n <= most)
    {
        processPiece (buffer, midi, 0);
        return;
    }

    // A host that sends more than it promised: every stage, buffer and hosted plug-in was
    // prepared for less, so the block runs in pieces of that size. Nothing is re-prepared,
    // so no filter forgets its state mid-signal and nothing is allocated here.
    if (n > longestBlockReported)
    {
        longestBlockReported = n;
        eventLog.logEvent (EventCode::blockSizeGrown, n & 0xFFFF, zmox::QualityTiers::oversamplingIndexOf (tiers.getTier()));
    }

    for (int start = 0; start < n; start += most)
    {
        const int length = juce::jmin (most, n - start);
        float* piece[2] = { buffer.getWritePointer (0) + start, buffer.getWritePointer (1) + start };
        juce::AudioBuffer<float> view (piece, 2, length);
        processPiece (view, midi, start);
    }
}

void ZMoxRackProcessor::processPiece (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, int midiOffset) noexcept
{
    const int n = buffer.getNumSamples();

    sanitiseInput (buffer);
    captureDry (buffer, n);
    measureInput (buffer, n);

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    applyInputTrim (left, right, n);
    runPreamp (buffer, n);

    const auto slotResult = slotHost.getChain().process (buffer, midi, readSlotSettings(), meters.slotPeakDb, n, midiOffset);
    if (slotResult.routingFlipped)
        latencyChanged.store (true);

    runMixBus (buffer, n);
    runCompressor (buffer, n);
    runSaturationAndConsole (buffer, n);
    applyOutputStage (left, right, n);
    tiers.advance (n);
    applyFadeIn (left, right, n);
    measureOutput (left, right, n);
    if (outputSafety.check (buffer, n, slotResult.invalidSignal))
        deepReset();
}

zmox::SlotSettingsArray ZMoxRackProcessor::readSlotSettings() const noexcept
{
    zmox::SlotSettingsArray settings;

    for (size_t s = 0; s < settings.size(); ++s)
    {
        const auto& p = params.slots[s];
        settings[s] = { p.bypass.isOn(), p.mute.isOn(), p.solo.isOn(), p.level.get(), p.routing.getChoice() };
    }

    return settings;
}

void ZMoxRackProcessor::takePublishedTolerances() noexcept
{
    if (const auto* published = publishedTolerances.get())
        if (published->generation != appliedTolerancesGeneration)
        {
            appliedTolerancesGeneration = published->generation;
            applyTolerancesToStages (published->set);
        }
}

void ZMoxRackProcessor::runPreamp (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    zmox::PreampStage::Settings preamp;
    preamp.mode = params.preampMode.getChoice();
    preamp.drive = params.preampDrive.get();
    preamp.trimDb = params.preampTrim.get();
    preamp.bypassed = params.preampBypass.isOn();
    tiers.forEachChain ([&] (zmox::TierChain& chain) { chain.preamp.setSettings (preamp); });

    tiers.processPreamp (buffer.getArrayOfWritePointers(), numSamples);
    publishPeaks (meters.preampPeakDb, buffer, numSamples);
}

void ZMoxRackProcessor::runMixBus (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    zmox::SummingMixer::Settings mixer;
    mixer.mode = params.summingMode.getChoice();
    summing.setSettings (mixer);
    summing.process (left, right, numSamples);
    publishPeaks (meters.summingPeakDb, buffer, numSamples);

    zmox::BusEq::Settings eq;
    eq.bypassed = params.busEqBypass.isOn();
    eq.lowDb = params.busEqLowGain.get();
    eq.loMidDb = params.busEqLmGain.get();
    eq.hiMidDb = params.busEqHmGain.get();
    eq.highDb = params.busEqHighGain.get();
    busEq.setSettings (eq);
    busEq.process (left, right, numSamples);
    publishPeaks (meters.eqPeakDb, buffer, numSamples);
}

void ZMoxRackProcessor::runCompressor (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    zmox::BusCompressor::Settings comp;
    comp.thresholdDb = params.busCompThresh.get();
    comp.ratio = params.busCompRatio.getChoice();
    comp.attack = params.busCompAttack.getChoice();
    comp.release = params.busCompRelease.getChoice();
    comp.sideChain = params.busCompScHpf.getChoice();
    comp.makeupDb = params.busCompMakeup.get();
    comp.mixPercent = params.busCompMix.get();
    comp.bypassed = params.busCompBypass.isOn();
    busComp.setSettings (comp);
    busComp.process (left, right, numSamples);
    meters.compGainReduction.set (busComp.getGainReduction());
    publishPeaks (meters.compPeakDb, buffer, numSamples);
}

void ZMoxRackProcessor::runSaturationAndConsole (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    zmox::BusSaturation::Settings saturation;
    saturation.mode = params.busSatMode.getChoice();
    saturation.drive = params.busSatDrive.get();
    saturation.mix = params.busSatMix.get();
    saturation.bypassed = params.busSatBypass.isOn();

    zmox::ConsoleStage::Settings console;
    console.mode = params.consoleMode.getChoice();
    console.colour = params.consoleDrive.get();
    console.bypassed = params.consoleBypass.isOn();

    tiers.forEachChain ([&] (zmox::TierChain& chain)
    {
        chain.busSat.setSettings (saturation);
        chain.console.setSettings (console);
    });

    // One oversampled span for both: the saturation's harmonics alias no less than the console's.
    tiers.processSaturationAndConsole (buffer.getArrayOfWritePointers(), numSamples, [this] (const float* l, const float* r, int count)
    {
        meters.satPeakDb.left.set (zmox::peakDb (l, count));
        meters.satPeakDb.right.set (zmox::peakDb (r, count));
    });
}

bool ZMoxRackProcessor::passRateGuard (juce::AudioBuffer<float>& buffer) noexcept
{
    if (rateChangeState.load (std::memory_order_acquire) != 0)
    {
        buffer.clear();
        return false;
    }

    const auto hostRate = getSampleRate();
    if (hostRate <= 0.0 || std::abs (hostRate - preparedSampleRate) <= 1.0)
        return true;

    requestedSampleRate = hostRate;
    requestedBlockSize = buffer.getNumSamples();

    int expected = 0;
    rateChangeState.compare_exchange_strong (expected, 1, std::memory_order_acq_rel);

    buffer.clear();
    return false;
}

void ZMoxRackProcessor::sanitiseInput (juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* data = buffer.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
            // An absurd finite level is dropped like NaN: the preamp's sag envelope would
            // otherwise carry it for seconds.
            if (! zmox::isCarriableSample (data[i]))
                data[i] = 0.0f;
    }
}

void ZMoxRackProcessor::captureDry (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    dryCapturedLastBlock = dryCapturedThisBlock;
    dryCapturedThisBlock = outputStage.needsDry (params.globalMix.get());

    if (dryCapturedThisBlock)
    {
        dryCapture.copyFrom (0, 0, buffer, 0, 0, numSamples);
        dryCapture.copyFrom (1, 0, buffer, 1, 0, numSamples);

        // The same filters the wet signal passes, so that dry and wet meet in phase.
        tiers.processDry (dryCapture.getArrayOfWritePointers(), numSamples, ! dryCapturedLastBlock);
    }
}

void ZMoxRackProcessor::measureInput (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    const double trimGain = dbToGain (params.inputTrim.get());

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto* data = buffer.getReadPointer (ch);
        meters.inputPeakDb[ch].set (zmox::gainToMeterDb (trimGain * zmox::peakOf (data, numSamples)));
        meters.inputRms[ch].set ((float) (trimGain * zmox::rmsOf (data, numSamples)));
    }
}

void ZMoxRackProcessor::applyInputTrim (float* left, float* right, int numSamples) noexcept
{
    inputTrimDb.setTarget (params.inputTrim.get());

    // A settled trim steps to where it is: one gain for the block instead of an exp per sample.
    if (inputTrimDb.isSettled())
    {
        const float gain = dbToGain (inputTrimDb.getCurrent());
        for (int i = 0; i < numSamples; ++i)
        {
            left[i] *= gain;
            right[i] *= gain;
        }
        return;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        const float gain = dbToGain (inputTrimDb.next());
        left[i] *= gain;
        right[i] *= gain;
    }
}

zmox::OutputStage::Settings ZMoxRackProcessor::readOutputSettings() const noexcept
{
    zmox::OutputStage::Settings output;
    output.globalMixPercent = params.globalMix.get();
    output.trimDb = params.outputTrim.get();
    return output;
}

void ZMoxRackProcessor::applyOutputStage (float* left, float* right, int numSamples) noexcept
{
    outputStage.setSettings (readOutputSettings());
    outputStage.process (left, right, numSamples,
                         dryCapturedThisBlock ? dryCapture.getReadPointer (0) : nullptr,
                         dryCapturedThisBlock ? dryCapture.getReadPointer (1) : nullptr,
                         dryDelay.get());
}

void ZMoxRackProcessor::applyFadeIn (float* left, float* right, int numSamples) noexcept
{
    if (fadeInPending.exchange (false))
        fadeInGain = 0.0f;

    if (fadeInGain >= 0.999f)
        return;

    const float step = 1.0f / (float) juce::jmax (1.0, std::floor (0.003 * preparedSampleRate));

    for (int i = 0; i < numSamples; ++i)
    {
        fadeInGain = juce::jmin (1.0f, fadeInGain + step);
        left[i] *= fadeInGain;
        right[i] *= fadeInGain;
    }
}

void ZMoxRackProcessor::measureOutput (const float* left, const float* right, int numSamples) noexcept
{
    meters.outputPeakDb.left.set (zmox::peakDb (left, numSamples));
    meters.outputPeakDb.right.set (zmox::peakDb (right, numSamples));
    meters.outputRms.left.set (zmox::rmsOf (left, numSamples));
    meters.outputRms.right.set (zmox::rmsOf (right, numSamples));
}

void ZMoxRackProcessor::applyEngineReset() noexcept
{
    resetStages();
    slotHost.getChain().clearCounters();
    outputSafety.clearCounters();
}

void ZMoxRackProcessor::deepReset() noexcept
{
    // Clears every filter, envelope, anti-aliasing state and dry delay the bad signal may have
    // reached; the hosted plug-ins, slot delays and smoothers are left alone.
    resetStages();
}

//==============================================================================
void ZMoxRackProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const zmox::AudioThreadEpoch::Scope inBlock (audioEpoch);
    signalStacks.onBlock();
    audioThreads.onBlock();

    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    if (channels < 1 || n < 1)
        return;

    const float peakL = zmox::gainToMeterDb (zmox::peakOf (buffer.getReadPointer (0), n));
    const float rmsL = zmox::rmsOf (buffer.getReadPointer (0), n);
    const float rmsR = channels > 1 ? zmox::rmsOf (buffer.getReadPointer (1), n) : 0.0f;

    meters.inputPeakDb.left.set (peakL);
    meters.inputRms.left.set (rmsL);
    meters.inputRms.right.set (rmsR);
    if (channels > 1)
        meters.inputPeakDb.right.set (zmox::gainToMeterDb (zmox::peakOf (buffer.getReadPointer (1), n)));

    meters.outputPeakDb.left.set (meters.inputPeakDb.left.get());
    meters.outputPeakDb.right.set (meters.inputPeakDb.right.get());
    meters.outputRms.left.set (rmsL);
    meters.outputRms.right.set (rmsR);

    // The host compensates for the latency the rack reports, bypassed or not: the audio
    // leaves unchanged but delayed by it, so bypassing never shifts the track in time.
    // While a new rate is being prepared the message thread owns the tiers.
    if (rateChangeState.load (std::memory_order_acquire) == 0)
    {
        tiers.delayBypassed (buffer.getWritePointer (0), channels > 1 ? buffer.getWritePointer (1) : nullptr, n, ! bypassedLastBlock);
        bypassedLastBlock = true;
    }
    outputStage.processBypassed (buffer.getWritePointer (0), channels > 1 ? buffer.getWritePointer (1) : nullptr,
                                 n, dryDelay.get());
}

