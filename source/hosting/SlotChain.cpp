#include "hosting/SlotChain.h"
#include "dsp/DspMath.h"

namespace zmox
{

namespace
{
    constexpr float silentGain = 0.0001f;
    constexpr float fullGain = 0.9999f;

    /** True when any sample is NaN, infinite or beyond what any audio path can carry. */
    bool hasInvalid (const juce::AudioBuffer<float>& block, int numChannels, int numSamples) noexcept
    {
        bool invalid = false;
        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto* data = block.getReadPointer (ch);
            for (int i = 0; i < numSamples; ++i)
                invalid |= ! isCarriableSample (data[i]);
        }
        return invalid;
    }
}

//==============================================================================
void SlotChain::DelayLine::resize (int newCapacity)
{
    left.assign ((size_t) newCapacity, 0.0f);
    right.assign ((size_t) newCapacity, 0.0f);
    position = 0;
}

void SlotChain::DelayLine::clear() noexcept
{
    std::fill (left.begin(), left.end(), 0.0f);
    std::fill (right.begin(), right.end(), 0.0f);
    position = 0;
}

void SlotChain::DelayLine::process (float* l, float* r, int numSamples, int delay) noexcept
{
    const int c = (int) left.size();
    if (c == 0 || delay < 1)
        return;

    delay = juce::jmin (delay, c - 1);
    for (int j = 0; j < numSamples; ++j)
    {
        const int w = (position + j) % c;
        const int readIndex = (w + c - delay) % c;
        const float outL = left[(size_t) readIndex], outR = right[(size_t) readIndex];
        left[(size_t) w] = l[j];
        right[(size_t) w] = r[j];
        l[j] = outL;
        r[j] = outR;
    }
    position = (position + numSamples) % c;
}

//==============================================================================
void SlotChain::prepare (double fs, int maxBlock, const SlotSettingsArray& settings)
{
    sampleRate = fs;
    capacity = juce::jmax (4096, (int) std::ceil (0.05 * fs));
    const int rampLength = (int) std::floor (0.01 * fs);
    const double levelCoefficient = 1.0 - std::exp (-1.0 / (0.005 * fs));

    for (int s = 0; s < numSlots; ++s)
    {
        auto& st = state[(size_t) s];
        st.gain.reset (rampLength);
        st.gain.setCurrentAndTargetValue (1.0f);
        st.levelDb.setCoefficient (levelCoefficient);
        st.appliedRouting = settings[(size_t) s].routing;
        st.delay.resize (capacity);
        slots[(size_t) s].swapPending.store (false);
        slots[(size_t) s].slotGainPublished.store (1.0f);
    }

    seriesLine.resize (capacity);
    grow (maxBlock);
}

void SlotChain::grow (int maxBlock)
{
    rackInput.setSize (2, maxBlock, false, true, false);
    parallelSum.setSize (2, maxBlock, false, true, false);
    slotWork.setSize (2, maxBlock, false, true, false);
    widePluginBuffer.setSize (8, maxBlock, false, true, false);
}

