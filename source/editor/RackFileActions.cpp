/*
 * Turns menu choices and file dialogs into calls on the rack that save, load and pin units and
 * patch cards, and reports failures in message boxes. Menus and choosers answer later, through
 * callbacks that hold a weak pointer to the shared self cell; the destructor nulls that cell, so a
 * late answer is dropped. A unit menu result is looked up in unitMenu, so createUnitMenu has to
 * run before handleUnitMenuResult. Actions that may change the serial end in serialChanged, which
 * tells the owner.
 */
#include "editor/RackFileActions.h"
#include "core/RackControl.h"
#include "units/FactoryCards.h"
#include "units/PatchCards.h"

using namespace juce;
namespace units = zmox::units;
namespace patches = zmox::patches;

namespace
{
    // Calls itself for each submenu, so nesting of any depth is carried over. The tick is passed
    // on for plain items only.
    PopupMenu toPopupMenu (const std::vector<units::UnitMenuItem>& items)
    {
        using Kind = units::UnitMenuItem::Kind;
        PopupMenu menu;

        for (const auto& item : items)
        {
            switch (item.kind)
            {
                case Kind::separator: menu.addSeparator(); break;
                case Kind::subMenu:   menu.addSubMenu (item.text, toPopupMenu (item.subItems), item.enabled); break;
                case Kind::item:      menu.addItem (item.id, item.text, item.enabled, item.ticked); break;
            }
        }

        return menu;
    }
}

// The cell holds a plain pointer back to this object. Callbacks copy a weak_ptr to the cell rather
// than capturing this, so they can find out whether the object still exists.
RackFileActions::RackFileActions (zmox::RackControl& control, Component& ownerComponent, std::function<void()> onSerialChanged)
    : rack (control), owner (&ownerComponent), serialChanged (std::move (onSerialChanged)),
      self (std::make_shared<RackFileActions*> (this))
{
}

// Releasing the cell is not enough: a callback that is running may have locked it and keep it
// alive. Nulling its content covers that case, which is why callbacks test both the lock and the
// pointer inside.
RackFileActions::~RackFileActions()
{
    *self = nullptr;
}

//==============================================================================
PopupMenu RackFileActions::createUnitMenu()
{
    // Kept as a member because the result arrives after this method has returned, and its id must
    // be matched against the very list the user saw.
    unitMenu = units::buildUnitMenu (rack.hasPinnedUnit(), rack.isAutoAdoptOn(),
                                     units::listSavedRacks (units::unitsFolder()));
    auto menu = toPopupMenu (unitMenu.items);
    withLookAndFeel (menu);
    return menu;
}

void RackFileActions::withLookAndFeel (PopupMenu& menu) const
{
    // Menus open on the desktop, where nothing passes the panel's look down to them;
    // submenus take it from the menu they open from.
    if (owner != nullptr)
        menu.setLookAndFeel (&owner->getLookAndFeel());
}

void RackFileActions::showUnitMenu (Component& button)
{
    showMenu (createUnitMenu(), button, &RackFileActions::handleUnitMenuResult);
}

// One path for both menus: the handler comes as a member function pointer and is called on the
// object found through the cell.
void RackFileActions::showMenu (PopupMenu menu, Component& button, void (RackFileActions::* handleResult) (int))
{
    std::weak_ptr<RackFileActions*> weak = self;
    menu.showMenuAsync (PopupMenu::Options().withTargetComponent (&button),
                        [weak, handleResult] (int result)
                        {
                            if (auto alive = weak.lock(); alive != nullptr && *alive != nullptr)
                                ((*alive)->*handleResult) (result);
                        });
}

void RackFileActions::handleUnitMenuResult (int resultId)
{
    switch (resultId)
    {
        // A new serial is always announced, whereas recalling the pinned unit announces one only
        // if the rack reports success.
        case units::newUnitId:        rack.rollNewSerial(); serialChanged(); return;
        case units::saveUnitId:       saveUnitWithDialog(); return;
        case units::browseForUnitId:  browseForUnit(); return;
        // The pinning runs while the arguments are evaluated; the box appears only if its Result
        // is a failure. Stopping auto-adopt works the same way.
        case units::pinUnitId:        showIfNotSaved (units::SavedFile::pinnedUnit, units::pinnedUnitFile(), rack.pinCurrentUnit()); return;
        case units::stopAutoAdoptId:  showIfNotSaved (units::SavedFile::pinnedUnit, units::pinnedUnitFile(), rack.stopAutoAdopt()); return;
        case units::recallPinnedId:   if (rack.recallPinnedUnit()) serialChanged(); return;
        default: break;
    }

    // Ids that are not fixed commands come here, including the 0 JUCE sends for a dismissed menu.
    // An empty File means no saved rack belongs to the id, and nothing is loaded.
    const auto file = unitMenu.savedRackFor (resultId);
    if (file != File())
        loadUnit (file);
}

