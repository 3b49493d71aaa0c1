/*
 * Checks that a serial number alone fixes a unit's whole set of tolerance values, and that serials
 * are parsed, printed, composed and stored consistently. The engine tests pass serials to
 * deriveToleranceSet and hold the result against fixed numbers, a table of ranges and the set's
 * own named fields. The serial tests run text and word pairs through free functions, then check
 * that UnitCharacter keeps its serial and its derived set in step. Tables number draws from 1
 * while value() counts from 0, so indices shift by one between them. Zero is the serial that a
 * unit refuses, and parsing returns it for text it rejects.
 */
#include "dsp/ToleranceSet.h"
#include "dsp/UnitSerial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace zmox;

namespace
{
    struct ReferenceDraw
    {
        std::int64_t serial;
        int draw;          // 1-based, as numbered in the draw table
        double expected;   // single-precision value, printed in full
    };

    constexpr std::int64_t serialOne = 1;
    // Wider than 32 bits, so the low word (0xADBEEF42) differs from the whole value. composeSerial
    // is also expected to return this serial when both of its words are zero.
    constexpr std::int64_t serialBeef = 0xDEADBEEF42;

    // Late draws (48 and 57) are pinned as well as the first ones, so a slip further along the
    // sequence shows even when the start still matches.
    const ReferenceDraw referenceDraws[] = {
        { serialOne,   1, -0.5651635527610779 },
        { serialOne,   2, -0.0005057905800640583 },
        { serialOne,   3,  0.030045270919799805 },
        { serialOne,   4,  0.9847730398178101 },
        { serialOne,  48, 75.19304656982422 },
        { serialOne,  57,  0.0002320705825695768 },
        { serialBeef,  1, -0.24060969054698944 },
        { serialBeef,  2,  0.0008475296781398356 },
        { serialBeef, 48, 76.32597351074219 },
        { serialBeef, 57,  0.00013495402527041733 },
    };

    /** Ranges of the draws, 1-based inclusive runs: [first, last] share [low, high]. */
    struct DrawRange
    {
        // Runs follow one another from 1 to 57 without gap or overlap. A single draw has first
        // equal to last; { 12, 23 } stands for twelve draws with the same limits.
        int first, last;
        double low, high;
    };

    const DrawRange drawRanges[] = {
        {  1,  1, -1.5, 1.5 },        {  2,  2, -0.001, 0.001 },   {  3,  3, -0.15, 0.15 },
        {  4,  5, 0.97, 1.03 },       {  6,  6, -0.03, 0.03 },     {  7,  8, 0.95, 1.05 },
        {  9,  9, -1.5, 1.5 },        { 10, 10, -0.5, 0.5 },       { 11, 11, -0.001, 0.001 },
        { 12, 23, 0.96, 1.04 },       { 24, 24, -0.5, 0.5 },       { 25, 28, 0.94, 1.06 },
        { 29, 29, -1.0, 1.0 },        { 30, 32, 0.95, 1.05 },      { 33, 33, 0.0, 3.0 },
        { 34, 34, -0.15, 0.15 },      { 35, 35, -0.3, 0.3 },       { 36, 36, -1.5, 1.5 },
        { 37, 37, -0.002, 0.002 },    { 38, 39, 0.96, 1.04 },      { 40, 40, -0.03, 0.03 },
        { 41, 42, 0.96, 1.04 },       { 43, 43, 0.95, 1.05 },      { 44, 44, 0.92, 1.08 },
        { 45, 45, 0.002, 0.006 },     { 46, 46, 1.02, 1.14 },      { 47, 47, 0.008, 0.016 },
        { 48, 48, 72.0, 88.0 },       { 49, 49, 0.1, 0.2 },        { 50, 50, 11000.0, 13000.0 },
        { 51, 51, 0.1, 0.2 },         { 52, 52, 1.08, 1.22 },      { 53, 53, 1.28, 1.42 },
        { 54, 54, -0.0003, 0.0003 },  { 55, 55, 0.00003, 0.00012 }, { 56, 56, -2.0, 2.0 },
        { 57, 57, 0.0001, 0.0007 },
    };

