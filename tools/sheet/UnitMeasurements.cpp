#include "UnitMeasurements.h"
#include "../common/Analysis.h"

#include "dsp/BusEq.h"
#include "dsp/BusSaturation.h"
#include "dsp/ConsoleStage.h"
#include "dsp/OutputStage.h"
#include "dsp/PreampStage.h"

#include <cmath>

namespace zmox::sheet
{
namespace
{
    constexpr int blockSize = 512;
    constexpr double settleSeconds = 0.3;      // smoothers, sag envelopes, filters and DC blockers
    constexpr double windowSeconds = 0.1;
    constexpr double transferToneHz = 1000.0;
    constexpr int noiseFftSize = 65536;

    double toDb (double gain)
    {
        return gain > 0.0 ? 20.0 * std::log10 (gain) : -200.0;
    }

    /**
        Feeds a sine of amplitude `amplitude` at hz to both channels of a stage, block by block,
        calling setBlock before each block as the processor sets parameters, and returns the
        amplitude of the fundamental in the left output once everything has settled.
    */
    template <typename SetBlock, typename Process>
    double toneThrough (double sampleRate, double hz, double amplitude, SetBlock&& setBlock, Process&& process)
    {
        const int window = tools::wholePeriodWindow ((int) sampleRate, { (int) hz }, (int) std::lround (windowSeconds * sampleRate));
        const int settle = (int) std::lround (settleSeconds * sampleRate);
        const int total = settle + window;

        std::vector<float> left ((size_t) total), right ((size_t) total);
        const double w = juce::MathConstants<double>::twoPi * hz / sampleRate;

        for (int i = 0; i < total; ++i)
            left[(size_t) i] = right[(size_t) i] = (float) (amplitude * std::sin (w * i));

        for (int start = 0; start < total; start += blockSize)
        {
            const int n = juce::jmin (blockSize, total - start);
            setBlock();
            process (left.data() + start, right.data() + start, n);
        }

        return tools::toneAmplitude (left.data() + settle, window, hz, sampleRate);
    }

    /** Every mode of a stage at every drive, each on a stage made fresh by makeStage (mode, drive). */
    template <typename MakeStage>
    void addCurves (UnitFigures& figures, const juce::String& stage, const juce::StringArray& modes, MakeStage&& makeStage)
    {
        for (int mode = 0; mode < modes.size(); ++mode)
        {
            for (const int drive : sheetDrivesPercent)
            {
                TransferCurve curve { stage, modes[mode], drive, {} };

                for (const double levelDb : figures.inputLevelsDb)
                    curve.outputDb.push_back (toDb (makeStage (mode, drive, std::pow (10.0, levelDb / 20.0))));

                figures.curves.push_back (curve);
            }
        }
    }

    // Named, never positional: a field added to a stage's settings must not shift the others.
    PreampStage::Settings preampAt (int mode, int drive)
    {
        PreampStage::Settings settings;
        settings.mode = mode;
        settings.drive = drive;
        settings.bypassed = false;
        return settings;
    }

    BusSaturation::Settings saturationAt (int mode, int drive)
    {
        BusSaturation::Settings settings;
        settings.mode = mode;
        settings.drive = drive;
        settings.mix = 100.0;
        settings.bypassed = false;
        return settings;
    }

    ConsoleStage::Settings consoleAt (int mode, int drive)
    {
        ConsoleStage::Settings settings;
        settings.mode = mode;
        settings.colour = drive;
        settings.bypassed = false;
        return settings;
    }

    /** Engaged, every gain at 0 dB: what remains is the unit's own response. */
    BusEq::Settings engagedFlatEq()
    {
        BusEq::Settings settings;
        settings.bypassed = false;
        settings.lowDb = settings.loMidDb = settings.hiMidDb = settings.highDb = 0.0;
        return settings;
    }

