/*
 * Supplies the stereo input of a render, either read from a WAV file or computed sample by sample.
 * openSource settles the processing rate first, because the frame count and the resampling ratio
 * both depend on it, then builds one of two sources behind the same interface. Both set length in
 * their constructor and keep their own read position, so blocks have to be pulled in order and
 * there is no way back to the start. Bad input ends in fail(), which the code relies on not to
 * return.
 */
#include "RenderSources.h"

#include <cmath>
#include <cstring>

namespace zmox::render
{
namespace
{
    constexpr double defaultSignalSeconds = 5.0;
    constexpr double defaultSignalRate = 48000.0;
    constexpr float signalAmplitude = 0.5f;   // -6 dBFS leaves headroom for any gain stage

    using tools::fail;
    using tools::quoted;

    // Reads straight into the block when the rates agree. Otherwise the file's samples queue up in
    // pending, from which the two interpolators draw. ratio is input samples per output frame and
    // is computed from reader, so the order of the member declarations matters.
    class FileSource final : public Source
    {
    public:
        FileSource (std::unique_ptr<juce::AudioFormatReader> readerIn, double targetRate, juce::int64 maxFrames, const juce::File& fileIn)
            : reader (std::move (readerIn)), file (fileIn), ratio (reader->sampleRate / targetRate),
              resampling (std::abs (ratio - 1.0) > 1.0e-9)
        {
            // Rounded up so that a last partial frame is kept: 1001 samples at 96 kHz, rendered at
            // 48 kHz, have ratio 2 and give ceil (500.5) = 501 frames.
            length = resampling ? (juce::int64) std::ceil ((double) reader->lengthInSamples / ratio)
                                : reader->lengthInSamples;

            if (maxFrames > 0)
                length = juce::jmin (length, maxFrames);

            // The interpolator delays its output by a fixed number of input samples; those
            // are dropped up front so the resampled audio stays aligned with the file.
            if (resampling)
                toSkip = (int) std::lround (juce::LagrangeInterpolator::getBaseLatency() / ratio);
        }

        void read (juce::AudioBuffer<float>& destination, int numSamples) override
        {
            if (! resampling)
            {
                readRaw (destination, 0, numSamples);
                return;
            }

            // Happens on the first read only: the delayed frames go to a scratch buffer, and
            // toSkip stays 0 from then on.
            while (toSkip > 0)
            {
                juce::AudioBuffer<float> scratch (2, toSkip);
                resampleInto (scratch, toSkip);
                toSkip = 0;
            }

            resampleInto (destination, numSamples);
        }

    private:
        void readRaw (juce::AudioBuffer<float>& destination, int start, int numSamples)
        {
            // The reader fills past its end with silence and copies a mono file to both sides.
            if (! reader->read (&destination, start, numSamples, position, true, true))
                fail (exitRuntime, "could not read the audio in " + quoted (file));

            position += numSamples;
        }

        void resampleInto (juce::AudioBuffer<float>& destination, int numSamples)
        {
            // The extra 8 samples keep the interpolator from running out of input at the end of a
            // block; 512 frames at ratio 2 ask for 1032.
            const int needed = (int) std::ceil (numSamples * ratio) + 8;

            // Only ever grows, and keeps its contents because samples left from the previous block
            // sit at the front.
            if (pending.getNumSamples() < needed)
                pending.setSize (2, needed, true, true, false);

            if (pendingCount < needed)
            {
                readRaw (pending, pendingCount, needed - pendingCount);
                pendingCount = needed;
            }

            int used = 0;

            // Both interpolators see the same ratio and frame counts on every call, so they
            // consume equally and one value of used serves both channels. The rest then moves to
            // the front, with memmove because the ranges can overlap.
            for (int ch = 0; ch < 2; ++ch)
                used = interpolators[ch].process (ratio, pending.getReadPointer (ch), destination.getWritePointer (ch), numSamples);

            for (int ch = 0; ch < 2; ++ch)
                std::memmove (pending.getWritePointer (ch), pending.getReadPointer (ch) + used, sizeof (float) * (size_t) (pendingCount - used));

            pendingCount -= used;
        }

        std::unique_ptr<juce::AudioFormatReader> reader;
        const juce::File file;
        const double ratio;
        const bool resampling;
        juce::int64 position = 0;
        int toSkip = 0;
        juce::LagrangeInterpolator interpolators[2];
        juce::AudioBuffer<float> pending;
        int pendingCount = 0;
    };

