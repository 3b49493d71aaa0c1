// zmox-panelshot: draws the rack's front panel into PNG files, without a window or a display,
// so the panel can be looked at (and compared) on any machine.

#include "core/ZMoxRackProcessor.h"
#include "hosting/PluginLoading.h"
#include "editor/ZMoxRackEditor.h"

#include <cmath>
#include <iostream>

namespace
{
    // The defaults quoted here (out/panel, 1, 305419896) repeat the initialisers in Options, and
    // the slot range 1-8 repeats the check in parse(), so a change to one needs the other.
    const char* const usage =
        "usage: zmox-panelshot [options]\n"
        "\n"
        "Renders the zMox Deza editor to two PNG files:\n"
        "  <out>/panel-default.png   a fresh rack, nothing loaded, no signal\n"
        "  <out>/panel-running.png   plug-ins in the slots, signal on the meters, the bus\n"
        "                            compressor working, and a fault if one was asked for\n"
        "\n"
        "options:\n"
        "  --out DIR                   where to write the pictures (default: out/panel)\n"
        "  --scale S                   pixels per canvas unit (default 1; the canvas is 1200 x 660)\n"
        "  --serial N                  the unit's serial, decimal (default 305419896)\n"
        "  --plugin BUNDLE             a VST3 bundle to load into the next free slot (repeatable)\n"
        "  --plugin-param S:NAME=TEXT  before playing, set the parameter NAME of the plug-in in\n"
        "                              slot S (1-8) from its text form (repeatable); a plug-in\n"
        "                              that fails while playing shows the FAULT indicator\n"
        "  --help                      this text\n";

    struct Options
    {
        juce::File outFolder { juce::File::getCurrentWorkingDirectory().getChildFile ("out/panel") };
        float scale = 1.0f;
        std::int64_t serial = 305419896;
        juce::StringArray plugins;
        // slot counts from 0 here, while the command line counts from 1; parse() subtracts the 1
        // and the error text in run() adds it back.
        struct PluginParam { int slot; juce::String name, text; };
        std::vector<PluginParam> pluginParams;
    };

    // Fills options from left to right, so a repeated single-value option keeps its last value
    // while --plugin and --plugin-param accumulate in order. Returns false with a message in error
    // at the first bad argument; options may by then be partly filled.
    bool parse (const juce::StringArray& args, Options& options, juce::String& error)
    {
        for (int i = 0; i < args.size(); ++i)
        {
            const auto& a = args[i];
            // Calling this consumes the next argument by advancing i, so a branch must call it
            // exactly once. After the last argument it gives an empty string, which reads as 0 for
            // --scale and --serial and is turned down by the checks after the loop.
            const auto value = [&] { return i + 1 < args.size() ? args[++i] : juce::String(); };

            if (a == "--out")                options.outFolder = juce::File::getCurrentWorkingDirectory().getChildFile (value());
            else if (a == "--scale")         options.scale = value().getFloatValue();
            else if (a == "--serial")        options.serial = value().getLargeIntValue();
            else if (a == "--plugin")        options.plugins.add (value());
            else if (a == "--plugin-param")
            {
                const auto setting = value();
                // Splits at the first colon, then at the first equals sign, so the text may itself
                // contain either character. "3:Mix=50%" gives slot 3 and rest "Mix=50%", stored as
                // slot 2, name "Mix", text "50%". Without a colon rest is empty and the setting is
                // refused.
                const int slot = setting.upToFirstOccurrenceOf (":", false, false).getIntValue();
                const auto rest = setting.fromFirstOccurrenceOf (":", false, false);
                if (slot < 1 || slot > 8 || ! rest.contains ("="))
                {
                    error = "bad --plugin-param: " + setting;
                    return false;
                }
                options.pluginParams.push_back ({ slot - 1, rest.upToFirstOccurrenceOf ("=", false, false),
                                                  rest.fromFirstOccurrenceOf ("=", false, false) });
            }
            else
            {
                error = "unknown option: " + a;
                return false;
            }
        }

        // Phrased as a negated range so that a NaN, which fails both comparisons, is refused as
        // well.
        if (! (options.scale >= 0.25f && options.scale <= 4.0f))
        {
            error = "--scale must lie between 0.25 and 4";
            return false;
        }
        // Text that does not start with a number also reads as 0, so this catches a mistyped
        // serial too.
        if (options.serial == 0)
        {
            error = "--serial must not be 0";
            return false;
        }
        return true;
    }

