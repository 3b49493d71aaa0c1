#pragma once

#include "units/UnitFiles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace zmox { class RackControl; }

/**
    The editor's side of units and patch cards: the Deza (unit) menu, the save and load
    dialogs, and the message boxes that go with them. The files themselves are read and
    written by the rack's control.

    Every dialog is asynchronous and attached to the owning editor; a callback that
    arrives after the editor has gone does nothing.
*/
class RackFileActions
{
public:
    RackFileActions (zmox::RackControl&, juce::Component& owner, std::function<void()> serialChanged);
    ~RackFileActions();

    //== Units ====================================================================
    /** Builds the unit menu afresh (the saved racks as they are now) and remembers its file list. */
    juce::PopupMenu createUnitMenu();
    void showUnitMenu (juce::Component& button);
    void handleUnitMenuResult (int resultId);

    /** Loads a unit file; a file that is not one gets the "Not a Deza File" box. */
    void loadUnit (const juce::File&);
    /** What the save dialog does with the chosen file; a save that fails gets a box saying why. */
    void saveUnit (const juce::File&);

    //== Patch cards ==============================================================
    void chooseAndSavePatch();
    void chooseAndLoadPatch();

    /** The Load Patch menu's ids: the factory cards from firstFactoryCardId on, in their order. */
    enum LoadPatchMenuId { fromFileId = 1, firstFactoryCardId = 100 };

    /** The "Factory" section with the cards built into the plug-in, then "From File...". */
    juce::PopupMenu createLoadPatchMenu();
    void showLoadPatchMenu (juce::Component& button);
    void handleLoadPatchMenuResult (int resultId);

    /** Saves a card; one that cannot be written gets a box saying why. */
    void savePatch (const juce::File&);
    /** What the Load Patch dialog does with the chosen file: refuse, apply, or ask. */
    void loadPatch (const juce::File&);

    juce::String getLastPatchFolder() const   { return lastPatchFolder; }

private:
    void saveUnitWithDialog();
    void browseForUnit();
    void showMessage (const juce::String& title, const juce::String& message);
    void showIfNotSaved (zmox::units::SavedFile, const juce::File&, const juce::Result& saved);
    void withLookAndFeel (juce::PopupMenu&) const;
    /** Shows the menu at the button; the result reaches the handler only while the actions live. */
    void showMenu (juce::PopupMenu, juce::Component& button, void (RackFileActions::* handleResult) (int));
    void launch (std::unique_ptr<juce::FileChooser>, int flags, std::function<void (const juce::File&)> onChosen);

    zmox::RackControl& rack;
    juce::Component::SafePointer<juce::Component> owner;
    std::function<void()> serialChanged;

    zmox::units::UnitMenu unitMenu;
    std::unique_ptr<juce::FileChooser> chooser;
    juce::String lastPatchFolder;

    // Dialog callbacks hold this; it is cleared when the actions go, so late callbacks do nothing.
    std::shared_ptr<RackFileActions*> self;

    JUCE_DECLARE_NON_COPYABLE (RackFileActions)
};
