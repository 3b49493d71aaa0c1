#include "hosting/SlotChain.h"
#include "dsp/DspMath.h"

#include <cstdint>
#include <cstring>

namespace zmox
{

namespace
{
    constexpr float silentGain = 0.0001f;
    constexpr float fullGain = 0.9999f;

    /*
        A slot's output is read once per block for its meter and its check at the same time.
        A sample's magnitude read as an integer (the float's bits without the sign) orders as
        the float does, and NaN and infinity sort above every finite value, so one maximum
        gives both the peak and whether every sample was carriable. An integer maximum also
        vectorises, where a float compare that must skip NaN does not without fast-math.
    */
    inline std::int32_t magnitudeBits (float v) noexcept
    {
        std::int32_t bits;
        std::memcpy (&bits, &v, sizeof bits);
        return bits & 0x7fffffff;
    }

    inline float magnitudeFromBits (std::int32_t bits) noexcept
    {
        float v;
        std::memcpy (&v, &bits, sizeof v);
        return v;
    }

    /** The largest magnitude in the block, as magnitudeBits. */
    inline std::int32_t largestMagnitude (const float* data, int n) noexcept
    {
        std::int32_t largest = 0;
        for (int i = 0; i < n; ++i)
        {
            const auto bits = magnitudeBits (data[i]);
            largest = bits > largest ? bits : largest;
        }
        return largest;
    }

    /** The largest magnitude before the gain, as magnitudeBits; the gain is applied in the same pass. */
    inline std::int32_t largestMagnitudeThenScale (float* data, int n, float gain) noexcept
    {
        std::int32_t largest = 0;
        for (int i = 0; i < n; ++i)
        {
            const auto bits = magnitudeBits (data[i]);
            largest = bits > largest ? bits : largest;
            data[i] *= gain;
        }
        return largest;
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
    int w = position, readIndex = (position + c - delay) % c;
    for (int j = 0; j < numSamples; ++j)
    {
        const float outL = left[(size_t) readIndex], outR = right[(size_t) readIndex];
        left[(size_t) w] = l[j];
        right[(size_t) w] = r[j];
        l[j] = outL;
        r[j] = outR;
        w = w + 1 == c ? 0 : w + 1;
        readIndex = readIndex + 1 == c ? 0 : readIndex + 1;
    }
    position = w;
}

//==============================================================================
void SlotChain::prepare (double fs, int maxBlock, const SlotSettingsArray& settings)
{
    sampleRate = fs;
    capacity = juce::jmax (4096, (int) std::ceil (0.05 * fs));
    const int rampLength = (int) std::floor (0.01 * fs);
    const double levelCoefficient = 1.0 - std::exp (-1.0 / (0.005 * fs));

    bool anySolo = false;
    for (auto& p : settings)
        anySolo = anySolo || p.solo;

    for (int s = 0; s < numSlots; ++s)
    {
        auto& st = state[(size_t) s];
        st.appliedRouting = settings[(size_t) s].routing;

        // A slot that is silent by its settings, or half-way through a swap, stays silent: a
        // preparation must neither let it be heard for a fade nor cancel the swap.
        const float gain = isAudible (s, settings, anySolo) ? 1.0f : 0.0f;
        st.gain.reset (rampLength);
        st.gain.setCurrentAndTargetValue (gain);
        st.levelDb.setCoefficient (levelCoefficient);
        st.delay.resize (capacity);
        slots[(size_t) s].slotGainPublished.store (gain);
    }

    seriesLine.resize (capacity);

    preparedBlock = juce::jmax (1, maxBlock);
    rackInput.setSize (2, preparedBlock, false, true, false);
    parallelSum.setSize (2, preparedBlock, false, true, false);
    slotWork.setSize (2, preparedBlock, false, true, false);
    pluginMidi.ensureSize ((size_t) pluginMidiBytes);
}

bool SlotChain::isAudible (int s, const SlotSettingsArray& settings, bool anySolo) const noexcept
{
    const auto& p = settings[(size_t) s];
    return ! (p.mute || (anySolo && ! p.solo) || p.bypass || p.routing != state[(size_t) s].appliedRouting
              || slots[(size_t) s].swapPending.load (std::memory_order_acquire));
}

//==============================================================================
SlotChain::BlockResult SlotChain::process (juce::AudioBuffer<float>& main, const juce::MidiBuffer& midi,
                                           const SlotSettingsArray& settings, SlotMeters& meters, int n, int midiOffset) noexcept
{
    if (n <= preparedBlock || preparedBlock < 1)
        return processPiece (main, midi, settings, meters, n, midiOffset);

    // A host that sends more than it promised: the buffers and the plug-ins were prepared for
    // less, so the block runs in pieces of what they were prepared for.
    BlockResult result;
    for (int start = 0; start < n; start += preparedBlock)
    {
        const int length = juce::jmin (preparedBlock, n - start);
        float* piece[2] = { main.getWritePointer (0) + start, main.getWritePointer (1) + start };
        juce::AudioBuffer<float> view (piece, 2, length);
        const auto r = processPiece (view, midi, settings, meters, length, midiOffset + start);
        result.routingFlipped = result.routingFlipped || r.routingFlipped;
        result.invalidSignal = result.invalidSignal || r.invalidSignal;
    }
    return result;
}

SlotChain::BlockResult SlotChain::processPiece (juce::AudioBuffer<float>& main, const juce::MidiBuffer& midi,
                                                const SlotSettingsArray& settings, SlotMeters& meters, int n, int midiOffset) noexcept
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

