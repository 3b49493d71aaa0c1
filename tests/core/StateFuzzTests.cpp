// Seeded random mutation of the inputs that come from outside: host state blocks, patch cards
// and unit files. Each test mutates a fixed number of inputs, the same inputs on any machine
// however fast (ZMOX_FUZZ_ITERATIONS sets another count), reproducible from the seed
// (ZMOX_FUZZ_SEED); the seeds are kept in tests/fixtures/corpus.
//
// What must hold for every input: nothing crashes or throws; input that is not a readable
// document changes nothing; and whatever was applied, the rack's next save reads back.

#include "units/StateDocument.h"
#include "support/RackWithProbes.h"
#include "support/UserFolders.h"
#include "units/PatchCards.h"
#include "units/UnitFiles.h"

#include <gtest/gtest.h>

#include <thread>

using namespace rack_test;
namespace patches = zmox::patches;

namespace
{
    // Writes four bytes, lowest first, over existing ones: 0x21324356 is stored as 56 43 32 21.
    // The string must already hold at + 4 bytes, because nothing here makes it longer.
    void putLittleEndian (std::string& bytes, size_t at, juce::uint32 value)
    {
        for (size_t i = 0; i < 4; ++i)
            bytes[at + i] = (char) ((value >> (8 * i)) & 0xffu);
    }

    /** Inputs per test: ZMOX_FUZZ_ITERATIONS for a longer (or shorter) run, else the test's own count. */
    int fuzzIterations (int byDefault)
    {
        // atoi gives 0 for text that is not a number, and jmax raises that, like any negative
        // count, to 1, so the loops run at least once.
        if (const char* text = std::getenv ("ZMOX_FUZZ_ITERATIONS"))
            return juce::jmax (1, std::atoi (text));
        return byDefault;
    }

    juce::int64 fuzzSeed()
    {
        const char* text = std::getenv ("ZMOX_FUZZ_SEED");
        return text != nullptr ? juce::String (text).getLargeIntValue() : 20260908;
    }

    // The contents of the files directly inside one corpus folder, one string per file. A missing
    // folder gives an empty list, which the tests assert against where they depend on it.
    std::vector<std::string> corpus (const char* folder)
    {
        std::vector<std::string> items;
        const auto dir = juce::File (ZMOX_TEST_SOURCE_DIR).getChildFile ("fixtures/corpus").getChildFile (folder);

        for (const auto& file : dir.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no))
            items.push_back (fileBytes (file));