//==============================================================================
SlotChain::BlockResult SlotChain::process (juce::AudioBuffer<float>& main, juce::MidiBuffer& midi,
                                           const SlotSettingsArray& settings, SlotMeters& meters, int n) noexcept
{
    BlockResult result;
    invalidThisBlock = false;

    {
        const juce::SpinLock::ScopedLockType lock (slotLock);
        for (size_t s = 0; s < (size_t) numSlots; ++s)
        {
            snapshot.plugins[s] = slots[s].plugin;
            snapshot.faulted[s] = slots[s].faulted;
        }
    }

    bool anySolo = false;
    for (auto& p : settings)
        anySolo = anySolo || p.solo;

    rackInput.copyFrom (0, 0, main, 0, 0, n);
    rackInput.copyFrom (1, 0, main, 1, 0, n);
    parallelSum.clear (0, n);
    bool anyParallel = false;

    for (int s = 0; s < numSlots; ++s)
    {
        auto& st = state[(size_t) s];
        auto& slot = slots[(size_t) s];
        const auto& p = settings[(size_t) s];
        auto& meter = meters[(size_t) s];

        const int routing = p.routing;
        const bool routingDiffers = routing != st.appliedRouting;
        const bool audible = ! (p.mute || (anySolo && ! p.solo) || p.bypass
                                || routingDiffers || slot.swapPending.load (std::memory_order_acquire));

        st.gain.setTargetValue (audible ? 1.0f : 0.0f);
        const float g0 = st.gain.getCurrentValue();
        st.gain.skip (n);
        const float g1 = st.gain.getCurrentValue();
        slot.slotGainPublished.store (g1, std::memory_order_release);

        const int r = st.appliedRouting;
        if (routingDiffers && g1 < silentGain)
        {
            st.appliedRouting = routing;
            result.routingFlipped = true;
        }

        auto* plugin = snapshot.plugins[(size_t) s].get();
        if (plugin == nullptr || snapshot.faulted[(size_t) s])
        {
            if (r == 0)
            {
                meter.left.set (peakDb (main.getReadPointer (0), n));
                meter.right.set (peakDb (main.getReadPointer (1), n));
            }
            else
            {
                meter.left.set (meterFloorDb);
                meter.right.set (meterFloorDb);
            }
            continue;
        }

        // Series slots work on the main buffer and keep their input as the dry signal;
        // parallel slots work on their own copy of the rack input.
        juce::AudioBuffer<float> block;
        if (r == 0)
        {
            slotWork.copyFrom (0, 0, main, 0, 0, n);
            slotWork.copyFrom (1, 0, main, 1, 0, n);
            block.setDataToReferTo (main.getArrayOfWritePointers(), 2, n);
        }
        else
        {
            slotWork.copyFrom (0, 0, rackInput, 0, 0, n);
            slotWork.copyFrom (1, 0, rackInput, 1, 0, n);
            block.setDataToReferTo (slotWork.getArrayOfWritePointers(), 2, n);
            anyParallel = true;
        }

        runPlugin (s, *plugin, block, midi, n);
        checkSlotOutput (s, block, n);

        st.levelDb.setTarget (p.levelDb);
        auto* bl = block.getWritePointer (0);
        auto* br = block.getWritePointer (1);
        if (st.levelDb.isSettled())
        {
            // A level at rest gives the same gain for every sample: one exp per block, not per sample.
            const auto g = (float) dbToGain (st.levelDb.getCurrent());
            juce::FloatVectorOperations::multiply (bl, g, n);
            juce::FloatVectorOperations::multiply (br, g, n);
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                const auto g = (float) dbToGain (st.levelDb.next());
                bl[i] *= g;
                br[i] *= g;
            }
        }

        if (r == 1)
        {
            st.delay.process (bl, br, n, juce::jlimit (0, capacity - 1, st.compensationDelay.load (std::memory_order_relaxed)));

            if (g0 < silentGain && g1 < silentGain)
            {
                meter.left.set (meterFloorDb);
                meter.right.set (meterFloorDb);
            }
            else if (g0 < fullGain || g1 < fullGain)
            {
                for (int ch = 0; ch < 2; ++ch)
                {
                    auto* sum = parallelSum.getWritePointer (ch);
                    const auto* src = block.getReadPointer (ch);
                    for (int i = 0; i < n; ++i)
                        sum[i] += (g0 + (float) i * (g1 - g0) / (float) n) * src[i];
                }

                const float gMax = juce::jmax (g0, g1);
                const float gainDb = gMax > 0.0f ? juce::jmax (meterFloorDb, 20.0f * std::log10 (gMax)) : meterFloorDb;
                meter.left.set (peakDb (bl, n) + gainDb);
                meter.right.set (peakDb (br, n) + gainDb);
            }
            else
            {
                parallelSum.addFrom (0, 0, block, 0, 0, n);
                parallelSum.addFrom (1, 0, block, 1, 0, n);
                meter.left.set (peakDb (bl, n));
                meter.right.set (peakDb (br, n));
            }
        }
        else
        {
            if (g0 < silentGain && g1 < silentGain)
            {
                main.copyFrom (0, 0, slotWork, 0, 0, n);
                main.copyFrom (1, 0, slotWork, 1, 0, n);
            }
            else if (g0 < fullGain || g1 < fullGain)
            {
                for (int ch = 0; ch < 2; ++ch)
                {
                    auto* out = main.getWritePointer (ch);
                    const auto* dry = slotWork.getReadPointer (ch);
                    for (int i = 0; i < n; ++i)
                    {
                        const float t = (float) i / (float) n;
                        const float wet = g0 + t * (g1 - g0);
                        const float dryGain = (1.0f - g0) + t * ((1.0f - g1) - (1.0f - g0));
                        out[i] = out[i] * wet + dry[i] * dryGain;
                    }
                }
            }

            meter.left.set (peakDb (main.getReadPointer (0), n));
            meter.right.set (peakDb (main.getReadPointer (1), n));
        }
    }

    if (anyParallel)
    {
        seriesLine.process (main.getWritePointer (0), main.getWritePointer (1), n,
                            juce::jlimit (0, juce::jmax (0, capacity - 1), seriesDelay.load (std::memory_order_relaxed)));
        main.addFrom (0, 0, parallelSum, 0, 0, n);
        main.addFrom (1, 0, parallelSum, 1, 0, n);
    }

    // The message thread keeps its own reference to anything it swaps out until this block
    // is over, so dropping the snapshot here never destroys a plug-in on the audio thread.
    for (auto& plugin : snapshot.plugins)
        plugin.reset();

    result.invalidSignal = invalidThisBlock;
    return result;
}

