#include "core/ZMoxRackProcessor.h"
#include "editor/ZMoxRackEditor.h"

using zmox::EventCode;

namespace
{
    constexpr double dbToGainFactor = 0.11512925464970228;

    inline float dbToGain (double db) noexcept   { return (float) std::exp (db * dbToGainFactor); }

    inline int clampKiB (size_t bytes) noexcept
    {
        return (int) std::min<size_t> (bytes / 1024, 32767);
    }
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
    startTimer (1000);
}

ZMoxRackProcessor::~ZMoxRackProcessor()
{
    stopTimer();
    cancelPendingUpdate();
    eventLog.logEvent (EventCode::cleanExit);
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
    AudioProcessor::setNonRealtime (isNonRealtime);
}

juce::AudioProcessorEditor* ZMoxRackProcessor::createEditor()
{
    return new ZMoxRackEditor (*this);
}

//==============================================================================
void ZMoxRackProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    preparedSampleRate = sampleRate;
    maxBlockSize = juce::jmax (1, maximumExpectedSamplesPerBlock);

    // Hosts set these before preparing; callers that prepare directly (tools, tests)
    // must not look like a host that changed the rate behind the rack's back.
    if (std::abs (getSampleRate() - sampleRate) > 1.0)
        setRateAndBufferSizeDetails (sampleRate, maxBlockSize);
    params.bind (parameters);

    const auto fs = sampleRate;
    const auto trimCoefficient = 1.0 - std::exp (-1.0 / (0.005 * fs));
    inputTrimDb.setCoefficient (trimCoefficient);
    outputTrimDb.setCoefficient (trimCoefficient);

    limiterEnvelope = 0.0;
    limiterAttack = std::exp (-1.0 / (fs * 0.0002));
    limiterRelease = std::exp (-1.0 / (fs * 0.05));

    globalMix.prepare (fs, 0.010);
    globalMix.setCurrentAndTarget (params.globalMix.getClamped (0.0f, 100.0f) / 100.0);

    sizeWorkBuffers (maxBlockSize);
    recomputeLatency();

    eventLog.logEvent (EventCode::prepared, (int) std::floor (sampleRate / 100.0), maxBlockSize);
    fadeInPending.store (true);
}

void ZMoxRackProcessor::releaseResources()
{
}

void ZMoxRackProcessor::sizeWorkBuffers (int numSamples)
{
    dryCapture.setSize (2, numSamples, false, true, false);
    previousOutput.setSize (2, numSamples, false, true, false);
    dryCapture.clear();
    previousOutput.clear();
}

void ZMoxRackProcessor::growBlock (int numSamples)
{
    // Allocates on the audio thread: only a host that breaks its own block-size
    // promise gets here, and processing the block beats dropping it.
    maxBlockSize = numSamples;
    dryCapture.setSize (2, numSamples, true, true, false);
    previousOutput.setSize (2, numSamples, true, true, false);
    eventLog.logEvent (EventCode::blockSizeGrown, numSamples & 0xFFFF, 0);
}

//==============================================================================
void ZMoxRackProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    const zmox::AudioThreadEpoch::Scope inBlock (audioEpoch);

    const int n = buffer.getNumSamples();
    if (buffer.getNumChannels() < 2 || n <= 0)
        return;

    // The rate guard comes before anything that touches buffers or stages: while a
    // re-preparation is pending the message thread owns them.
    if (! passRateGuard (buffer))
        return;

    if (n > maxBlockSize)
        growBlock (n);

    if (getTotalNumInputChannels() == 0)
        buffer.clear();

    sanitiseInput (buffer);
    captureDry (buffer, n);
    measureInput (buffer, n);

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    applyInputTrim (left, right, n);
    applyOutputStage (left, right, n);
    applyFadeIn (left, right, n);
    measureOutput (left, right, n);
    checkOutput (buffer, n);

    previousOutput.copyFrom (0, 0, buffer, 0, 0, n);
    previousOutput.copyFrom (1, 0, buffer, 1, 0, n);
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
    if (rateChangeState.compare_exchange_strong (expected, 1, std::memory_order_acq_rel))
        triggerAsyncUpdate();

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
            if (! std::isfinite (data[i]))
                data[i] = 0.0f;
    }
}