    // A new instance starts with a clean count; the audio thread owns the counters.
    for (size_t s = 0; s < (size_t) numSlots; ++s)
        if (snapshot.plugins[s].get() != slots[s].counted)
        {
            slots[s].counted = snapshot.plugins[s].get();
            slots[s].badBlockCount = 0;
        }

    bool anySolo = false;
    for (auto& p : settings)
        anySolo = anySolo || p.solo;

    // Every parallel slot starts from the rack's input, so it is kept only when one will play.
    bool anyParallel = false;
    for (size_t s = 0; s < (size_t) numSlots; ++s)
        anyParallel = anyParallel || (state[s].appliedRouting == 1 && snapshot.plugins[s] != nullptr && ! snapshot.faulted[s]);

    if (anyParallel)
    {
        rackInput.copyFrom (0, 0, main, 0, 0, n);
        rackInput.copyFrom (1, 0, main, 1, 0, n);
        parallelSum.clear (0, n);
    }

    // The chain signal's peaks, once a slot has measured them: series slots leave them behind
    // and parallel ones do not change the chain signal, so empty slots after them need not read it again.
    bool chainPeaksKnown = false;
    std::array<float, 2> chainPeaks {};

    for (int s = 0; s < numSlots; ++s)
    {
        auto& st = state[(size_t) s];
        auto& slot = slots[(size_t) s];
        const auto& p = settings[(size_t) s];
        auto& meter = meters[(size_t) s];

        const int routing = p.routing;
        const bool routingDiffers = routing != st.appliedRouting;
        const bool audible = isAudible (s, settings, anySolo);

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
                if (! chainPeaksKnown)
                {
                    chainPeaks = { magnitudeFromBits (largestMagnitude (main.getReadPointer (0), n)),
                                   magnitudeFromBits (largestMagnitude (main.getReadPointer (1), n)) };
                    chainPeaksKnown = true;
                }
                meter.left.set (gainToMeterDb (chainPeaks[0]));
                meter.right.set (gainToMeterDb (chainPeaks[1]));
            }
            else
            {
                meter.left.set (meterFloorDb);
                meter.right.set (meterFloorDb);
            }
            continue;
        }

        const bool silent = g0 < silentGain && g1 < silentGain;
        const bool fullyIn = ! (g0 < fullGain || g1 < fullGain);

