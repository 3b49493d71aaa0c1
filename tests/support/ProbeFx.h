#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

/**
    Test-side access to the ProbeFx fixture plug-in through the VST3 boundary.

    A hosted instance only exposes normalised parameters with numeric ids and an opaque
    state blob, so these helpers translate: fixture parameter ids and real values in,
    the fixture's own state document and its observation records out.

    Parameters (real ranges): "gain" -60..24 dB (0), "latency" 0..20000 samples (0),
    "badFromBlock" -1..1000000 (-1 = off), "badBlocks" 0..1000000 (0 = for ever),
    "badKind" 0..2 = NaN, Inf, Huge (0), "throwFromBlock" -1..1000000 (-1 = off),
    "stallMicroseconds" 0..100000 (0): how long each block sleeps.
    Blocks are counted from 0 after each prepareToPlay.

    Bus shapes (PROBEFX_SHAPE at construction, VST3 build only; the LV2 build is stereo):
    "stereo", "mono", "sidechain" (stereo and a stereo side chain, also PROBEFX_SIDECHAIN=1),
    "second-input" (stereo and a second stereo input), "6", "10", "16" (one bus of that many
    channels in and out), "1x9" (one in, nine out), "instrument" (no input, stereo out). Each
    accepts only its own layout. Output channel c is input channel c times the gain; the pair
    (channels 0 and 1) also carries the latency and the bad samples; a single input feeds both
    channels of the pair; an output from channel 2 on without an input of its own carries
    markerLevel; the instrument writes instrumentLevel times the gain to its pair.
*/
namespace probefx
{
    inline constexpr float markerLevel = 0.5f;
    inline constexpr float instrumentLevel = 0.25f;

    /** Builds the VST3 instances created in its scope with a bus shape (see above). */
    class ScopedShape
    {
    public:
        explicit ScopedShape (const char* shape);
        ~ScopedShape();

    private:
        juce::String previous;
        bool hadPrevious = false;

        JUCE_DECLARE_NON_COPYABLE (ScopedShape)
    };

    /** The ProbeFx.vst3 bundle built with the tests. */
    juce::File bundle();

    /** Loads the fixture through JUCE's VST3 host. Call on the message thread. Returns
        nullptr and fills errorMessage when the bundle does not load. */
    std::unique_ptr<juce::AudioPluginInstance> create (double sampleRate = 48000.0,
                                                       int blockSize = 512,
                                                       juce::String* errorMessage = nullptr);

    /** The ProbeFx.lv2 bundle built with the tests, and its URI. */
    juce::File lv2Bundle();
    inline const char* const lv2Uri = ZMOX_PROBE_LV2_URI;

    /** Loads the fixture's LV2 build through JUCE's LV2 host. Message thread. */
    std::unique_ptr<juce::AudioPluginInstance> createLv2 (double sampleRate = 48000.0, int blockSize = 512);

    /**
        Copies the LV2 build into the user's LV2 folder (~/.lv2 of the private test home), where
        the rack's LV2 host finds it, and describes it from there. Call before the rack exists.
    */
    std::optional<juce::PluginDescription> installLv2();

    /** The id a JUCE VST3 plug-in exposes for a parameter declared with parameterId. */
    juce::String vst3ParameterId (const juce::String& parameterId);

    /** Finds a fixture parameter by its declared id, whether hosted or in-process. */
    juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor, const juce::String& parameterId);

    /** Sets a fixture parameter to a real (denormalised) value through the host side.
        Returns false for an unknown id or a value outside the parameter's range. */
    bool setParameter (juce::AudioProcessor& processor, const juce::String& parameterId, float realValue);

    /** The fixture's own state document inside a host-side state blob, or nullptr. */
    std::unique_ptr<juce::XmlElement> stateFromHostBytes (const juce::MemoryBlock& hostState);

    /** The fixture's current state document (records included). Message thread. */
    std::unique_ptr<juce::XmlElement> readState (juce::AudioProcessor& processor);

    /** Removes the observation attributes, leaving what a restore actually applies. */
    void stripRecords (juce::XmlElement& fixtureState);

    /** What the fixture observed while being hosted, read from its saved state. */
    struct Record
    {
        bool valid = false;
        juce::String hostContext;          // "ZMOX_HOST_CONTEXT" at construction, empty if unset
        bool hasSideChain = false;         // the "Sidechain" input bus was declared
        int lastNumChannels = 0;           // channels of the last processed buffer
        bool extraChannelsSilent = true;   // every input channel from 2 on was all zero in the last block
        int blocksProcessed = 0;           // since the last prepareToPlay
        double preparedRate = 0.0;
        int preparedBlock = 0;
        int largestBlock = 0;              // the longest block since the last prepareToPlay
        int midiEvents = 0;                // MIDI events received since the last prepareToPlay
        juce::String shape;                // the bus shape it was built with (see ScopedShape)
        float firstBlockGainDb = 0.0f;     // the gain its first block since prepareToPlay ran at (NaN before one)
        juce::String note;
    };

    Record readRecord (juce::AudioProcessor& processor);

    /** Changes the fixture's free-text "note" by restoring an edited copy of its state. */
    bool writeNote (juce::AudioProcessor& processor, const juce::String& note);
}