void RackFileActions::loadUnit (const File& file)
{
    if (rack.loadUnitFile (file))
        serialChanged();
    else
        showMessage (units::notAUnitFileTitle(), units::notAUnitFileMessage());
}

void RackFileActions::saveUnitWithDialog()
{
    const auto folder = units::unitsFolder();
    launch (std::make_unique<FileChooser> ("Save rack...", folder.getChildFile (units::proposedUnitFileName (rack.getSerial())), "*.json", true),
            FileBrowserComponent::saveMode | FileBrowserComponent::canSelectFiles,
            [this] (const File& file) { saveUnit (file); });
}

void RackFileActions::saveUnit (const File& file)
{
    // The file's name without its extension is handed over too: Studio.json passes "Studio".
    showIfNotSaved (units::SavedFile::unitFile, file, rack.saveUnitFile (file, file.getFileNameWithoutExtension()));
}

void RackFileActions::browseForUnit()
{
    launch (std::make_unique<FileChooser> ("Load rack...", File::getSpecialLocation (File::userDocumentsDirectory), "*.json", true),
            FileBrowserComponent::openMode | FileBrowserComponent::canSelectFiles,
            [this] (const File& file) { loadUnit (file); });
}

//==============================================================================
void RackFileActions::chooseAndSavePatch()
{
    // Documents is used until a patch folder has been remembered, and again if that folder no
    // longer exists.
    const File last (lastPatchFolder);
    const auto folder = lastPatchFolder.isNotEmpty() && last.isDirectory()
                            ? last : File::getSpecialLocation (File::userDocumentsDirectory);

    launch (std::make_unique<FileChooser> ("Save patch card...",
                                           folder.getChildFile (patches::proposedPatchFileName (Time::getCurrentTime())),
                                           "*.json", true),
            FileBrowserComponent::saveMode | FileBrowserComponent::canSelectFiles,
            [this] (const File& file) { savePatch (file); });
}

void RackFileActions::chooseAndLoadPatch()
{
    const File last (lastPatchFolder);
    // Unlike when saving, the fallback is an empty File, which leaves the starting place to the
    // chooser.
    const auto start = lastPatchFolder.isNotEmpty() && last.isDirectory() ? last : File();

    launch (std::make_unique<FileChooser> ("Load patch card...", start, "*.json", true),
            FileBrowserComponent::openMode | FileBrowserComponent::canSelectFiles,
            [this] (const File& file) { loadPatch (file); });
}

PopupMenu RackFileActions::createLoadPatchMenu()
{
    PopupMenu menu;
    menu.addSectionHeader ("Factory");

    const auto& cards = patches::factoryCards();
    // The id carries the card's index: the third card, index 2, gets 102.
    // handleLoadPatchMenuResult subtracts the same base, so the two must change together.
    for (size_t i = 0; i < cards.size(); ++i)
        menu.addItem (firstFactoryCardId + (int) i, cards[i].name);

    menu.addSeparator();
    menu.addItem (fromFileId, "From File...");
    withLookAndFeel (menu);
    return menu;
}

void RackFileActions::showLoadPatchMenu (Component& button)
{
    showMenu (createLoadPatchMenu(), button, &RackFileActions::handleLoadPatchMenuResult);
}

void RackFileActions::handleLoadPatchMenuResult (int resultId)
{
    if (resultId == fromFileId)
    {
        chooseAndLoadPatch();
        return;
    }

    const auto& cards = patches::factoryCards();
    const auto index = (size_t) (resultId - firstFactoryCardId);

    // The signed test catches ids below 100, such as the 0 of a dismissed menu, whose subtraction
    // would wrap to a huge size_t. The second test catches ids past the last card: with 3 cards,
    // 103 gives index 3 and is ignored.
    if (resultId < firstFactoryCardId || index >= cards.size())
        return;

    // A factory card is also a program of the host's: choosing it here makes it the one in force.
    rack.chooseFactoryCard ((int) index);
    serialChanged();
}

