// The curve stages share their reset. It must forget everything the signal left behind (curves,
// filters, the preamp's sag, the console's tape line) and end a crossfade under way: a stage that
// heard a loud bass and one that heard silence sound the same after it.

#include "dsp/BusSaturation.h"
#include "dsp/ConsoleStage.h"
#include "dsp/PreampStage.h"

#include "DspTestHelpers.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zmox;
using zmox::test::preampSettings;
using zmox::test::saturationSettings;
using zmox::test::consoleSettings;

namespace
{
    constexpr double rate = 96000.0;

    struct ResetCase
    {
        const char* name;
        // Renders the warm-up, starts a mode change, resets, then renders the probe.
        std::function<std::vector<float> (const std::vector<float>& warmUp, const std::vector<float>& probe)> render;
    };

    template <typename Stage, typename Settings>
    std::vector<float> renderAcrossReset (Settings settings, int changedMode, bool adaa, int factor,
                                          const std::vector<float>& warmUp, const std::vector<float>& probe)
    {
        Stage stage;
        stage.setTolerances (deriveToleranceSet (3));
        stage.setAdaaEnabled (adaa);
        stage.setOversampling (factor);
        stage.setSettings (settings);
        stage.prepare ({ rate });

        const int warmUpMode = settings.mode;
        auto l = warmUp, r = warmUp;
        test::runBlocks (stage, l, r, 256, [] (int) {});

        settings.mode = changedMode;
        stage.setSettings (settings);
        auto fadeL = probe, fadeR = probe;
        stage.process (fadeL.data(), fadeR.data(), 64);
        EXPECT_TRUE (stage.isCrossfading());

        stage.reset();
        EXPECT_FALSE (stage.isCrossfading());

        // Back to the mode that heard the warm-up, through a crossfade: both modes' states count.
        settings.mode = warmUpMode;
        stage.setSettings (settings);

        auto out = probe, right = probe;
        test::runBlocks (stage, out, right, 100, [] (int) {});
        return out;
    }

    std::vector<ResetCase> resetCases()
    {
        return {
            { "preamp Valve to Warm, anti-aliased at 2x", [] (const auto& w, const auto& p) {
                return renderAcrossReset<PreampStage> (preampSettings (PreampStage::valve, 80.0, 6.0, false),
                                                       PreampStage::warm, true, 2, w, p); } },
            { "saturation Tape to Silk, direct", [] (const auto& w, const auto& p) {
                return renderAcrossReset<BusSaturation> (saturationSettings (BusSaturation::tape, 70.0, 60.0, false),
                                                         BusSaturation::silk, false, 1, w, p); } },
            { "console Tape to Forward, anti-aliased at 4x", [] (const auto& w, const auto& p) {
                return renderAcrossReset<ConsoleStage> (consoleSettings (ConsoleStage::tape, 90.0, false),
                                                        ConsoleStage::forward, true, 4, w, p); } },
        };
    }
}

TEST (CurveStage, ResetForgetsWhatTheSignalLeftBehind)
{
    const auto loud = test::sine (60.0, rate, (int) rate, 0.95);
    const std::vector<float> silence (loud.size(), 0.0f);
    const auto probe = test::sine (1000.0, rate, (int) (0.1 * rate), 0.5);

    for (const auto& c : resetCases())
    {
        SCOPED_TRACE (c.name);
        const auto afterLoud = c.render (loud, probe);
        const auto afterSilence = c.render (silence, probe);

        EXPECT_EQ (test::maxAbsDifference (afterLoud, afterSilence, 0, probe.size()), 0.0);
    }
}
