#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class ZMoxRackProcessor;

/** The rack's front panel. */
class ZMoxRackEditor : public juce::AudioProcessorEditor
{
public:
    explicit ZMoxRackEditor (ZMoxRackProcessor&);
    ~ZMoxRackEditor() override;

    void paint (juce::Graphics&) override;

private:
    ZMoxRackProcessor& rack;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZMoxRackEditor)
};