        // A series slot works on the chain signal in place and keeps its input (the dry signal)
        // only while a fade mixes it back in; a parallel slot works on its own copy of the rack input.
        float* io[2];
        if (r == 0)
        {
            if (! fullyIn)
            {
                slotWork.copyFrom (0, 0, main, 0, 0, n);
                slotWork.copyFrom (1, 0, main, 1, 0, n);
            }
            io[0] = main.getWritePointer (0);
            io[1] = main.getWritePointer (1);
        }
        else
        {
            slotWork.copyFrom (0, 0, rackInput, 0, 0, n);
            slotWork.copyFrom (1, 0, rackInput, 1, 0, n);
            io[0] = slotWork.getWritePointer (0);
            io[1] = slotWork.getWritePointer (1);
        }

        runPlugin (s, *plugin, io, midi, midiOffset, n);

        st.levelDb.setTarget (p.levelDb);
        auto peaks = applyLevelAndCheck (s, st.levelDb, io, n);

        if (r == 1)
        {
            const int delay = juce::jlimit (0, capacity - 1, st.compensationDelay.load (std::memory_order_relaxed));
            if (delay > 0)
            {
                st.delay.process (io[0], io[1], n, delay);
                if (! silent)
                    peaks = { magnitudeFromBits (largestMagnitude (io[0], n)), magnitudeFromBits (largestMagnitude (io[1], n)) };
            }

            if (silent)
            {
                meter.left.set (meterFloorDb);
                meter.right.set (meterFloorDb);
            }
            else if (! fullyIn)
            {
                for (int ch = 0; ch < 2; ++ch)
                {
                    auto* sum = parallelSum.getWritePointer (ch);
                    const auto* src = io[ch];
                    for (int i = 0; i < n; ++i)
                        sum[i] += (g0 + (float) i * (g1 - g0) / (float) n) * src[i];
                }

                const float gMax = juce::jmax (g0, g1);
                const float gainDb = gMax > 0.0f ? juce::jmax (meterFloorDb, 20.0f * std::log10 (gMax)) : meterFloorDb;
                meter.left.set (gainToMeterDb (peaks[0]) + gainDb);
                meter.right.set (gainToMeterDb (peaks[1]) + gainDb);
            }
            else
            {
                parallelSum.addFrom (0, 0, io[0], n);
                parallelSum.addFrom (1, 0, io[1], n);
                meter.left.set (gainToMeterDb (peaks[0]));
                meter.right.set (gainToMeterDb (peaks[1]));
            }
        }
        else
        {
            if (silent)
            {
                main.copyFrom (0, 0, slotWork, 0, 0, n);
                main.copyFrom (1, 0, slotWork, 1, 0, n);
            }
            else if (! fullyIn)
            {
                for (int ch = 0; ch < 2; ++ch)
                {
                    auto* out = io[ch];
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

            // Fully faded in, the chain signal is the slot's output, whose peaks are known already.
            if (! fullyIn)
                peaks = { magnitudeFromBits (largestMagnitude (io[0], n)), magnitudeFromBits (largestMagnitude (io[1], n)) };

            chainPeaks = peaks;
            chainPeaksKnown = true;
            meter.left.set (gainToMeterDb (peaks[0]));
            meter.right.set (gainToMeterDb (peaks[1]));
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

void SlotChain::copyEvents (const juce::MidiBuffer& from, int start, int n) noexcept
{
    pluginMidi.clear();

    // The room was reserved when the chain was prepared; events beyond it are dropped rather
    // than growing the buffer on the audio thread.
    for (auto it = from.findNextSamplePosition (start); it != from.cend(); ++it)
    {
        const auto event = *it;
        if (event.samplePosition >= start + n)
            break;

        const auto itemBytes = (int) (sizeof (std::int32_t) + sizeof (std::uint16_t)) + event.numBytes;
        if (pluginMidi.data.size() + itemBytes > pluginMidiBytes)
            break;

        pluginMidi.addEvent (event.data, event.numBytes, event.samplePosition - start);
    }
}

void SlotChain::runInstance (juce::AudioPluginInstance& plugin, HostedPlugin& hosted, float* first, float* second, int length)
{
    // The channels after the slot's pair belong to side chains, extra buses and extra
    // outputs: each block they start silent, and what the plug-in leaves there is dropped. A
    // mono instance of a doubled pair gets its one channel, the second being silent room.
    const int channels = hosted.numChannels;

    if (hosted.worksInPlace())
    {
        for (int ch = second != nullptr ? 2 : 1; ch < channels; ++ch)
            juce::FloatVectorOperations::clear (hosted.channels.getWritePointer (ch), length);

        std::array<float*, HostedPlugin::inPlaceChannelLimit> pointers {};
        pointers[0] = first;
        pointers[1] = second != nullptr ? second : hosted.channels.getWritePointer (1);
        for (int ch = 2; ch < channels; ++ch)
            pointers[(size_t) ch] = hosted.channels.getWritePointer (ch);

        juce::AudioBuffer<float> block (pointers.data(), channels, length);
        plugin.processBlock (block, pluginMidi);
        return;
    }

    // Shrinking within what is allocated keeps the storage, and the pair is copied in after
    // it, so nothing here allocates.
    hosted.channels.setSize (channels, length, false, false, true);
    for (int ch = 1; ch < channels; ++ch)
        juce::FloatVectorOperations::clear (hosted.channels.getWritePointer (ch), length);
    hosted.channels.copyFrom (0, 0, first, length);
    if (second != nullptr)
        hosted.channels.copyFrom (1, 0, second, length);

    plugin.processBlock (hosted.channels, pluginMidi);

    juce::FloatVectorOperations::copy (first, hosted.channels.getReadPointer (0), length);
    if (second != nullptr)
        juce::FloatVectorOperations::copy (second, hosted.channels.getReadPointer (1), length);
}

void SlotChain::runPlugin (int slot, HostedPlugin& hosted, float* const* io,
                           const juce::MidiBuffer& midi, int midiStart, int n) noexcept
{
    const int pieceLength = juce::jmax (1, hosted.maxBlock);

    for (int start = 0; start < n; start += pieceLength)
    {
        const int length = juce::jmin (pieceLength, n - start);

        try
        {
            copyEvents (midi, midiStart + start, length);

            if (hosted.twin == nullptr)
            {
                runInstance (*hosted.instance, hosted, io[0] + start, io[1] + start, length);
            }
            else
            {
                runInstance (*hosted.instance, hosted, io[0] + start, nullptr, length);
                copyEvents (midi, midiStart + start, length);
                runInstance (*hosted.twin, hosted, io[1] + start, nullptr, length);
            }
        }
        catch (...)
        {
            juce::FloatVectorOperations::clear (io[0], n);
            juce::FloatVectorOperations::clear (io[1], n);
            markFaulted (slot);
            return;
        }
    }
}

std::array<float, 2> SlotChain::applyLevelAndCheck (int s, ParamSmoother& level, float* const* io, int n) noexcept
{
    std::array<std::int32_t, 2> largestIn {};
    std::array<float, 2> peaks {};

    if (level.isSettled())
    {
        // A level at rest gives the same gain for every sample: one exp per block, and the
        // peak after it is the peak before it times that gain (rounding keeps the order).
        const auto g = (float) dbToGain (level.getCurrent());
        for (int ch = 0; ch < 2; ++ch)
        {
            largestIn[(size_t) ch] = g == 1.0f ? largestMagnitude (io[ch], n)
                                               : largestMagnitudeThenScale (io[ch], n, g);
            peaks[(size_t) ch] = magnitudeFromBits (largestIn[(size_t) ch]) * g;
        }
    }
    else
    {
        for (int ch = 0; ch < 2; ++ch)
            largestIn[(size_t) ch] = largestMagnitude (io[ch], n);

        auto* bl = io[0];
        auto* br = io[1];
        for (int i = 0; i < n; ++i)
        {
            const auto g = (float) dbToGain (level.next());
            bl[i] *= g;
            br[i] *= g;
        }

        for (int ch = 0; ch < 2; ++ch)
            peaks[(size_t) ch] = magnitudeFromBits (largestMagnitude (io[ch], n));
    }

    auto& slot = slots[(size_t) s];

    if (isCarriableSample (magnitudeFromBits (juce::jmax (largestIn[0], largestIn[1]))))
    {
        slot.badBlockCount = 0;
        return peaks;
    }

    // Whatever the plug-in did, its invalid samples never reach the mix bus: the stages'
    // filters and envelopes would keep them long after the plug-in behaves again. A block
    // stuck at an absurd but finite level is as broken as one of NaN and counts the same,
    // or such a plug-in would keep the rack silent without ever being taken out.
    juce::FloatVectorOperations::clear (io[0], n);
    juce::FloatVectorOperations::clear (io[1], n);
    invalidThisBlock = true;

    if (! slot.nanReported)
    {
        slot.nanReported = true;
        eventLog.logEvent (EventCode::nanDetected, s);
    }

    if (++slot.badBlockCount >= 3)
        markFaulted (s);

    return {};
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

    // The plug-ins are asked outside the lock the audio thread takes every block.
    const auto taken = getHostedPlugins();

    for (size_t s = 0; s < (size_t) numSlots; ++s)
    {
        routings[s] = settings[s].routing;
        if (taken[s] != nullptr && ! isFaulted ((int) s))
            latencies[s] = juce::jmax (0, taken[s]->instance->getLatencySamples());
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
    // Asked outside the lock the audio thread takes every block.
    double total = 0.0;
    for (auto& plugin : getPlugins())
        if (plugin != nullptr)
            total += plugin->getTailLengthSeconds();
    return total;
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

namespace
{
    /** The instance, sharing ownership with what holds it, so that its buffers live as long as it does. */
    std::shared_ptr<juce::AudioPluginInstance> instanceOf (std::shared_ptr<HostedPlugin> hosted)
    {
        if (hosted == nullptr)
            return {};

        auto* instance = hosted->instance.get();
        return { std::move (hosted), instance };
    }
}

std::shared_ptr<juce::AudioPluginInstance> SlotChain::exchangePlugin (int slot, std::shared_ptr<HostedPlugin> next)
{
    auto& target = slots[(size_t) slot];
    std::shared_ptr<HostedPlugin> old;
    {
        const juce::SpinLock::ScopedLockType lock (slotLock);
        old = std::move (target.plugin);
        target.plugin = std::move (next);

        if (target.plugin != nullptr)
            target.faulted = false;
    }

    return instanceOf (std::move (old));
}

void SlotChain::preparePluginBuffers (int maxBlock)
{
    for (auto& hosted : getHostedPlugins())
        if (hosted != nullptr)
            hosted->prepare (maxBlock);
}

std::array<std::shared_ptr<HostedPlugin>, numSlots> SlotChain::getHostedPlugins() const
{
    std::array<std::shared_ptr<HostedPlugin>, numSlots> taken;
    const juce::SpinLock::ScopedLockType lock (slotLock);
    for (size_t s = 0; s < (size_t) numSlots; ++s)
        taken[s] = slots[s].plugin;
    return taken;
}

bool SlotChain::isFaulted (int slot) const noexcept
{
    return juce::isPositiveAndBelow (slot, numSlots) && slots[(size_t) slot].faulted.load();
}

std::shared_ptr<juce::AudioPluginInstance> SlotChain::getPlugin (int slot) const
{
    if (slot < 0 || slot >= numSlots)
        return {};

    std::shared_ptr<HostedPlugin> hosted;
    {
        const juce::SpinLock::ScopedLockType lock (slotLock);
        hosted = slots[(size_t) slot].plugin;
    }
    return instanceOf (std::move (hosted));
}

std::array<std::shared_ptr<juce::AudioPluginInstance>, numSlots> SlotChain::getPlugins() const
{
    auto taken = getHostedPlugins();
    std::array<std::shared_ptr<juce::AudioPluginInstance>, numSlots> plugins;
    for (size_t s = 0; s < (size_t) numSlots; ++s)
        plugins[s] = instanceOf (std::move (taken[s]));
    return plugins;
}

} // namespace zmox
