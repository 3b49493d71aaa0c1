// The audio thread's side of the processor: a host block, read into the engine's settings and
// handed to the engine.

#include "core/ZMoxRackProcessor.h"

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

    if (getTotalNumInputChannels() == 0)
        buffer.clear();

    parameterReader.read (blockSettings);
    engine.process (buffer, midi, blockSettings);
}

// Returns true when the block may go on. Otherwise the buffer has been silenced, either because a
// re-preparation is pending or because this call has just asked for one.
bool ZMoxRackProcessor::passRateGuard (juce::AudioBuffer<float>& buffer) noexcept
{
    if (rateChangeState.load (std::memory_order_acquire) != 0)
    {
        buffer.clear();
        return false;
    }

    const auto hostRate = getSampleRate();
    // A rate that isn't known yet passes, and so does a deviation of up to 1 Hz: 44100.5 against
    // 44100 goes through, 48000 against 44100 asks for a new preparation.
    if (hostRate <= 0.0 || std::abs (hostRate - preparedSampleRate) <= 1.0)
        return true;

    // Both values are written before the state changes. The exchange releases them, so a thread
    // that reads the state with acquire and finds 1 also sees the matching rate and block size.
    requestedSampleRate = hostRate;
    requestedBlockSize = buffer.getNumSamples();

    int expected = 0;
    // Moves the state only from 0, idle, to 1, requested; if another thread has changed it in the
    // meantime, it stays as that thread left it.
    rateChangeState.compare_exchange_strong (expected, 1, std::memory_order_acq_rel);

    buffer.clear();
    return false;
}

//==============================================================================
void ZMoxRackProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const zmox::AudioThreadEpoch::Scope inBlock (audioEpoch);
    signalStacks.onBlock();
    audioThreads.onBlock();

    // While a new rate is being prepared the message thread owns the tiers.
    engine.processBypassed (buffer, rateChangeState.load (std::memory_order_acquire) == 0);
}