void SlotChain::runPlugin (int slot, juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& block,
                           juce::MidiBuffer& midi, int n) noexcept
{
    const int needed = juce::jmax (2, plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());

    try
    {
        if (needed == 2)
        {
            plugin.processBlock (block, midi);
        }
        else
        {
            // Side chains and extra outputs get silent channels of their own.
            juce::AudioBuffer<float> wide (widePluginBuffer.getArrayOfWritePointers(), juce::jmin (8, needed), n);
            wide.clear();
            wide.copyFrom (0, 0, block, 0, 0, n);
            wide.copyFrom (1, 0, block, 1, 0, n);
            plugin.processBlock (wide, midi);
            block.copyFrom (0, 0, wide, 0, 0, n);
            block.copyFrom (1, 0, wide, 1, 0, n);
        }
    }
    catch (...)
    {
        block.clear (0, n);
        markFaulted (slot);
    }
}

bool SlotChain::checkSlotOutput (int s, juce::AudioBuffer<float>& block, int n) noexcept
{
    auto& slot = slots[(size_t) s];

    if (! hasInvalid (block, 2, n))
    {
        slot.badBlockCount = 0;
        return true;
    }

    // Whatever the plug-in did, its invalid samples never reach the mix bus: the stages'
    // filters and envelopes would keep them long after the plug-in behaves again. A block
    // stuck at an absurd but finite level is as broken as one of NaN and counts the same,
    // or such a plug-in would keep the rack silent without ever being taken out.
    block.clear (0, n);
    invalidThisBlock = true;

    if (! slot.nanReported)
    {
        slot.nanReported = true;
        eventLog.logEvent (EventCode::nanDetected, s);
    }

    if (++slot.badBlockCount >= 3)
        markFaulted (s);

    return false;
}

void SlotChain::markFaulted (int s) noexcept
{
    {
        const juce::SpinLock::ScopedLockType lock (slotLock);
        slots[(size_t) s].faulted = true;
    }
    eventLog.logEvent (EventCode::pluginFaulted, s);
}