        // Directory listings come in no fixed order, and the tests pick seeds by index. Sorting by
        // content makes the same random number choose the same input on different machines.
        std::sort (items.begin(), items.end());
        return items;
    }

    std::string repeated (const std::string& piece, int times)
    {
        std::string s;
        for (int i = 0; i < times; ++i)
            s += piece;
        return s;
    }

    /** Byte-level mutations with a dictionary of the tokens each format is sensitive to. */
    struct Mutator
    {
        // The tests draw from this generator too, for picking seeds and options. Adding, removing
        // or reordering a single draw therefore changes all inputs after it for a given seed.
        juce::Random random;
        std::vector<std::string> dictionary;

        // The end of the string counts as a position: "abc" gives 0 to 3. That suits insert, erase
        // and substr, but code that indexes a character has to wrap the result with % s.size().
        size_t position (const std::string& s)    { return s.empty() ? 0 : (size_t) random.nextInt ((int) s.size() + 1); }

        // Applies one to four random edits in a row, each working on the result of the one before.
        // Both others and the dictionary must hold at least one entry, since nextInt needs a range
        // above zero.
        std::string mutate (std::string s, const std::vector<std::string>& others)
        {
            for (int n = 1 + random.nextInt (4); --n >= 0;)
            {
                switch (random.nextInt (9))
                {
                    case 0: if (! s.empty()) s[position (s) % s.size()] ^= (char) (1 << random.nextInt (8)); break;
                    case 1: if (! s.empty()) s[position (s) % s.size()] = (char) random.nextInt (256); break;
                    // The count may reach past the end, where erase simply stops; the same goes
                    // for substr in the next case.
                    case 2: { const auto at = position (s); s.erase (at, (size_t) random.nextInt (64)); break; }
                    case 3:
                    {
                        const auto from = position (s);
                        const auto piece = s.substr (from, (size_t) random.nextInt (128));
                        s.insert (position (s), piece);
                        break;
                    }
                    case 4: s.insert (position (s), dictionary[(size_t) random.nextInt ((int) dictionary.size())]); break;
                    case 5: s.resize (position (s)); break;
                    case 6:
                    {
                        const auto& other = others[(size_t) random.nextInt ((int) others.size())];
                        // Splices the head of this input onto the tail of another seed, which
                        // yields plausible tokens in implausible places. Either part may be empty.
                        s = s.substr (0, position (s)) + other.substr (position (other));
                        break;
                    }
                    case 7:
                    {
                        static const char* numbers[] = { "-1", "0", "2147483648", "99999999999999999999", "1e999", "-0", "nan" };
                        // Replaces a whole run of digits from the chosen position on: with "48000"
                        // found at its 4, all five digits give way to, say, "-1". A position
                        // inside the run replaces only the rest of it. With no digit left before
                        // the end, the step does nothing.
                        const auto at = s.find_first_of ("0123456789", position (s));
                        if (at != std::string::npos)
                            s.replace (at, s.find_first_not_of ("0123456789", at) - at, numbers[random.nextInt (7)]);
                        break;
                    }
                    default: s.insert (position (s), std::string ((size_t) random.nextInt (3000), (char) ('a' + random.nextInt (26)))); break;
                }
            }

            return s;
        }
    };

    /** Keeps a failing input where it outlives the test's private home, and says where. */
    std::string keep (const std::string& bytes, int iteration)
    {
        // GoogleTest evaluates what is streamed into an assertion only when it fails, so passing
        // inputs write no file. The seed named is the one to set in ZMOX_FUZZ_SEED, before the
        // card test adds its 1.
        const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getChildFile ("zmox-fuzz-" + juce::String (fuzzSeed()) + "-" + juce::String (iteration) + ".bin");
        file.replaceWithData (bytes.data(), bytes.size());
        return "seed " + std::to_string (fuzzSeed()) + " iteration " + std::to_string (iteration)
             + ", input kept in " + file.getFullPathName().toStdString();
    }

    // Builds an eight-byte header, the text and a closing zero byte. The length field leaves out
    // both header and zero: a text of 4 bytes gives a field of 4 and a block of 13 bytes.
    std::string wrapBlock (const std::string& text)
    {
        std::string bytes (8, '\0');
        putLittleEndian (bytes, 0, 0x21324356);
        putLittleEndian (bytes, 4, (juce::uint32) text.size());
        return bytes + text + '\0';
    }

    /** A rack whose audio keeps running on its own thread, as in a host, so slot fades finish at once. */
    struct RunningRack
    {
        RunningRack()
        {
            control().setSerial (1);
            rack.prepareToPlay (48000.0, 128);
            audio = std::thread ([this]
            {
                juce::AudioBuffer<float> buffer (2, 128);
                juce::MidiBuffer midi;
                while (! stop.load())
                {
                    buffer.clear();
                    rack.processBlock (buffer, midi);
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
                }
            });
        }

        ~RunningRack()
        {
            // The flag must be set before the join, or the loop would never end. The join must
            // come before the members go, since the thread uses the rack and destroying a joinable
            // std::thread terminates the program.
            stop = true;
            audio.join();
        }

        /**
            What a restore could change: parameters, serial, root attributes, which instance sits
            in each slot. A hosted plug-in's own state is left out: it counts the blocks it
            processes, and the audio keeps running.
        */
        juce::String document()
        {
            juce::String instances;
            for (int i = 0; i < 8; ++i)
                instances << juce::String::toHexString ((juce::pointer_sized_int) control().getSlotPlugin (i).get()) << " ";

            return settings() + instances;
        }

        /** What a restore could change, but for which instance sits in each slot. */
        juce::String settings()
        {
            auto xml = rack.createStateDocument();

            for (int i = 0; i < 8; ++i)
            {
                if (auto* slot = xml->getChildByName ("SLOT_" + juce::String (i)))
                {
                    slot->removeAttribute ("pluginState");
                    if (auto* plugin = slot->getChildByName ("PLUGIN"))
                        plugin->removeAttribute ("infoUpdateTime");
                }
            }

            return xml->toString();
        }

        // Checks that a save can be parsed, not that its values match the rack.
        bool saveReadsBack()
        {
            juce::MemoryBlock block;
            rack.getStateInformation (block);
            return zmox::state::parseStateBlock (block.getData(), block.getSize()) != nullptr;
        }

        zmox::RackControl& control()   { return rack.getControl(); }

        ZMoxRackProcessor rack;
        // Written by the test's thread and read by the audio thread, hence atomic.
        std::atomic<bool> stop { false };
        std::thread audio;
    };

    /**
        Puts the given value back into every "pluginState" attribute of the text. Mutated state
        would reach the hosted plug-in, and JUCE's own plug-in wrapper trusts the sizes in it: the
        run would be testing the plug-in, which no host can protect from its own state.
    */
    void keepPlugInStates (std::string& text, const std::string& value)
    {
        const std::string key = "pluginState=\"";

        // The next search starts behind the closing quote of the value just written. The key has
        // 13 characters, so with a value of 2 and a match at 10 it goes on from 10 + 13 + 2 + 1 =
        // 26, and the inserted value is never searched.
        for (auto at = text.find (key); at != std::string::npos; at = text.find (key, at + key.size() + value.size() + 1))
        {
            const auto start = at + key.size();
            const auto close = text.find ('"', start);
            // Without a closing quote the value has no end to replace up to, and no later match
            // could have one either.
            if (close == std::string::npos)
                break;
            text.replace (start, close - start, value);
        }
    }

    // Takes the first textual match, without parsing, so a longer attribute name that ends in this
    // one would match as well. A missing attribute gives an empty string; a missing closing quote
    // gives the rest of the text.
    std::string attributeValue (const std::string& text, const std::string& name)
    {
        const auto key = name + "=\"";
        const auto at = text.find (key);
        if (at == std::string::npos)
            return {};
        const auto start = at + key.size();
        return text.substr (start, text.find ('"', start) - start);
    }

    std::string liveStateWithProbe()
    {
        RackWithProbes r;
        r.load (2);
        probefx::writeNote (r.probe (2), "fuzz");
        juce::MemoryBlock block;
        r.rack.getStateInformation (block);
        // The block holds zero bytes, so the string needs the explicit size; built from the
        // pointer alone it would end at the first of them.
        return std::string (static_cast<const char*> (block.getData()), block.getSize());
    }

    // Among these are an entity that expands to itself twice, a character reference one past the
    // last Unicode code point (0x10FFFF), UTF-8 sequences cut short, elements nested 5000 deep and
    // an attribute of 100000 characters. The pluginState token is overwritten again by
    // keepPlugInStates.
    const std::vector<std::string> xmlTokens {
        "<", ">", "/>", "</", "<a>", "</a>", "\"", "'", "=", "&", "&amp;", "&#1234567;", "&#x110000;", "&unknown;",
        "<!--", "-->", "<![CDATA[", "]]>", "<!DOCTYPE r [<!ENTITY e \"&e;&e;\">]>", "<?xml?>", " base64:b=\"2000000000.AA\"",
        "<SLOT_0 pluginId=\"\">", "<PLUGIN/>", " pluginState=\"-1.AAAA\"", " serial=\"0\"", "\xC3", "\xF0\x9F\x98", "\xFF",
        repeated ("<a>", 5000), " x=\"" + std::string (100000, 'v') + "\"",
    };

    // Covers a lone surrogate, a number too large for a double, deep nesting, byte order marks and
    // the "_tag" and "_children" keys. The zMoxPatchType entry can turn a card into one of another
    // product, which the card test expects to be refused.
    const std::vector<std::string> jsonTokens {
        "{", "}", "[", "]", "\"", ":", ",", "\"_tag\"", "\"_children\"", "\"_tag\": \"SLOT_1\"", "\\u0000", "\\ud800",
        "1e999", "-", "null", "true", "'", "\\", "\"zMoxPatchType\": \"zMox Console\",", "\"serial\": {},",
        repeated ("[", 5000), repeated ("{\"_tag\": \"a\", \"_children\": [", 200), "\"" + std::string (100000, 'q') + "\"",
        "\xEF\xBB\xBF", "\xFF\xFE",
    };
}

