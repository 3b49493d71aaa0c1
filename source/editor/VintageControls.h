#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/**
    Every knob of the rack. A press only arms the knob: the value moves once the pointer
    has travelled more than three pixels, so a click to focus or a slightly shaky
    double-click never nudges a setting. A double-click returns to the default as one
    host gesture.
*/
class VintageRotarySlider : public juce::Slider
{
public:
    VintageRotarySlider();

    static constexpr float dragThreshold = 3.0f;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

private:
    juce::Point<float> pressPosition;
    bool pressPending = false, dragging = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VintageRotarySlider)
};

/**
    A section bypass switch. Its toggle state is the bypass parameter, so it reads "ON"
    while the section is active and "OFF" (on red) while it is bypassed.
*/
class BypassButton : public juce::TextButton
{
public:
    BypassButton();

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BypassButton)
};

/** The corner grip of the editor; it opens the size menu rather than dragging a size. */
class ResizeButton : public juce::Component
{
public:
    ResizeButton();

    std::function<void()> onClick;

    void paint (juce::Graphics&) override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ResizeButton)
};
