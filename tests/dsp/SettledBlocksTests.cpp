// The stages run a chunk at a time while the mode stands still (a curve, or a Clean mode's straight line), with a moving drive's values computed a chunk at a time beside them. That path must sound
// like the frame-by-frame one it replaces, including the hand-over while a control settles, a drive ridden every block, mono blocks, odd block lengths
// and the delayed input that meets compensated curves; and the chunks compiled for AVX2 and AVX-512 must give the baseline's output bit for bit.

#include "dsp/BusSaturation.h"
#include "dsp/ConsoleStage.h"
#include "dsp/PreampStage.h"

#include "DspTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace zmox;
using zmox::test::preampSettings;
using zmox::test::saturationSettings;
using zmox::test::consoleSettings;

namespace
{
    constexpr double rate = 96000.0;

    struct StageCase
    {
        const char* name;
        // Makes a prepared stage with the given path, curve choice and instructions; returns its process
        // function, which moves the drive before every block when ridden.
        std::function<std::function<void (float*, float*, int)> (bool blockwise, bool adaa, bool ridden, vecmath::Instructions instructions)> make;
    };

    template <typename Stage, typename Configure>
    std::function<void (float*, float*, int)> prepared (bool blockwise, bool adaa, bool ridden, vecmath::Instructions instructions, Configure&& configure)
    {
        auto stage = std::make_shared<Stage>();
        stage->setTolerances (deriveToleranceSet (7));
        stage->prepare ({ rate });
        stage->setAdaaEnabled (adaa);
        stage->setOversampling (adaa ? 2 : 1);   // as at Studio: compensated curves, the input delayed to meet them
        stage->setBlockwise (blockwise);
        stage->setInstructions (instructions);
        configure (*stage, 70.0);

        return [stage, ridden, configure, block = 0] (float* l, float* r, int n) mutable
        {
            // A ride over most of the range, fast enough that the drive never settles.
            if (ridden)
                configure (*stage, 50.0 + 45.0 * std::sin (0.3 * block++));
            stage->process (l, r, n);
        };
    }

    std::vector<StageCase> stageCases()
    {
        std::vector<StageCase> cases;

        for (const int mode : { PreampStage::clean, PreampStage::warm, PreampStage::hot, PreampStage::valve })
            cases.push_back ({ "preamp", [mode] (bool blockwise, bool adaa, bool ridden, vecmath::Instructions instructions) {
                return prepared<PreampStage> (blockwise, adaa, ridden, instructions, [mode] (PreampStage& s, double drive) { s.setSettings (preampSettings (mode, drive, 3.0, false)); }); } });

        for (const int mode : { ConsoleStage::clean, ConsoleStage::warm, ConsoleStage::punch, ConsoleStage::forward, ConsoleStage::tape })
            cases.push_back ({ "console", [mode] (bool blockwise, bool adaa, bool ridden, vecmath::Instructions instructions) {
                return prepared<ConsoleStage> (blockwise, adaa, ridden, instructions, [mode] (ConsoleStage& s, double drive) { s.setSettings (consoleSettings (mode, drive * 60.0 / 70.0, false)); }); } });

        for (const int mode : { BusSaturation::silk, BusSaturation::drive, BusSaturation::tape })
            cases.push_back ({ "saturation", [mode] (bool blockwise, bool adaa, bool ridden, vecmath::Instructions instructions) {
                return prepared<BusSaturation> (blockwise, adaa, ridden, instructions, [mode] (BusSaturation& s, double drive) { s.setSettings (saturationSettings (mode, drive * 60.0 / 70.0, 80.0, false)); }); } });

        return cases;
    }

    /** Two seconds of loud, different material per channel with a silent stretch, in blocks of varying length. */
    std::pair<std::vector<float>, std::vector<float>> render (const std::function<void (float*, float*, int)>& process, bool stereo)
    {
        auto left = test::sine (440.0, rate, 2 * (int) rate, 0.9);
        auto right = test::sine (97.0, rate, 2 * (int) rate, 0.6, 1.0);
        std::fill (left.begin() + 100000, left.begin() + 110000, 0.0f);

        const int lengths[] = { 512, 1, 77, 3, 1024, 64 };
        size_t start = 0;

        for (size_t k = 0; start < left.size(); ++k)
        {
            const int n = (int) std::min<size_t> ((size_t) lengths[k % std::size (lengths)], left.size() - start);
            process (left.data() + start, stereo ? right.data() + start : nullptr, n);
            start += (size_t) n;
        }

        return { left, right };
    }
}

namespace
{
    /** check (case, ridden, adaa, stereo) for every stage case, resting and ridden, anti-aliased and direct, stereo and mono. */
    template <typename Check>
    void forEveryVariant (Check&& check)
    {
        const auto cases = stageCases();

        for (size_t index = 0; index < cases.size(); ++index)
            for (const bool ridden : { false, true })
            for (const bool adaa : { true, false })
            for (const bool stereo : { true, false })
            {
                SCOPED_TRACE (testing::Message() << cases[index].name << " case " << index << (ridden ? " ridden" : " resting")
                                                 << (adaa ? " anti-aliased" : " direct") << (stereo ? " stereo" : " mono"));
                check (cases[index], ridden, adaa, stereo);
            }
    }
}

TEST (SettledBlocks, SoundLikeFrameByFrameProcessingInEveryModeRestingOrRidden)
{
    const auto widest = vecmath::widestInstructions();

    forEveryVariant ([widest] (const StageCase& c, bool ridden, bool adaa, bool stereo)
    {
        const auto [blockL, blockR] = render (c.make (true, adaa, ridden, widest), stereo);
        const auto [frameL, frameR] = render (c.make (false, adaa, ridden, widest), stereo);

        EXPECT_LT (test::maxAbsDifference (blockL, frameL, 0, blockL.size()), 1.0e-6);
        if (stereo)
        {
            EXPECT_LT (test::maxAbsDifference (blockR, frameR, 0, blockR.size()), 1.0e-6);
        }

        // Not vacuous: the stage really did colour the signal.
        EXPECT_GT (test::maxAbsDifference (blockL, test::sine (440.0, rate, 2 * (int) rate, 0.9), 0, 100000), 1.0e-2);
    });
}

TEST (SettledBlocks, RunInWiderInstructionsBitForBitAsInTheBaseline)
{
    const auto widest = vecmath::widestInstructions();
    if (widest == vecmath::Instructions::baseline)
        GTEST_SKIP() << "this machine has no AVX2";

    for (const auto wider : { vecmath::Instructions::avx2, vecmath::Instructions::avx512 })
    {
        if (wider > widest)
            continue;

        SCOPED_TRACE (wider == vecmath::Instructions::avx2 ? "AVX2" : "AVX-512");
        forEveryVariant ([wider] (const StageCase& c, bool ridden, bool adaa, bool stereo)
        {
            const auto wide = render (c.make (true, adaa, ridden, wider), stereo);
            const auto baseline = render (c.make (true, adaa, ridden, vecmath::Instructions::baseline), stereo);

            EXPECT_TRUE (wide.first == baseline.first);
            if (stereo)
            {
                EXPECT_TRUE (wide.second == baseline.second);
            }
        });
    }
}