using StateFuzz = CleanUserFolders;

TEST_F (StateFuzz, StateBlocksNeverCrashAndUnreadableOnesChangeNothing)
{
    auto seeds = corpus ("state");
    ASSERT_FALSE (seeds.empty());
    seeds.push_back (liveStateWithProbe());
    const auto probeState = attributeValue (seeds.back(), "pluginState");
    ASSERT_FALSE (probeState.empty());

    RunningRack running;
    Mutator mutator { juce::Random (fuzzSeed()), xmlTokens };
    const int iterations = fuzzIterations (500);
    int applied = 0, probesRestored = 0;

    for (int iteration = 0; iteration < iterations; ++iteration)
    {
        const auto& seed = seeds[(size_t) mutator.random.nextInt ((int) seeds.size())];
        auto bytes = mutator.mutate (seed.size() > 8 ? seed.substr (8) : seed, seeds);

        keepPlugInStates (bytes, probeState);

        // Mostly a well-formed wrapper, so that the text reaches the parser.
        if (mutator.random.nextInt (8) != 0)
            bytes = wrapBlock (bytes.substr (0, bytes.find ('\0')));

        const auto before = running.document();
        const bool readable = zmox::state::parseStateBlock (bytes.data(), bytes.size()) != nullptr;
        const auto previousProbe = running.control().getSlotPlugin (2);

        EXPECT_NO_THROW (running.rack.setStateInformation (bytes.data(), (int) bytes.size()));

        if (! readable)
        {
            ASSERT_EQ (running.document(), before) << keep (bytes, iteration);
        }

        ASSERT_TRUE (running.saveReadsBack()) << keep (bytes, iteration);

        // Parsing is not restoring: count what the rack took up, and hold it to the projects it
        // saves from then on. Once its own save has been restored, saving and restoring again
        // must bring back the same rack. (The first round may still change it: a slot's id is
        // made from the description the damaged document asked for, not the plug-in's own.)
        if (readable && running.document() != before)
        {
            ++applied;
            const auto probe = running.control().getSlotPlugin (2);
            probesRestored += probe != nullptr && probe != previousProbe && running.control().getSlotName (2) == "ProbeFx" ? 1 : 0;

            const auto restoreOwnSave = [&running]
            {
                juce::MemoryBlock saved;
                running.rack.getStateInformation (saved);
                running.rack.setStateInformation (saved.getData(), (int) saved.getSize());
                return running.settings();
            };
            const auto settled = restoreOwnSave();
            ASSERT_EQ (restoreOwnSave(), settled) << keep (bytes, iteration);
        }
    }

    std::printf ("[ fuzz     ] %d state blocks, %d of them restored, %d with the probe's slot\n", iterations, applied, probesRestored);
    EXPECT_GT (applied, 0);
    EXPECT_GT (probesRestored, 0);
}

