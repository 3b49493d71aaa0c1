#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>
#include <vector>

namespace zmox { class RackControl; }

/**
    The menu behind each slot's "+" button: the scanned plug-ins without the maker's own
    products, sorted by name, and the load of the one the user picks. The list is read again
    first when another rack has written it since (hosting/KnownPluginStore.h), so a rack that
    was open while another one scanned offers what that scan found. Both formats are listed;
    a name that exists in both carries its format, e.g. "Delay (LV2)" and "Delay (VST3)".

    The entries shown are kept with the menu. A choice is resolved against them, by the
    chosen plug-in's identifier, in the known list as it is when the choice arrives: a scan
    that changed the list while the menu was open cannot turn a click into a different
    plug-in; a plug-in that has gone from the list loads nothing.
*/
class PluginChooser
{
public:
    static constexpr int noticeItemId = 1;
    static constexpr int firstPluginId = 100;

    /** closeSlotWindow deletes the slot's plug-in window; it runs before every load. */
    PluginChooser (zmox::RackControl& rack, std::function<void (int slot)> closeSlotWindow);

    /** Called after a chosen plug-in was loaded (not when loading failed): the slot's name button takes its name. */
    std::function<void (int slot, const juce::PluginDescription&)> onPluginLoaded;

    /** Shows the chooser for a slot, attached to its "+" button. */
    void showPluginChooser (int slot, juce::Component& plusButton);

    /** The menu's answer: ids below 100 do nothing; a plug-in id posts its load. */
    void handleChoice (int slot, int menuId, std::vector<juce::PluginDescription> shownEntries);

    //==============================================================================
    struct Menu
    {
        juce::PopupMenu menu;
        std::vector<juce::PluginDescription> entries; // entries[i] has the id firstPluginId + i
    };

    /** The menu for the known list as it is now. */
    static Menu buildMenu (const juce::KnownPluginList& known);

    /** The menu showPluginChooser shows: the machine's list as the last rack to write it left it. */
    Menu buildCurrentMenu();

    /** Known types that may be hosted, sorted by name (case-sensitive, by character code), then by format. */
    static std::vector<juce::PluginDescription> compatibleTypes (const juce::KnownPluginList& known);

    /** The plug-in a menu id stands for, if it is still in the known list. */
    static std::optional<juce::PluginDescription> resolveChoice (int menuId,
                                                                 const std::vector<juce::PluginDescription>& shownEntries,
                                                                 const juce::KnownPluginList& known);

private:
    void loadChosen (int slot, const juce::PluginDescription& description);

    zmox::RackControl& rack;
    std::function<void (int)> closeSlotWindow;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginChooser)
    JUCE_DECLARE_NON_COPYABLE (PluginChooser)
};
