#pragma once

#include "editor/ClosableWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

/**
    The user guide: the rack's help text in a read-only editor under three rows of tabs;
    a tab scrolls its section's heading to the top and highlights it.
*/
class HelpContainer : public juce::Component
{
public:
    explicit HelpContainer (const juce::String& helpText);

    struct Tab
    {
        const char* label;
        const char* key;   // the heading searched in the text, with its line breaks
    };

    static const std::array<Tab, 13>& tabs();
    static constexpr int tabRows = 3;
    static constexpr int tabRowHeight = 22;

    /** The help text shipped with the rack. */
    static juce::String bundledText();

    /** Scrolls to and highlights the heading of tab index. */
    void showTab (int tabIndex);

    int getTabPosition (int tabIndex) const        { return positions[(size_t) tabIndex]; }
    juce::TextButton& getTabButton (int tabIndex)  { return *buttons[(size_t) tabIndex]; }
    juce::TextEditor& getTextEditor() noexcept     { return text; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    juce::TextEditor text;
    std::vector<std::unique_ptr<juce::TextButton>> buttons;
    std::vector<int> positions;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HelpContainer)
};

/** The help window: a ClosableWindow holding the help, deleted by its owner after it closes. */
class HelpWindow : public ClosableWindow
{
public:
    HelpWindow();

    HelpContainer& getHelp()   { return *help; }

private:
    HelpContainer* help = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HelpWindow)
};