    // Compares the numbered draws only: the serial, the derived gains and the noise seed are not
    // looked at.
    bool sameDraws (const ToleranceSet& a, const ToleranceSet& b)
    {
        for (int i = 0; i < ToleranceSet::numValues; ++i)
        {
            const float x = a.value (i), y = b.value (i);
            // Compares bit patterns, not numbers: 0.0 and -0.0 count as different, and a NaN
            // equals itself if its bits match.
            if (std::memcmp (&x, &y, sizeof (float)) != 0)
                return false;
        }
        return true;
    }
}

TEST (ToleranceEngine, ReferenceDrawsAreBitExact)
{
    for (const auto& ref : referenceDraws)
    {
        const auto set = deriveToleranceSet (ref.serial);
        // The expected number is narrowed to float first, so both sides are compared in single
        // precision and with no tolerance.
        EXPECT_EQ (set.value (ref.draw - 1), static_cast<float> (ref.expected))
            << "serial " << ref.serial << ", draw " << ref.draw;
    }
}

TEST (ToleranceEngine, FirstRawResultsOfSerialOne)
{
    // The generator carries state from call to call, so these two results must be read in this
    // order. They are full 64-bit words, before any scaling to a range.
    ToleranceRandom random (1);
    EXPECT_EQ (random.next(), 0xCFC5D07F6F03C29Bull);
    EXPECT_EQ (random.next(), 0xBF424132963FE08Dull);
}

TEST (ToleranceEngine, NamedFieldsFollowTheDrawOrder)
{
    // Spot checks spread from the first index to the last, so a field inserted or moved in between
    // shifts at least one of them. For example, index 47 is draw 48, whose range is 72 to 88.
    const auto set = deriveToleranceSet (serialOne);
    EXPECT_EQ (set.preampSpare, set.value (0));
    EXPECT_EQ (set.preampBias, set.value (1));
    EXPECT_EQ (set.eqGainOffsetDb, set.value (23));
    EXPECT_EQ (set.compKneeDb, set.value (32));
    EXPECT_EQ (set.sumResonanceHz, set.value (47));
    EXPECT_EQ (set.outputCrosstalk, set.value (56));
}

TEST (ToleranceEngine, EveryDrawStaysInItsRangeAndCoversIt)
{
    std::vector<float> lowest (ToleranceSet::numValues, std::numeric_limits<float>::max());
    // lowest() is the most negative float. min() would be the smallest positive normal one, a
    // wrong start for a running maximum.
    std::vector<float> highest (ToleranceSet::numValues, std::numeric_limits<float>::lowest());

    for (std::int64_t serial = -1000; serial <= 1000; ++serial)
    {
        // Gives 2001 distinct serials from -7918997 to 7919003. None is zero, since no multiple of
        // 7919 equals -3, and the fixed list makes the result repeatable.
        const auto set = deriveToleranceSet (serial * 7919 + 3);
        for (int i = 0; i < ToleranceSet::numValues; ++i)
        {
            lowest[(size_t) i] = std::min (lowest[(size_t) i], set.value (i));
            highest[(size_t) i] = std::max (highest[(size_t) i], set.value (i));
        }
    }

    int covered = 0;
    for (const auto& range : drawRanges)
    {
        for (int draw = range.first; draw <= range.last; ++draw, ++covered)
        {
            const auto i = (size_t) draw - 1;
            // For draw 48 the span is 16, so the lowest value seen must be under 72.32 and the
            // highest over 87.68.
            const double span = range.high - range.low;
            // Limits are rounded to float like the draws. 0.001f is slightly more than 0.001, so a
            // draw lying exactly on the end would fail against the double.
            EXPECT_GE (lowest[i], static_cast<float> (range.low)) << "draw " << draw;
            EXPECT_LE (highest[i], static_cast<float> (range.high)) << "draw " << draw;
            // 2001 units must reach close to both ends; a wrong spread or form would not.
            EXPECT_LT (lowest[i], range.low + 0.02 * span) << "draw " << draw;
            EXPECT_GT (highest[i], range.high - 0.02 * span) << "draw " << draw;
        }
    }
    // Guards the table itself: a draw left out of it would otherwise go unchecked without notice.
    EXPECT_EQ (covered, ToleranceSet::numValues);
}