    template <typename Type>
    Type* findById (juce::Component& root, const juce::String& id)
    {
        if (root.getComponentID() == id)
            return dynamic_cast<Type*> (&root);
        for (auto* child : root.getChildren())
            if (auto* found = findById<Type> (*child, id))
                return found;
        return nullptr;
    }

    /** Every meter's own ballistics, one tick, as their timers would do it. */
    void advanceMeters (juce::Component& root)
    {
        // The casts test the component itself before its children are visited, so passing the
        // editor reaches meters at every depth of the tree.
        if (auto* vu = dynamic_cast<VintageVUMeter*> (&root))        vu->advance();
        if (auto* stage = dynamic_cast<InterStageMeter*> (&root))    stage->advance();
        if (auto* gr = dynamic_cast<GrMeter*> (&root))               gr->advance();

        for (auto* child : root.getChildren())
            advanceMeters (*child);
    }

    // Draws the component at its present size and prints the path on success. A false return means
    // the message has already gone to stderr, so callers just pass on the failure.
    bool writePng (juce::Component& editor, const juce::File& file)
    {
        // The scale factor stays at 1 because run() has already sized the editor to the wanted
        // pixel dimensions; another factor here would apply --scale twice.
        const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
        // A FileOutputStream opens an existing file at its end, so without this a second run would
        // append its picture to the old one.
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;
        if (! out.openedOk() || ! png.writeImageToStream (image, out))
        {
            std::cerr << "cannot write " << file.getFullPathName() << "\n";
            return false;
        }
        std::cout << file.getFullPathName() << "\n";
        return true;
    }

    // Takes the value in the parameter's own units and converts it to the 0 to 1 range that hosts
    // use. The id must exist in the rack's parameter tree.
    void setParameter (ZMoxRackProcessor& rack, const char* id, float value)
    {
        auto* p = rack.getParameterTree().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }

