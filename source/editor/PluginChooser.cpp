/*
 * Offers the known plug-ins in a menu and loads the chosen one into a rack slot.
 * showPluginChooser() builds the menu and hands the entries it shows to the menu's callback,
 * handleChoice() turns the returned ID back into a description, and loadChosen() does the loading
 * in a later message. The chooser may be destroyed before either asynchronous step runs, so both
 * hold a weak reference and do nothing once it is gone.
 */
#include "editor/PluginChooser.h"
#include "core/RackControl.h"

#include <algorithm>

PluginChooser::PluginChooser (zmox::RackControl& control, std::function<void (int)> closeWindow)
    : rack (control), closeSlotWindow (std::move (closeWindow))
{
}

std::vector<juce::PluginDescription> PluginChooser::compatibleTypes (const juce::KnownPluginList& known)
{
    std::vector<juce::PluginDescription> result;

    for (const auto& type : known.getTypes())
        if (! zmox::RackControl::isSiblingProduct (type))
            result.push_back (type);

    // Orders by name, then by format; entries equal in both keep the order of the known list.
    std::stable_sort (result.begin(), result.end(), [] (const auto& a, const auto& b)
    {
        const auto byName = a.name.compare (b.name);
        return byName != 0 ? byName < 0 : a.pluginFormatName.compare (b.pluginFormatName) < 0;
    });

    return result;
}

PluginChooser::Menu PluginChooser::buildMenu (const juce::KnownPluginList& known)
{
    Menu result;

    // An empty list and a list with nothing left after filtering get different notices. Both
    // notices are disabled items and leave entries empty, so no ID can resolve to a plug-in.
    if (known.getNumTypes() == 0)
    {
        result.menu.addItem (noticeItemId, "No plugins found - click 'Scan Plugins' first", false);
        return result;
    }

    result.entries = compatibleTypes (known);

    if (result.entries.empty())
    {
        result.menu.addItem (noticeItemId, "No compatible plugins found", false);
        return result;
    }

    // The same name in two formats (a plug-in installed as VST3 and as LV2) says which is which.
    const auto& entries = result.entries;
    const auto nameInOtherFormat = [&entries] (const juce::PluginDescription& type)
    {
        // "Echo" as VST3 and LV2 gives "Echo (VST3)" and "Echo (LV2)"; two "Echo" entries of the
        // same format both stay plain.
        return std::any_of (entries.begin(), entries.end(), [&type] (const juce::PluginDescription& other)
        {
            return other.name == type.name && other.pluginFormatName != type.pluginFormatName;
        });
    };

    // The item ID encodes the index into entries, which resolveChoice() reverses, so the entries
    // must reach it in this same order.
    for (size_t i = 0; i < entries.size(); ++i)
        result.menu.addItem (firstPluginId + (int) i, nameInOtherFormat (entries[i])
                                                          ? entries[i].name + " (" + entries[i].pluginFormatName + ")"
                                                          : entries[i].name);

    return result;
}

std::optional<juce::PluginDescription> PluginChooser::resolveChoice (int menuId,
                                                                     const std::vector<juce::PluginDescription>& shownEntries,
                                                                     const juce::KnownPluginList& known)
{
    // Covers a dismissed menu, which reports 0, as well as the notice items, for which there are
    // no entries.
    if (menuId < firstPluginId || (size_t) (menuId - firstPluginId) >= shownEntries.size())
        return std::nullopt;

    // The known list can change while the menu is open, so the index is used only on the entries
    // that were shown. The plug-in is then looked up by identifier in the current list, and one
    // that has disappeared gives no choice.
    const auto wanted = shownEntries[(size_t) (menuId - firstPluginId)].createIdentifierString();

    for (const auto& type : compatibleTypes (known))
        if (type.createIdentifierString() == wanted)
            return type;

    return std::nullopt;
}

PluginChooser::Menu PluginChooser::buildCurrentMenu()
{
    // The reload must precede buildMenu(), which reads the list as it stands.
    rack.getKnownPluginStore().reloadIfReplaced();
    return buildMenu (rack.getKnownPluginList());
}

void PluginChooser::showPluginChooser (int slot, juce::Component& plusButton)
{
    auto built = buildCurrentMenu();
    // The menu opens on the desktop, where nothing passes the panel's look down to it.
    built.menu.setLookAndFeel (&plusButton.getLookAndFeel());

    // showMenuAsync() returns at once, so the entries are moved into the callback to outlive this
    // call.
    built.menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&plusButton),
                              [weak = juce::WeakReference<PluginChooser> (this), slot,
                               entries = std::move (built.entries)] (int menuId) mutable
                              {
                                  if (weak != nullptr)
                                      weak->handleChoice (slot, menuId, std::move (entries));
                              });
}

void PluginChooser::handleChoice (int slot, int menuId, std::vector<juce::PluginDescription> shownEntries)
{
    const auto chosen = resolveChoice (menuId, shownEntries, rack.getKnownPluginList());
    if (! chosen)
        return;

    // Loading waits for the slot's fade and runs the plug-in's constructor: leave the
    // menu's callback first.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<PluginChooser> (this), slot, description = *chosen]
                                     {
                                         if (weak != nullptr)
                                             weak->loadChosen (slot, description);
                                     });
}

void PluginChooser::loadChosen (int slot, const juce::PluginDescription& description)
{
    // The slot's window is closed before the load replaces what the slot holds, and it stays
    // closed if the load fails.
    if (closeSlotWindow)
        closeSlotWindow (slot);

    // onPluginLoaded is optional and is told only of loads that succeeded.
    if (rack.loadPluginIntoSlot (slot, description) && onPluginLoaded)
        onPluginLoaded (slot, description);
}