    void measureTransferCurves (UnitFigures& f)
    {
        const auto& set = f.tolerances;
        const double rate = f.sampleRate;

        // The stages run as at the Eco tier: at the host rate, on their direct curves.
        addCurves (f, "Preamp", { "Clean", "Warm", "Hot", "Valve" }, [&] (int mode, int drive, double amplitude)
        {
            PreampStage stage;
            stage.setTolerances (set);
            stage.setSettings (preampAt (mode, drive));
            stage.prepare ({ rate, blockSize });
            return toneThrough (rate, f.toneHz, amplitude,
                                [&] { stage.setSettings (preampAt (mode, drive)); },
                                [&] (float* l, float* r, int n) { stage.process (l, r, n); });
        });

        addCurves (f, "Saturation", { "Silk", "Drive", "Tape" }, [&] (int mode, int drive, double amplitude)
        {
            BusSaturation stage;
            stage.setTolerances (set);
            stage.setSettings (saturationAt (mode, drive));
            stage.prepare ({ rate, blockSize });
            return toneThrough (rate, f.toneHz, amplitude,
                                [&] { stage.setSettings (saturationAt (mode, drive)); },
                                [&] (float* l, float* r, int n) { stage.process (l, r, n); });
        });

        addCurves (f, "Console", { "Clean", "Warm", "Punch", "Forward", "Tape" }, [&] (int mode, int drive, double amplitude)
        {
            ConsoleStage stage;
            stage.setTolerances (set);
            stage.setSettings (consoleAt (mode, drive));
            stage.prepare ({ rate, blockSize });
            return toneThrough (rate, f.toneHz, amplitude,
                                [&] { stage.setSettings (consoleAt (mode, drive)); },
                                [&] (float* l, float* r, int n) { stage.process (l, r, n); });
        });
    }

    void measureEq (UnitFigures& f)
    {
        // Third-octave centres, rounded to whole hertz so each tone fills its window exactly.
        f.eqFrequenciesHz = { 20, 25, 32, 40, 50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630, 800,
                              1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000 };
        constexpr double amplitude = 0.25;

        for (const double hz : f.eqFrequenciesHz)
        {
            // Engaged, with every gain at its default of 0 dB: what remains is the unit's own.
            BusEq eq;
            eq.prepare ({ f.sampleRate, blockSize });
            eq.setTolerances (f.tolerances);
            eq.setSettings (engagedFlatEq());
            eq.reset();

            const double out = toneThrough (f.sampleRate, hz, amplitude,
                                            [&] { eq.setSettings (engagedFlatEq()); },
                                            [&] (float* l, float* r, int n) { eq.process (l, r, n); });
            f.eqResponseDb.push_back (toDb (out / amplitude));
        }
    }

    void measureNoise (UnitFigures& f)
    {
        // The output stage with silence in, at its default settings (global mix 100 %, trim 0 dB).
        const OutputStage::Settings defaults;
        OutputStage output;
        output.setTolerances (f.tolerances);
        output.setSettings (defaults);
        output.prepare ({ f.sampleRate, blockSize });

        const int settle = (int) std::lround (settleSeconds * f.sampleRate);
        const int total = settle + noiseFftSize;
        std::vector<std::vector<float>> channels (2, std::vector<float> ((size_t) total, 0.0f));

        for (int start = 0; start < total; start += blockSize)
        {
            const int n = juce::jmin (blockSize, total - start);
            output.setSettings (defaults);
            output.process (channels[0].data() + start, channels[1].data() + start, n, nullptr, nullptr, nullptr);
        }

        double sumOfSquares = 0.0;

        for (auto& ch : channels)
        {
            ch.erase (ch.begin(), ch.begin() + settle);

            for (const float x : ch)
                sumOfSquares += (double) x * x;
        }

        f.noiseRmsDbfs = 10.0 * std::log10 (juce::jmax (1.0e-40, sumOfSquares / (2.0 * noiseFftSize)));

        const auto spectrum = tools::powerSpectrum (channels, noiseFftSize);
        double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
        int points = 0;

        for (double hz = 31.25; hz < 0.5 * f.sampleRate / std::sqrt (2.0); hz *= 2.0)
        {
            const double low = hz / std::sqrt (2.0), high = hz * std::sqrt (2.0);
            const double power = tools::bandPower (spectrum, noiseFftSize, f.sampleRate, low, high);
            f.noiseBandHz.push_back (hz);
            f.noiseBandDbfs.push_back (10.0 * std::log10 (juce::jmax (1.0e-40, power)));

            // The tilt is fitted to the density (power per hertz), on which white noise is level;
            // the lowest band holds too few bins to count.
            if (hz > 60.0)
            {
                const double x = std::log2 (hz);
                const double y = 10.0 * std::log10 (juce::jmax (1.0e-40, power / (high - low)));
                sx += x; sy += y; sxx += x * x; sxy += x * y;
                ++points;
            }
        }

        f.noiseTiltDbPerOctave = (points * sxy - sx * sy) / (points * sxx - sx * sx);
    }
}

UnitFigures measureUnit (const ToleranceSet& tolerances, double sampleRate)
{
    UnitFigures f;
    f.tolerances = tolerances;
    f.sampleRate = sampleRate;
    f.toneHz = transferToneHz;

    for (double db = -36.0; db <= 6.0 + 1.0e-9; db += 3.0)
        f.inputLevelsDb.push_back (db);

    measureTransferCurves (f);
    measureEq (f);
    measureNoise (f);
    return f;
}
}