TEST (ToleranceEngine, SameSerialSameUnitOtherSerialOtherUnit)
{
    EXPECT_TRUE (sameDraws (deriveToleranceSet (serialBeef), deriveToleranceSet (serialBeef)));
    // The neighbouring serial differs in one bit (0x42 becomes 0x43), yet must give another unit.
    EXPECT_FALSE (sameDraws (deriveToleranceSet (serialBeef), deriveToleranceSet (serialBeef + 1)));
}

TEST (ToleranceEngine, DerivedValuesOfThreeUnitsAreAsFirstShipped)
{
    // Fixed numbers: a changed derivation changes every stored project's sound, so it must
    // show up here rather than pass because a test computes it the same way.
    const struct
    {
        std::int64_t serial;
        double preampOutputGain, consoleOutputGain, satInputScale, satOutputScale;
        double sumAnalogueDriveNorm, sumIronPositiveNorm, sumIronNegativeNorm, summingNoiseFactor, outputNoiseColourGain;
    } units[] = {
        { serialOne, 1.0034650792014814, 1.0155812846104479, 0.89441780767149981, 1.1180457180334653,
          0.7974001979754064, 0.82092783563276472, 0.86767073550294616, 0.92173868324607622, 1.2528727717772636 },
        { serialBeef, 1.0016973100867235, 0.955472738332376, 0.98479451034832122, 1.0154402664636104,
          0.80344863638466957, 0.83856788051750031, 0.87684058267927945, 0.48604041997653746, 1.0624345507250685 },
        { -77, 1.0036688373173897, 0.94771655763672824, 0.90500509876393931, 1.1049661503187167,
          0.79877268509055255, 0.8133573277318582, 0.88913556907186519, 1.3546649521837633, 1.0256434872620783 },
    };

    for (const auto& u : units)
    {
        SCOPED_TRACE (u.serial);
        const auto s = deriveToleranceSet (u.serial);
        // Derived values are doubles that pass through functions such as tanh, whose last digits
        // can vary between maths libraries, hence a tiny tolerance where the raw draws need
        // equality.
        EXPECT_NEAR (s.preampOutputGain, u.preampOutputGain, 1e-12);
        EXPECT_NEAR (s.consoleOutputGain, u.consoleOutputGain, 1e-12);
        EXPECT_NEAR (s.satInputScale, u.satInputScale, 1e-12);
        EXPECT_NEAR (s.satOutputScale, u.satOutputScale, 1e-12);
        EXPECT_NEAR (s.sumAnalogueDriveNorm, u.sumAnalogueDriveNorm, 1e-12);
        EXPECT_NEAR (s.sumIronPositiveNorm, u.sumIronPositiveNorm, 1e-12);
        EXPECT_NEAR (s.sumIronNegativeNorm, u.sumIronNegativeNorm, 1e-12);
        EXPECT_NEAR (s.summingNoiseFactor, u.summingNoiseFactor, 1e-12);
        EXPECT_NEAR (s.outputNoiseColourGain, u.outputNoiseColourGain, 1e-12);

        // The saturation's input and output scales undo each other at low level.
        EXPECT_NEAR (s.satInputScale * s.satOutputScale, 1.0, 1e-12);
    }
}

TEST (ToleranceEngine, OutputNoiseSeedIsTheLowWordOr12345)
{
    // The last two serials are not zero, but their low 32 bits are, which is what selects 12345.
    const struct { std::int64_t serial; std::uint32_t seed; } cases[] = {
        { 1, 1u },
        { -1, 0xFFFFFFFFu },
        { serialBeef, 0xADBEEF42u },
        { 0x100000000, 12345u },
        { std::numeric_limits<std::int64_t>::min(), 12345u },
    };

    for (const auto& c : cases)
        EXPECT_EQ (deriveToleranceSet (c.serial).outputNoiseSeed, c.seed) << c.serial;
}

TEST (ToleranceEngine, DefaultSetIsTheCentreUnit)
{
    const ToleranceSet neutral;
    EXPECT_EQ (neutral.serial, 0);
    EXPECT_EQ (neutral.preampOutputGain, 1.0);
    EXPECT_NEAR (neutral.summingNoiseFactor, 1.0, 1e-6);
    // The float drive is widened before tanh, so the exact comparison holds only if the set
    // computes it in double too.
    EXPECT_EQ (neutral.sumAnalogueDriveNorm, std::tanh ((double) neutral.sumAnalogueDrive));
}