    std::unique_ptr<juce::AudioFormatReader> openInput (const juce::File& file)
    {
        if (! file.existsAsFile())
            fail (exitRuntime, "input file not found: " + quoted (file));

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader;

        // The reader takes over the stream, and the true has the stream deleted if no reader can
        // be made. A file that will not open leaves reader null for the check below.
        if (auto stream = file.createInputStream())
            reader.reset (wav.createReaderFor (stream.release(), true));

        if (reader == nullptr || reader->sampleRate <= 0.0 || reader->numChannels == 0)
            fail (exitRuntime, "not a readable WAV file: " + quoted (file));

        if (reader->numChannels > 2)
            fail (exitRuntime, "input has " + juce::String (reader->numChannels) + " channels; mono or stereo expected: " + quoted (file));

        // Measured at the file's own rate, so at 44.1 kHz the limit is 158,760,000 samples
        // whatever the render rate is.
        if (reader->lengthInSamples > (juce::int64) (maximumSeconds * reader->sampleRate))
            fail (exitRuntime, "input is longer than one hour: " + quoted (file));

        return reader;
    }

    // Sine and sweep are computed from the frame's position instead of a running phase, so block
    // boundaries leave no seam and rounding errors do not add up.
    class SignalSource final : public Source
    {
    public:
        SignalSource (Signal signalIn, double hzIn, double secondsIn, double rateIn)
            : signal (signalIn), hz (hzIn), seconds (secondsIn), rate (rateIn)
        {
            length = (juce::int64) std::llround (seconds * rate);

            if (signal == Signal::sine && hz >= rate / 2.0)
                fail (exitUsage, "sine frequency " + juce::String (hz) + " Hz is not below half the sample rate");
        }

        void read (juce::AudioBuffer<float>& destination, int numSamples) override
        {
            auto* left = destination.getWritePointer (0);
            auto* right = destination.getWritePointer (1);

            for (int i = 0; i < numSamples; ++i, ++position)
            {
                left[i] = right[i] = 0.0f;

                if (position >= length)
                    continue;

                const double t = (double) position / rate;

                switch (signal)
                {
                    case Signal::sine:
                        left[i] = right[i] = signalAmplitude * (float) std::sin (juce::MathConstants<double>::twoPi * hz * t);
                        break;

                    case Signal::noise:
                        // nextFloat() stays below 1, so values run from -0.5 to just under 0.5. A
                        // separate draw for each side keeps left and right unrelated.
                        left[i]  = signalAmplitude * (random.nextFloat() * 2.0f - 1.0f);
                        right[i] = signalAmplitude * (random.nextFloat() * 2.0f - 1.0f);
                        break;

                    case Signal::sweep:
                    {
                        // Exponential: equal time per octave, 20 Hz to 20 kHz (or near Nyquist).
                        const double f0 = 20.0, f1 = juce::jmin (20000.0, 0.45 * rate);
                        const double k = std::log (f1 / f0);
                        // The integral of f0 * exp (k * t / seconds), so the frequency starts at
                        // f0 and reaches f1 at t = seconds. At 48 kHz f1 is 20000 Hz, at 44.1 kHz
                        // 19845 Hz.
                        const double phase = juce::MathConstants<double>::twoPi * f0 * seconds / k * (std::exp (t / seconds * k) - 1.0);
                        left[i] = right[i] = signalAmplitude * (float) std::sin (phase);
                        break;
                    }

                    case Signal::silence:
                    case Signal::none:
                        break;
                }
            }
        }

    private:
        const Signal signal;
        const double hz, seconds, rate;
        juce::int64 position = 0;
        juce::Random random { 0x5eed };   // the same noise on every run, so renders compare
    };
}

std::unique_ptr<Source> openSource (const Options& options, double& rate)
{
    if (options.signal == Signal::none)
    {
        auto reader = openInput (options.input);

        if (rate <= 0.0)
            rate = reader->sampleRate;

        // Counted at the processing rate, not the file's: 10 s at 48 kHz are 480000 frames even
        // from a 44.1 kHz file. 0 stands for no limit.
        const auto maxFrames = options.seconds > 0.0 ? (juce::int64) std::llround (options.seconds * rate) : (juce::int64) 0;
        return std::make_unique<FileSource> (std::move (reader), rate, maxFrames, options.input);
    }

    if (rate <= 0.0)
        rate = defaultSignalRate;

    return std::make_unique<SignalSource> (options.signal, options.sineHz,
                                           options.seconds > 0.0 ? options.seconds : defaultSignalSeconds, rate);
}
}