TEST_F (StateFuzz, PatchCardsAndUnitFilesNeverCrashAndUnreadableOnesChangeNothing)
{
    auto seeds = corpus ("cards");
    const auto states = corpus ("state");
    seeds.insert (seeds.end(), states.begin(), states.end());
    const auto unitSeeds = corpus ("units");
    ASSERT_FALSE (unitSeeds.empty());

    const auto folder = documentsFolder().getChildFile ("zMox/fuzz");
    folder.createDirectory();
    const auto card = folder.getChildFile ("card.json");
    const auto unit = folder.getChildFile ("unit.json");

    RunningRack running;
    Mutator mutator { juce::Random (fuzzSeed() + 1), jsonTokens };
    const int iterations = fuzzIterations (2000);
    int applied = 0;

    for (int iteration = 0; iteration < iterations; ++iteration)
    {
        const auto bytes = mutator.mutate (seeds[(size_t) mutator.random.nextInt ((int) seeds.size())], seeds);
        ASSERT_TRUE (card.replaceWithData (bytes.data(), bytes.size()));

        const auto before = running.document();
        const auto document = patches::loadPatchDocument (card);
        const auto plan = patches::planPatchLoad (card);
        const bool otherProduct = document != nullptr
                                  && document->getStringAttribute ("zMoxPatchType").isNotEmpty()
                                  && document->getStringAttribute ("zMoxPatchType") != "zMox Deza";

        EXPECT_NO_THROW (running.control().applyPatchFile (card, mutator.random.nextBool()));

        if (document == nullptr || otherProduct)
        {
            ASSERT_EQ (running.document(), before) << keep (bytes, iteration);
        }
        if (plan.action == patches::LoadPlan::Action::askRecallOrApply)
        {
            ASSERT_TRUE (plan.header.hasSerial);
        }

        ASSERT_TRUE (running.saveReadsBack()) << keep (bytes, iteration);
        // Read is not applied: only a card that changed the rack counts.
        applied += document != nullptr && ! otherProduct && running.document() != before ? 1 : 0;

        // A unit file with whatever types it holds sets a usable serial or nothing.
        const auto unitBytes = mutator.mutate (unitSeeds[(size_t) mutator.random.nextInt ((int) unitSeeds.size())], unitSeeds);
        ASSERT_TRUE (unit.replaceWithData (unitBytes.data(), unitBytes.size()));
        const auto serialBefore = running.control().getSerial();
        const bool loaded = running.control().loadUnitFile (unit);
        if (! loaded)
        {
            EXPECT_EQ (running.control().getSerial(), serialBefore);
        }
        EXPECT_NE (running.control().getSerial(), 0);
    }

    std::printf ("[ fuzz     ] %d cards and unit files, %d cards applied\n", iterations, applied);
    EXPECT_GT (applied, 0);
}