void RackFileActions::savePatch (const File& file)
{
    showIfNotSaved (units::SavedFile::patchCard, file, rack.savePatchFile (file));
    // Remembered even when nothing could be written: the user chose that folder.
    lastPatchFolder = file.getParentDirectory().getFullPathName();
}

void RackFileActions::loadPatch (const File& file)
{
    // Remembered before the file is examined, so a refused card also moves the starting folder.
    lastPatchFolder = file.getParentDirectory().getFullPathName();

    const auto plan = patches::planPatchLoad (file);

    switch (plan.action)
    {
        case patches::LoadPlan::Action::refuseOtherProduct:
            showMessage (patches::wrongPatchTitle(), patches::wrongPatchMessage (plan.otherProduct));
            // Logged here because a refused file returns without reaching applyPatchFile.
            rack.getEventLog().logEvent (zmox::EventCode::patchLoaded, -1, 2);
            return;

        case patches::LoadPlan::Action::applyAtOnce:
            // The same flag value that the choice dialog passes for applySettingsOnlyChoice; no
            // question is asked on this path.
            rack.applyPatchFile (file, true);
            serialChanged();
            return;

        case patches::LoadPlan::Action::askRecallOrApply:
            break;
    }

    const auto buttons = patches::choiceDialogButtons();
    // The box is answered after loadPatch has returned, so its callback takes a weak pointer and
    // its own copy of the file.
    std::weak_ptr<RackFileActions*> weak = self;

    auto options = MessageBoxOptions()
                       .withTitle (patches::choiceDialogTitle (file))
                       .withMessage (patches::choiceDialogMessage (plan.header.serial, rack.getSerial()))
                       .withIconType (MessageBoxIconType::NoIcon)
                       .withButton (buttons[0])
                       .withButton (buttons[1])
                       .withButton (buttons[2])
                       .withAssociatedComponent (owner.getComponent());

    AlertWindow::showAsync (options, [weak, file] (int result)
    {
        auto alive = weak.lock();
        if (alive == nullptr || *alive == nullptr)
            return;

        auto& actions = **alive;
        // Any other result leaves the rack as it is and announces nothing.
        if (result == patches::recallUnitChoice || result == patches::applySettingsOnlyChoice)
        {
            // The flag is false for recallUnitChoice and true for applySettingsOnlyChoice.
            actions.rack.applyPatchFile (file, result == patches::applySettingsOnlyChoice);
            actions.serialChanged();
        }
    });
}

//==============================================================================
void RackFileActions::showMessage (const String& title, const String& message)
{
    // No callback is needed, as nothing depends on how the box is closed. The owner is a
    // SafePointer and gives nullptr once that component is gone.
    AlertWindow::showAsync (MessageBoxOptions()
                                .withTitle (title)
                                .withMessage (message)
                                .withIconType (MessageBoxIconType::NoIcon)
                                .withButton ("OK")
                                .withAssociatedComponent (owner.getComponent()),
                            nullptr);
}

// Callers pass the Result of a save that has already run; success stays silent.
void RackFileActions::showIfNotSaved (units::SavedFile what, const File& file, const Result& saved)
{
    if (saved.failed())
        showMessage (units::notSavedTitle (what), units::notSavedMessage (file, saved.getErrorMessage()));
}

// Callers may capture this in onChosen, because it is called only after the self cell has been
// checked.
void RackFileActions::launch (std::unique_ptr<FileChooser> newChooser, int flags, std::function<void (const File&)> onChosen)
{
    // launchAsync returns at once, so the chooser has to live on in the member. A later launch
    // replaces it and destroys the earlier one.
    chooser = std::move (newChooser);
    std::weak_ptr<RackFileActions*> weak = self;

    chooser->launchAsync (flags, [weak, onChosen = std::move (onChosen)] (const FileChooser& fc)
    {
        auto alive = weak.lock();
        if (alive == nullptr || *alive == nullptr)
            return;

        const auto file = fc.getResult();
        // A cancelled dialog gives an empty File, so onChosen never sees one.
        if (file != File())
            onChosen (file);
    });
}