//==============================================================================
LatencyPlan planLatency (const std::array<int, numSlots>& latencies, const std::array<int, numSlots>& routings,
                         int capacity) noexcept
{
    LatencyPlan plan;
    int seriesSum = 0, parallelMax = 0;

    for (size_t s = 0; s < (size_t) numSlots; ++s)
    {
        if (routings[s] == 0)
            seriesSum += latencies[s];
        else
            parallelMax = juce::jmax (parallelMax, latencies[s]);
    }

    const int m = juce::jmax (seriesSum, parallelMax);
    const int c = capacity;
    plan.total = m;

    for (size_t s = 0; s < (size_t) numSlots; ++s)
        plan.parallelDelay[s] = routings[s] == 1 && c > 0 ? juce::jlimit (0, c - 1, m - latencies[s]) : 0;

    plan.seriesDelay = c > 0 ? juce::jlimit (0, c - 1, m - seriesSum) : 0;
    plan.clipped = plan.seriesDelay > 0 && c > 0 && c - 1 < m;
    return plan;
}

int SlotChain::computeLatency (const SlotSettingsArray& settings)
{
    std::array<int, numSlots> latencies {};
    std::array<int, numSlots> routings {};

    {
        const juce::SpinLock::ScopedLockType lock (slotLock);
        for (int s = 0; s < numSlots; ++s)
        {
            routings[(size_t) s] = settings[(size_t) s].routing;
            const auto& slot = slots[(size_t) s];
            if (slot.plugin != nullptr && ! slot.faulted)
                latencies[(size_t) s] = juce::jmax (0, slot.plugin->getLatencySamples());
        }
    }

    const auto plan = planLatency (latencies, routings, capacity);

    for (size_t s = 0; s < (size_t) numSlots; ++s)
        state[s].compensationDelay.store (plan.parallelDelay[s]);

    seriesDelay.store (plan.seriesDelay);

    if (plan.clipped)
        eventLog.logEvent (EventCode::overload, plan.total, capacity);

    return plan.total;
}

double SlotChain::computeTail()
{
    double total = 0.0;
    const juce::SpinLock::ScopedLockType lock (slotLock);
    for (auto& slot : slots)
        if (slot.plugin != nullptr)
            total += slot.plugin->getTailLengthSeconds();
    return total;
}

void SlotChain::setNonRealtime (bool isNonRealtime)
{
    const juce::SpinLock::ScopedLockType lock (slotLock);
    for (auto& slot : slots)
        if (slot.plugin != nullptr)
            slot.plugin->setNonRealtime (isNonRealtime);
}

void SlotChain::clearFaults()
{
    const juce::SpinLock::ScopedLockType lock (slotLock);
    for (auto& slot : slots)
        slot.faulted = false;
}

void SlotChain::clearCounters() noexcept
{
    for (auto& slot : slots)
    {
        slot.badBlockCount = 0;
        slot.nanReported = false;
    }
}

void SlotChain::beginSwap (int slot) noexcept
{
    slots[(size_t) slot].swapPending.store (true);
}

void SlotChain::endSwap (int slot) noexcept
{
    slots[(size_t) slot].swapPending.store (false);
}

float SlotChain::getPublishedGain (int slot) const noexcept
{
    return slots[(size_t) slot].slotGainPublished.load();
}

std::shared_ptr<juce::AudioPluginInstance> SlotChain::exchangePlugin (int slot, std::shared_ptr<juce::AudioPluginInstance> next)
{
    auto& target = slots[(size_t) slot];
    const juce::SpinLock::ScopedLockType lock (slotLock);
    auto old = std::move (target.plugin);
    target.plugin = std::move (next);

    if (target.plugin != nullptr)
    {
        target.faulted = false;
        target.badBlockCount = 0;
    }

    return old;
}

bool SlotChain::isFaulted (int slot) const noexcept
{
    return juce::isPositiveAndBelow (slot, numSlots) && slots[(size_t) slot].faulted.load();
}

std::shared_ptr<juce::AudioPluginInstance> SlotChain::getPlugin (int slot) const
{
    if (slot < 0 || slot >= numSlots)
        return {};

    const juce::SpinLock::ScopedLockType lock (slotLock);
    return slots[(size_t) slot].plugin;
}

} // namespace zmox