//==============================================================================
TEST (Serial, TextAndDisplayForms)
{
    // Decimal text is signed; hex shows the two's complement bits, padded to 16 digits, so -1 is
    // sixteen Fs. The minimum has no positive counterpart in 64 bits, which breaks code that
    // negates before printing.
    const struct { std::int64_t serial; const char* decimal; const char* hex; } cases[] = {
        { 1, "1", "0000000000000001" },
        { -1, "-1", "FFFFFFFFFFFFFFFF" },
        { 0x1F, "31", "000000000000001F" },
        { serialBeef, "956397711170", "000000DEADBEEF42" },
        { std::numeric_limits<std::int64_t>::max(), "9223372036854775807", "7FFFFFFFFFFFFFFF" },
        { std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "8000000000000000" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (serialText (c.serial), c.decimal);
        EXPECT_EQ (parseSerial (c.decimal), c.serial);
        EXPECT_EQ (formatSerial (c.serial), c.hex);
        EXPECT_EQ (serialDisplayText (c.serial), std::string ("S/N: ") + c.hex);
    }
}

TEST (Serial, ParsingAcceptsOnlyWholeNumbers)
{
    // Surrounding white space and one sign are accepted. Values one past either limit give 0
    // rather than wrapping or clamping. A written "0" gives the same answer as rejected text.
    const struct { const char* text; std::int64_t expected; } cases[] = {
        { " 42 ", 42 }, { "+42", 42 }, { "-42", -42 }, { "\t7\r\n", 7 },
        { "", 0 }, { "   ", 0 }, { "0", 0 }, { "abc", 0 }, { "12abc", 0 }, { "1.5", 0 },
        { "+-5", 0 }, { "--5", 0 }, { "+", 0 }, { "-", 0 }, { "0x1F", 0 },
        { "9223372036854775808", 0 }, { "-9223372036854775809", 0 }, { "99999999999999999999", 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (parseSerial (c.text), c.expected) << '"' << c.text << '"';
}

TEST (Serial, ComposedFromTwoWordsNeverZero)
{
    // The first word is the high half.
    EXPECT_EQ (composeSerial (0x12345678u, 0x9ABCDEF0u), std::int64_t (0x123456789ABCDEF0));
    EXPECT_EQ (composeSerial (0xFFFFFFFFu, 0xFFFFFFFFu), -1);
    EXPECT_EQ (composeSerial (0u, 5u), 5);
    EXPECT_EQ (composeSerial (0u, 0u), serialBeef);
}

TEST (Serial, UnitRefusesZeroAndKeepsItsCharacter)
{
    UnitCharacter unit;
    EXPECT_NE (unit.getSerial(), 0);
    EXPECT_TRUE (sameDraws (unit.getTolerances(), deriveToleranceSet (unit.getSerial())));

    ASSERT_TRUE (unit.setSerial (serialBeef));
    // Held by value, so later calls on the unit cannot change what it is compared with.
    const auto before = unit.getTolerances();

    EXPECT_FALSE (unit.setSerial (0));
    // Unreadable text parses to 0, so it is refused by the same rule as a plain zero, and the old
    // serial and set both stay.
    EXPECT_FALSE (unit.setSerial (parseSerial ("not a number")));
    EXPECT_EQ (unit.getSerial(), serialBeef);
    EXPECT_TRUE (sameDraws (unit.getTolerances(), before));

    // Only the whole serial must be non-zero; a zero low word is accepted.
    EXPECT_TRUE (unit.setSerial (0x100000000));
    EXPECT_EQ (unit.getTolerances().outputNoiseSeed, 12345u);
}

TEST (Serial, RollingGivesFreshNonZeroUnits)
{
    UnitCharacter unit;
    const auto first = unit.getSerial();
    const auto rolled = unit.rollNewSerial();

    EXPECT_NE (rolled, 0);
    EXPECT_EQ (unit.getSerial(), rolled);
    EXPECT_NE (rolled, first);   // equal only with probability 2^-64
    EXPECT_TRUE (sameDraws (unit.getTolerances(), deriveToleranceSet (rolled)));
}
