#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

/**
    The rack's level meters. The editor only hands them target values; each meter runs
    its own ballistics on a 33 ms timer and repaints only when what it draws has moved
    by a visible amount, so idle meters cost nothing to draw.
*/

/** A published level as a meter target: finite and within the meters' -60..+6 dB travel. */
inline float meterTargetDb (float db) noexcept
{
    return std::isfinite (db) ? juce::jlimit (-60.0f, 6.0f, db) : -60.0f;
}

/** A tall bar meter with a dB readout and a clip lamp; a click switches peak and RMS. */
class VintageVUMeter : public juce::Component, private juce::Timer
{
public:
    VintageVUMeter();
    ~VintageVUMeter() override;

    static constexpr int clipHoldTicks = 24;

    void setLabel (const juce::String& newLabel);
    const juce::String& getLabel() const noexcept   { return label; }

    /** Written by the editor every tick. */
    float peakTarget = -60.0f;   // dB, -60..+6
    float rmsInput = 0.0f;       // linear
    int clipHold = 0;            // ticks left with the clip lamp lit

    bool isRmsMode() const noexcept                 { return rmsMode; }
    float getDisplayedLevel() const noexcept        { return displayed; }
    bool isClipLit() const noexcept                 { return clipHold > 0; }

    /** The bar colour for a displayed level. */
    static juce::Colour zoneColour (float displayedDb) noexcept;
    /** The readout text for a displayed level: "-inf" at -59 dB and below. */
    static juce::String readoutText (float displayedDb);

    /** One ballistics step; the timer calls it every 33 ms. */
    void advance();

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;

private:
    void timerCallback() override   { advance(); }

    juce::String label;
    bool rmsMode = false;
    float displayed = -60.0f, lastPaintedLevel = -60.0f;
    bool lastPaintedClip = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VintageVUMeter)
};

/** A small two-channel segment meter: horizontal in the slot rows, vertical after the preamp. */
class InterStageMeter : public juce::Component, private juce::Timer
{
public:
    InterStageMeter();
    ~InterStageMeter() override;

    /** Written by the editor every tick, dB, -60..+6. */
    float targetLeft = -60.0f, targetRight = -60.0f;

    float getDisplayed (int channel) const noexcept   { return channel == 0 ? displayedLeft : displayedRight; }

    /** The colour of a segment at position 0 (quiet end) .. 1 (loud end). */
    static juce::Colour segmentColour (float position) noexcept;

    void advance();
    void paint (juce::Graphics&) override;

private:
    void timerCallback() override   { advance(); }
    void paintChannel (juce::Graphics&, juce::Rectangle<float> area, float displayedDb) const;

    float displayedLeft = -60.0f, displayedRight = -60.0f;
    float lastPaintedLeft = -60.0f, lastPaintedRight = -60.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InterStageMeter)
};

/** The bus compressor's gain-reduction strip, growing leftwards from 0 dB. */
class GrMeter : public juce::Component, private juce::Timer
{
public:
    GrMeter();
    ~GrMeter() override;

    /** Written by the editor every tick, dB of reduction, 0..30. */
    float target = 0.0f;

    float getDisplayed() const noexcept   { return displayed; }

    static juce::String readoutText (float displayedDb);
    static juce::Colour readoutColour (float displayedDb) noexcept;

    void advance();
    void paint (juce::Graphics&) override;

private:
    void timerCallback() override   { advance(); }

    float displayed = 0.0f, lastPainted = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GrMeter)
};