void ZMoxRackProcessor::captureDry (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    const double target = params.globalMix.getClamped (0.0f, 100.0f) / 100.0;
    dryCapturedThisBlock = target < 0.999 || std::abs (globalMix.getCurrent() - target) > 1.0e-8;

    if (dryCapturedThisBlock)
    {
        dryCapture.copyFrom (0, 0, buffer, 0, 0, numSamples);
        dryCapture.copyFrom (1, 0, buffer, 1, 0, numSamples);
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

    for (int i = 0; i < numSamples; ++i)
    {
        const float gain = dbToGain (inputTrimDb.next());
        left[i] *= gain;
        right[i] *= gain;
    }
}

void ZMoxRackProcessor::applyOutputStage (float* left, float* right, int numSamples) noexcept
{
    globalMix.setTarget (params.globalMix.getClamped (0.0f, 100.0f) / 100.0);

    if (dryCapturedThisBlock)
    {
        const auto* dryL = dryCapture.getReadPointer (0);
        const auto* dryR = dryCapture.getReadPointer (1);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto m = (float) globalMix.next();
            left[i] = m * left[i] + (1.0f - m) * dryL[i];
            right[i] = m * right[i] + (1.0f - m) * dryR[i];
        }
    }
    else
    {
        globalMix.skip (numSamples);
    }

    outputTrimDb.setTarget (params.outputTrim.get());

    for (int i = 0; i < numSamples; ++i)
    {
        const float gain = dbToGain (outputTrimDb.next());
        double l = left[i] * gain;
        double r = right[i] * gain;

        const double peak = std::max (std::abs (l), std::abs (r));
        limiterEnvelope = peak > limiterEnvelope ? limiterAttack * limiterEnvelope + (1.0 - limiterAttack) * peak
                                                 : limiterRelease * limiterEnvelope + (1.0 - limiterRelease) * peak;
        if (limiterEnvelope > 1.0)
        {
            const double g = 1.0 / limiterEnvelope;
            l *= g;
            r *= g;
        }

        left[i] = (float) juce::jlimit (-1.0, 1.0, l);
        right[i] = (float) juce::jlimit (-1.0, 1.0, r);
    }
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
    meters.outputPeakDb.left.set (zmox::gainToMeterDb (zmox::peakOf (left, numSamples)));
    meters.outputPeakDb.right.set (zmox::gainToMeterDb (zmox::peakOf (right, numSamples)));
    meters.outputRms.left.set (zmox::rmsOf (left, numSamples));
    meters.outputRms.right.set (zmox::rmsOf (right, numSamples));
}

void ZMoxRackProcessor::checkOutput (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    bool invalid = false;
    for (int ch = 0; ch < buffer.getNumChannels() && ! invalid; ++ch)
    {
        const auto* data = buffer.getReadPointer (ch);
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (data[i])) { invalid = true; break; }
    }

    if (! invalid)
    {
        outputBadBlockCount = 0;
    }
    else
    {
        if (! outputNanReported)
        {
            outputNanReported = true;
            eventLog.logEvent (EventCode::nanDetected, 0xFFFE, 0);
        }

        buffer.clear();

        if (++outputBadBlockCount >= 3)
            deepReset();
    }

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* data = buffer.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
            data[i] = juce::jlimit (-4.0f, 4.0f, data[i]);
    }
}

void ZMoxRackProcessor::deepReset() noexcept
{
    limiterEnvelope = 0.0;
    outputBadBlockCount = 0;
    signalFault.store (true);
    eventLog.logEvent (EventCode::nanNuclearReset);
}

//==============================================================================
void ZMoxRackProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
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
}

//==============================================================================
void ZMoxRackProcessor::recomputeLatency()
{
    const int total = 0;

    if (total != reportedLatency)
    {
        reportedLatency = total;
        setLatencySamples (total);
    }
}

void ZMoxRackProcessor::recomputeTail()
{
    tailSeconds = 0.0;
    updateHostDisplay();
}

void ZMoxRackProcessor::audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails& details)
{
    if (details.latencyChanged)
    {
        pluginLatencyChanged.store (true);
        triggerAsyncUpdate();
    }
}

void ZMoxRackProcessor::timerCallback()
{
    timerTicked = true;
}

void ZMoxRackProcessor::handleAsyncUpdate()
{
    if (routingChanged.exchange (false))
        recomputeLatency();
    if (pluginLatencyChanged.exchange (false))
        recomputeLatency();

    int expected = 1;
    if (! rateChangeState.compare_exchange_strong (expected, 2, std::memory_order_acq_rel))
        return;

    const auto oldRate = preparedSampleRate;
    preparedSampleRate = requestedSampleRate;
    // Never shrink: buffers were sized for the larger block and the host may send it again.
    maxBlockSize = juce::jmax (maxBlockSize, requestedBlockSize);

    eventLog.logEvent (EventCode::rateChanged, (int) std::floor (oldRate / 100.0),
                       (int) std::floor (preparedSampleRate / 100.0));
    rateChangeState.store (0, std::memory_order_release);
}

//==============================================================================
std::unique_ptr<juce::XmlElement> ZMoxRackProcessor::createStateDocument()
{
    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return nullptr;

    for (int i = 0; i < zmox::numSlots; ++i)
        while (auto* stale = xml->getChildByName ("SLOT_" + juce::String (i)))
            xml->removeChildElement (stale, true);

    xml->setAttribute ("zMoxRackVersion", "1.0");
    xml->setAttribute ("serial", "1");
    xml->setAttribute ("tolEngineVer", "1");
    xml->setAttribute ("zMoxPatchType", "zMox Deza");
    return xml;
}

void ZMoxRackProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto xml = createStateDocument();
    if (xml == nullptr)
        return;

    copyXmlToBinary (*xml, destData);
    eventLog.logEvent (EventCode::stateSaved, clampKiB (destData.getSize()));
}

void ZMoxRackProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr)
        return;

    restoreFromDocument (*xml, true);
    eventLog.logEvent (EventCode::stateLoaded, clampKiB ((size_t) juce::jmax (0, sizeInBytes)));
}

void ZMoxRackProcessor::restoreFromDocument (const juce::XmlElement& document, bool)
{
    auto tree = juce::ValueTree::fromXml (document);
    if (tree.isValid())
        parameters.replaceState (tree);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ZMoxRackProcessor();
}