    /** A drum-bus-like signal: a decaying low thump every 250 ms over a quieter chord. */
    void fillSignal (juce::AudioBuffer<float>& buffer, double sampleRate, std::int64_t& position)
    {
        // position lives in the caller and moves on with every sample, so the tones continue
        // without a jump from one block to the next. The buffer needs two channels.
        for (int i = 0; i < buffer.getNumSamples(); ++i, ++position)
        {
            const auto t = (double) position / sampleRate;
            // Time since the last thump. At 48000 Hz it restarts every 12000 samples; by then the
            // envelope is down to exp(-4.5), about 0.011, and the 60 Hz tone has made 15 whole
            // cycles, so the restart does not click.
            const auto beat = std::fmod (t, 0.25);
            const auto thump = 0.8 * std::exp (-beat * 18.0) * std::sin (2.0 * juce::MathConstants<double>::pi * 60.0 * beat);
            const auto chord = 0.12 * (std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t)
                                       + std::sin (2.0 * juce::MathConstants<double>::pi * 277.2 * t)
                                       + std::sin (2.0 * juce::MathConstants<double>::pi * 329.6 * t));
            buffer.setSample (0, i, (float) (thump + chord));
            // The chord is slightly quieter on the right, so the two channels differ.
            buffer.setSample (1, i, (float) (thump + 0.9 * chord));
        }
    }

    // Takes the first picture before any plug-in is loaded or sound is played, then loads, sets
    // parameters, plays and takes the second. The default picture therefore remains on disk when a
    // later step fails. Returns 0, or 1 after printing the reason.
    int run (const Options& options)
    {
        if (! options.outFolder.createDirectory())
        {
            std::cerr << "cannot create " << options.outFolder.getFullPathName() << "\n";
            return 1;
        }

        constexpr double sampleRate = 48000.0;
        constexpr int blockSize = 512;

        // Declared before the editor so that it is destroyed after it; an editor refers to its
        // processor until its own destructor has run.
        ZMoxRackProcessor rack;
        rack.getControl().setSerial (options.serial);
        rack.prepareToPlay (sampleRate, blockSize);

        std::unique_ptr<ZMoxRackEditor> editor (dynamic_cast<ZMoxRackEditor*> (rack.createEditorIfNeeded()));
        // With the 1200 x 660 canvas given in the usage text, a scale of 1.5 makes a picture of
        // 1800 x 990 pixels.
        const auto width = juce::roundToInt (ZMoxRackEditor::designWidth * options.scale);
        const auto height = juce::roundToInt (ZMoxRackEditor::designHeight * options.scale);
        editor->setSize (width, height);
        editor->setVisible (true);
        // This function runs no message loop, so timers are stepped by hand. One tick lets the
        // editor take up the rack's state before the picture is drawn.
        editor->timerCallback();

        if (! writePng (*editor, options.outFolder.getChildFile ("panel-default.png")))
            return 1;

        // Plug-ins into the slots, in order.
        int nextSlot = 0;
        for (const auto& path : options.plugins)
        {
            const auto type = zmox::loading::describeFirst (path);
            // The tests run in this order so that type is dereferenced only when a description was
            // found and nextSlot is in range. One plug-in too many therefore ends the run like one
            // that fails to load.
            if (! type || nextSlot >= zmox::numSlots || ! rack.getControl().loadPluginIntoSlot (nextSlot, *type))
            {
                std::cerr << "cannot load " << path << "\n";
                return 1;
            }
            ++nextSlot;
        }

        for (const auto& pp : options.pluginParams)
        {
            auto plugin = rack.getControl().getSlotPlugin (pp.slot);
            juce::AudioProcessorParameter* found = nullptr;
            // Matches the exact name, or the plug-in's name with its spaces removed, ignoring
            // case: "Output Gain" is found by "Output Gain" or "outputgain", but not by "output
            // gain". If several parameters match, the last one is used.
            if (plugin != nullptr)
                for (auto* p : plugin->getParameters())
                    if (p->getName (256) == pp.name || p->getName (256).removeCharacters (" ").equalsIgnoreCase (pp.name))
                        found = p;
            if (found == nullptr)
            {
                std::cerr << "no parameter " << pp.name << " in slot " << pp.slot + 1 << "\n";
                return 1;
            }
            // getValueForText already returns the 0 to 1 value that setValueNotifyingHost expects,
            // so no further conversion belongs here.
            found->setValueNotifyingHost (found->getValueForText (pp.text));
        }

        // A working mix bus, so every section shows something.
        setParameter (rack, "busCompBypass", 0.0f);
        setParameter (rack, "busCompThresh", -14.0f);
        setParameter (rack, "busEqBypass", 0.0f);
        setParameter (rack, "busEqLowGain", 2.5f);
        setParameter (rack, "busEqHighGain", 1.5f);
        setParameter (rack, "summingMode", 1.0f);
        setParameter (rack, "preampMode", 3.0f);
        setParameter (rack, "preampDrive", 35.0f);
        if (nextSlot > 1)
            setParameter (rack, "slot1_routing", 1.0f);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        std::int64_t position = 0;

        // About a second of audio, with the editor and meters ticking as they would at 33 ms.
        for (int block = 0; block < 96; ++block)
        {
            // processBlock overwrites the buffer with the rack's output, so it has to be filled
            // afresh for each block.
            fillSignal (buffer, sampleRate, position);
            rack.processBlock (buffer, midi);
            // Three blocks of 512 samples last 32 ms at 48000 Hz. The 96 blocks make 1.024 s and
            // 32 ticks, and the last tick follows the last block, so the picture shows the final
            // state.
            if (block % 3 == 2)
            {
                editor->timerCallback();
                advanceMeters (*editor);
            }
        }

        return writePng (*editor, options.outFolder.getChildFile ("panel-running.png")) ? 0 : 1;
    }
}

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // Looked for before parsing, so help is given even when other arguments are wrong.
    if (args.contains ("--help") || args.contains ("-h"))
    {
        std::cout << usage;
        return 0;
    }

    Options options;
    juce::String error;
    if (! parse (args, options, error))
    {
        std::cerr << error << "\n\n" << usage;
        return 2;
    }

    // Must stay alive for the whole of run(), which creates components and hosts plug-ins. It
    // comes after parsing, so a bad command line returns 2 without starting the GUI side of JUCE.
    const juce::ScopedJuceInitialiser_GUI juce;
    return run (options);
}
