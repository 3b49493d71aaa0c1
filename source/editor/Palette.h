/*
 * Gives the interface one set of named colours and two font helpers. The colours are inline
 * variables, so the files that include them share a single object for each name.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

/** The rack's colours. Panels, controls and windows all draw from this one set. */
namespace zmox::palette
{
    /* The digits are alpha, red, green and blue: 0xFF222830 is opaque with red 0x22, green 0x28
       and blue 0x30. Without the leading FF a colour would be fully transparent. */
    inline const juce::Colour panel        { 0xFF222830 };
    inline const juce::Colour raised       { 0xFF2C3440 };
    inline const juce::Colour panelTop     { 0xFF2A3038 };
    inline const juce::Colour well         { 0xFF161A20 };
    inline const juce::Colour comboBack    { 0xFF303A46 };
    inline const juce::Colour rule         { 0xFF4A5668 };
    inline const juce::Colour darkSlate    { 0xFF3A4450 };
    inline const juce::Colour mutedText    { 0xFF7A8898 };
    inline const juce::Colour lightText    { 0xFFC8CCD4 };
    inline const juce::Colour brightText   { 0xFFE4E8F0 };
    inline const juce::Colour gold         { 0xFFD4A862 };
    inline const juce::Colour brass        { 0xFF9A7842 };
    inline const juce::Colour darkGreen    { 0xFF3D5C42 };
    inline const juce::Colour green        { 0xFF5A8A62 };
    inline const juce::Colour lampGreen    { 0xFF7FAE86 };
    inline const juce::Colour amber        { 0xFFC89828 };
    inline const juce::Colour red          { 0xFFC73232 };
    inline const juce::Colour cream        { 0xFFF0EAD6 };

    /* The height is in drawing units, not points, so text scales with the artwork around it. */
    inline juce::Font plain (float height)   { return juce::Font (height, juce::Font::plain); }
    inline juce::Font bold (float height)    { return juce::Font (height, juce::Font::bold); }
}
