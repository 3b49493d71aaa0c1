// The Deza (unit) menu and the unit and patch-card dialogs.

#include "EditorTestSupport.h"
#include "support/RackTestUtils.h"
#include "support/UserFolders.h"
#include "units/FactoryCards.h"
#include "units/UnitFiles.h"

#include <cerrno>
#include <functional>

using namespace editor_test;
using zmox::EventCode;

namespace
{
    // A plain copy of one popup menu item, so a test can index a menu and compare its parts. sub
    // is empty for an item that opens no submenu, and holds the nested entries otherwise.
    struct MenuEntry
    {
        int id;
        juce::String text;
        bool enabled, ticked, separator;
        std::vector<MenuEntry> sub;
    };

    // Walks the menu in display order and calls itself for each submenu, so the result has the
    // same shape as the menu. The entries own their text and do not depend on the menu once this
    // returns.
    std::vector<MenuEntry> entriesOf (const juce::PopupMenu& menu)
    {
        std::vector<MenuEntry> entries;
        juce::PopupMenu::MenuItemIterator it (menu);
        // The iterator starts before the first item, so next() has to succeed before getItem() may
        // be read. An empty menu gives an empty vector.
        while (it.next())
        {
            const auto& item = it.getItem();
            // The values are matched to the fields of MenuEntry by position, so this list and the
            // struct have to change together.
            entries.push_back ({ item.itemID, item.text, item.isEnabled, item.isTicked, item.isSeparator,
                                 item.subMenu != nullptr ? entriesOf (*item.subMenu) : std::vector<MenuEntry>() });
        }
        return entries;
    }

    // Gives each test its own rack with an open editor on top of CleanUserFolders. The rack is
    // built with the fixture object, before SetUp runs; the editor is opened only in SetUp, once a
    // display is known to be there.
    class EditorDialogs : public rack_test::CleanUserFolders
    {
    protected:
        void SetUp() override
        {
            CleanUserFolders::SetUp();
            // The skip returns from SetUp, so shown stays null and the test body does not run.
            // TearDown still does, and resetting a null pointer there does nothing.
            if (! haveDisplay())
                GTEST_SKIP() << "no display: run under xvfb-run";
            shown = std::make_unique<EditorOnDesktop> (rack);
        }

        void TearDown() override
        {
            // The editor closes first, while the rack it refers to and the user folders are still
            // there; the base class finishes afterwards, in the reverse order of SetUp.
            shown.reset();
            CleanUserFolders::TearDown();
        }

        ZMoxRackEditor& editor()          { return *shown->editor; }
        RackFileActions& actions()        { return editor().getFileActions(); }

        // The label holds several lines and the serial is on the second, hence index 1. If the
        // label has fewer lines the result is an empty string, which fails the comparison in the
        // test.
        juce::String serialLine()
        {
            return juce::StringArray::fromLines (get<juce::Label> (editor(), "serialLabel").getText())[1];
        }

        static juce::File writeFile (const juce::String& name, const juce::String& text)
        {
            auto file = scratch().getChildFile (name);
            file.replaceWithText (text);
            return file;
        }

        /** Waits for the alert window that an action opened asynchronously. */
        static juce::AlertWindow* awaitAlert()
        {
            // Returns null when no alert turns up before pumpUntil gives up, so callers assert on
            // the result before using it.
            pumpUntil ([] { return currentAlert() != nullptr; });
            return currentAlert();
        }

        /** A click arrives in a message, and the dismissed alert calls back and goes in another. */
        static void press (juce::AlertWindow& alert, const juce::String& buttonText)
        {
            // The safe pointer turns null when the alert is deleted, so the wait below ends only
            // when the window is really gone, not just hidden. If no button has the given text,
            // nothing is clicked and the expectation fails.
            juce::Component::SafePointer<juce::AlertWindow> pressed (&alert);
            for (auto* b : alertButtonList (alert))
                if (b->getButtonText() == buttonText)
                    b->triggerClick();
            EXPECT_TRUE (pumpUntil ([&] { return pressed == nullptr; })) << "the alert is still open after " << buttonText;
        }

        // Counts the patchLoaded events whose two values match. The tests expect (1, 1) for a card
        // applied without a question and (-1, 2) for one refused as another product's. The log
        // keeps growing during a test, so the count is a running total.
        size_t patchLoadsLogged (int a, int b)
        {
            size_t n = 0;
            for (auto& e : rack_test::eventsWithCode (rack.getControl().getEventLog(), EventCode::patchLoaded))
                n += e.a == a && e.b == b ? 1 : 0;
            return n;
        }

        // Declared before shown, so the rack is constructed first and destroyed last; the editor
        // must not outlive its processor.
        ZMoxRackProcessor rack;
        std::unique_ptr<EditorOnDesktop> shown;
    };
}

TEST_F (EditorDialogs, UnitMenuItemsIdsAndTicks)
{
    auto menu = entriesOf (actions().createUnitMenu());
    // Stops the test on a wrong count, because the loop below uses the same index for the menu and
    // for the seven rows of the table.
    ASSERT_EQ (menu.size(), 7u);

    // Each row is id, text, enabled, ticked, in menu order. The submenu and the separator carry id
    // 0 because they are not choices themselves. Recall is disabled here because nothing is pinned
    // yet in the clean folders.
    const std::tuple<int, const char*, bool, bool> top[] = {
        { 1, "New Deza", true, false },
        { 2, "Save Deza...", true, false },
        { 0, "Load saved rack", true, false },
        { 0, "", true, false },
        { 6, "Recall my pinned rack", false, false },
        { 4, "Pin this rack as my default", true, false },
        { 5, "Use a new rack for new instances", true, true },
    };
    for (size_t i = 0; i < menu.size(); ++i)
    {
        auto [id, text, enabled, ticked] = top[i];
        EXPECT_EQ (menu[i].id, id) << i;
        EXPECT_EQ (menu[i].text, text) << i;
        EXPECT_EQ (menu[i].enabled, enabled) << i;
        EXPECT_EQ (menu[i].ticked, ticked) << i;
    }
    EXPECT_TRUE (menu[3].separator);

    // With no saved racks: one disabled placeholder, then "Browse".
    const auto& sub = menu[2].sub;
    ASSERT_EQ (sub.size(), 3u);
    EXPECT_EQ (sub[0].id, 900);
    EXPECT_EQ (sub[0].text, "(no saved racks yet)");
    EXPECT_FALSE (sub[0].enabled);
    EXPECT_TRUE (sub[1].separator);
    EXPECT_EQ (sub[2].id, 3);
    EXPECT_EQ (sub[2].text, "Browse for a rack file...");

    // Pinning swaps the ticks and enables the recall.
    actions().handleUnitMenuResult (4);
    menu = entriesOf (actions().createUnitMenu());
    EXPECT_TRUE (menu[4].enabled);
    EXPECT_TRUE (menu[5].ticked);
    EXPECT_FALSE (menu[6].ticked);
}

TEST_F (EditorDialogs, SavedRacksAreListedAndLoadedFromTheMenu)
{
    rack.getControl().setSerial (4242);
    rack.getControl().saveUnitFile (zmox::units::unitsFolder().getChildFile ("Bright one.json"), "Bright one");
    // Moves the rack off the saved serial; otherwise the check for 4242 after the load would pass
    // even if nothing was loaded.
    rack.getControl().setSerial (77);
    editor().timerCallback();

    const auto menu = entriesOf (actions().createUnitMenu());
    const auto& sub = menu[2].sub;
    ASSERT_EQ (sub.size(), 3u);
    // Saved racks are numbered from 1000 in list order, so with one file 1000 is the only valid id
    // and 1001 is the first past the end.
    EXPECT_EQ (sub[0].id, 1000);
    EXPECT_EQ (sub[0].text, "Bright one");
    EXPECT_TRUE (sub[0].enabled);

    actions().handleUnitMenuResult (1000);
    EXPECT_EQ (rack.getControl().getSerial(), 4242);
    // The label shows the serial in hexadecimal, padded to 16 digits: 4242 is 0x1092. No timer
    // callback is made between the load and this check, so the load itself has to refresh the
    // label.
    EXPECT_EQ (serialLine(), "S/N: 0000000000001092");

    // An id past the list does nothing.
    actions().handleUnitMenuResult (1001);
    EXPECT_EQ (rack.getControl().getSerial(), 4242);
    EXPECT_EQ (currentAlert(), nullptr);

    // "New Deza" rolls a fresh unit and shows it at once.
    actions().handleUnitMenuResult (1);
    EXPECT_NE (rack.getControl().getSerial(), 4242);
    // The new serial is not known beforehand, so the expected text is built from whatever the rack
    // now holds.
    EXPECT_EQ (serialLine(), juce::String ("S/N: ") + juce::String (zmox::formatSerial (rack.getControl().getSerial())));
}

TEST_F (EditorDialogs, NotAUnitFileGetsItsMessageBox)
{
    // The rack has 99 and the file says 5, so a serial still at 99 shows that nothing was taken
    // from the file. The file is well-formed JSON and fails only by its type.
    rack.getControl().setSerial (99);
    actions().loadUnit (writeFile ("stray.json", "{ \"zMoxFileType\": \"something else\", \"serial\": \"5\" }"));

    auto* alert = awaitAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Not a Deza File");
    EXPECT_EQ (alert->getProperties()[VintageLookAndFeel::alertBodyProperty].toString(), "That file is not an zMox Deza file.");
    EXPECT_EQ (alertButtons (*alert), juce::StringArray ({ "OK" }));
    EXPECT_EQ (rack.getControl().getSerial(), 99);

    press (*alert, "OK");
    EXPECT_EQ (currentAlert(), nullptr);
}

TEST_F (EditorDialogs, PatchForAnotherProductIsRefused)
{
    // The tag is that of a rack card; only zMoxPatchType names another product. The refusal
    // therefore has to come from that field, and the message repeats its value.
    const auto card = writeFile ("console.json", "{ \"_tag\": \"ZMOXRACK_PARAMS\", \"zMoxPatchType\": \"zMox Console\", \"serial\": \"5\" }");
    rack.getControl().setSerial (12);
    actions().loadPatch (card);

    auto* alert = awaitAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Wrong Patch");
    EXPECT_EQ (alert->getProperties()[VintageLookAndFeel::alertBodyProperty].toString(),
               "This patch was saved for zMox Console, not this unit.\nOpen it in zMox Console instead.");
    EXPECT_EQ (alertButtons (*alert), juce::StringArray ({ "OK" }));
    EXPECT_EQ (patchLoadsLogged (-1, 2), 1u);
    EXPECT_EQ (rack.getControl().getSerial(), 12);
    // The folder is remembered even though the card was refused.
    EXPECT_EQ (actions().getLastPatchFolder(), card.getParentDirectory().getFullPathName());
}

TEST_F (EditorDialogs, CardWithASerialAsksRecallOrApply)
{
    // The card is saved with serial 0x1F and inputTrim 4, and each round below starts from 0x2A
    // and -2. The two pairs differ in both parts, so the result tells apart a recalled unit,
    // settings applied alone, and no change.
    rack.getControl().setSerial (0x1F);
    setParameter (rack, "inputTrim", 4.0f);
    const auto card = scratch().getChildFile ("Drum bus.json");
    actions().savePatch (card);
    ASSERT_TRUE (card.existsAsFile());

    struct Case { const char* button; std::int64_t serialAfter; bool settingsApplied; };
    for (auto c : { Case { "Cancel", 0x2A, false }, Case { "Apply Settings Only", 0x2A, true }, Case { "Recall Unit", 0x1F, true } })
    {
        // Set again in every round, since an earlier button may have changed the serial or the
        // trim.
        rack.getControl().setSerial (0x2A);
        setParameter (rack, "inputTrim", -2.0f);
        actions().loadPatch (card);

        auto* alert = awaitAlert();
        ASSERT_NE (alert, nullptr) << c.button;
        EXPECT_EQ (alert->getName(), "Load Patch  -  Drum bus");
        EXPECT_EQ (alert->getProperties()[VintageLookAndFeel::alertBodyProperty].toString(),
                   "Saved unit  S/N 000000000000001F\n\nRecall Unit\nBring back this exact unit - its built-in character "
                   "and all its settings. The box you saved, as it was.\n\nApply Settings Only\nKeep your current unit "
                   "(S/N 000000000000002A) and drop the saved settings on top. Same knobs, your machine.");
        EXPECT_EQ (alertButtons (*alert), juce::StringArray ({ "Recall Unit", "Apply Settings Only", "Cancel" }));

        press (*alert, c.button);
        EXPECT_EQ (currentAlert(), nullptr) << c.button;
        EXPECT_EQ (rack.getControl().getSerial(), c.serialAfter) << c.button;
        EXPECT_FLOAT_EQ (parameterValue (rack, "inputTrim"), c.settingsApplied ? 4.0f : -2.0f) << c.button;

        // Runs the editor's periodic update by hand, so the label can be read without waiting for
        // the timer.
        editor().timerCallback();
        EXPECT_EQ (serialLine(), juce::String ("S/N: ") + juce::String (zmox::formatSerial (c.serialAfter))) << c.button;
    }
}

TEST_F (EditorDialogs, CardWithoutASerialIsAppliedAtOnce)
{
    const auto card = writeFile ("no serial.json",
                                 "{ \"_tag\": \"ZMOXRACK_PARAMS\", \"_children\": [ { \"_tag\": \"PARAM\", \"id\": \"outputTrim\", \"value\": \"-6\" } ] }");
    rack.getControl().setSerial (31);
    actions().loadPatch (card);
    // An alert would be opened through the message loop, so the queue is emptied first; otherwise
    // the check that none is open could pass too early.
    ASSERT_TRUE (pumpUntilPostedMessagesDelivered());

    EXPECT_EQ (currentAlert(), nullptr);
    EXPECT_EQ (rack.getControl().getSerial(), 31);
    EXPECT_FLOAT_EQ (parameterValue (rack, "outputTrim"), -6.0f);
    EXPECT_EQ (patchLoadsLogged (1, 1), 1u);
}

TEST_F (EditorDialogs, LoadPatchMenuOffersTheFactoryCardsAndTheFileChooser)
{
    const auto& cards = zmox::patches::factoryCards();
    ASSERT_FALSE (cards.empty());

    const auto menu = entriesOf (actions().createLoadPatchMenu());
    // The three extra entries are the "Factory" heading in front, and the separator and "From
    // File..." behind. The cards therefore take positions 1 to size(), the separator size() + 1,
    // and the last entry size() + 2.
    ASSERT_EQ (menu.size(), cards.size() + 3);
    EXPECT_EQ (menu.front().text, "Factory");
    EXPECT_EQ (menu.front().id, 0);
    for (size_t i = 0; i < cards.size(); ++i)
    {
        EXPECT_EQ (menu[i + 1].text, cards[i].name);
        EXPECT_EQ (menu[i + 1].id, RackFileActions::firstFactoryCardId + (int) i);
        EXPECT_TRUE (menu[i + 1].enabled);
    }
    EXPECT_TRUE (menu[cards.size() + 1].separator);
    EXPECT_EQ (menu.back().text, "From File...");
    EXPECT_EQ (menu.back().id, RackFileActions::fromFileId);

    // The button opens the menu, not a file chooser. The click and the popup both arrive through
    // the message loop, and on a busy virtual display a popup now and then closes as it opens,
    // so the click gets a second chance.
    juce::Component* opened = nullptr;
    for (int attempt = 0; attempt < 3 && opened == nullptr; ++attempt)
    {
        get<juce::TextButton> (editor(), "loadPatch").triggerClick();
        pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; });
        opened = juce::Component::getCurrentlyModalComponent();
    }
    ASSERT_NE (opened, nullptr);
    // An alert would be modal too, so it is ruled out here. The next call returns true only if a
    // popup menu was open, which confirms what the click opened.
    EXPECT_EQ (dynamic_cast<juce::AlertWindow*> (opened), nullptr);
    EXPECT_TRUE (juce::PopupMenu::dismissAllActiveMenus());
    EXPECT_TRUE (pumpUntilPostedMessagesDelivered());
}

TEST_F (EditorDialogs, FactoryCardFromTheMenuIsAppliedAtOnceAndKeepsTheUnit)
{
    const auto& cards = zmox::patches::factoryCards();
    rack.getControl().setSerial (31);

    for (size_t i = 0; i < cards.size(); ++i)
    {
        SCOPED_TRACE (cards[i].name);
        // Moves the controls before each card, so values left by the previous one do not pass for
        // this one's. The quality alternates, card 0 starting from 0 and card 1 from 2, so the
        // cards are not all loaded over the same setting.
        setParameter (rack, "inputTrim", 5.0f);
        setParameter (rack, "quality", i % 2 == 0 ? 0.0f : 2.0f);
        actions().handleLoadPatchMenuResult (RackFileActions::firstFactoryCardId + (int) i);
        ASSERT_TRUE (pumpUntilPostedMessagesDelivered());

        EXPECT_EQ (currentAlert(), nullptr);
        EXPECT_EQ (rack.getControl().getSerial(), 31);
        // The log is not cleared between cards, so the total is 1 after card 0 and goes up by
        // exactly one with each further card.
        EXPECT_EQ (patchLoadsLogged (1, 1), i + 1);

        auto document = cards[i].document();
        ASSERT_NE (document, nullptr);
        // Compares just the parameters the card lists. The small tolerance covers the step from
        // the card's decimal text to the float the parameter holds.
        for (auto* param : document->getChildWithTagNameIterator ("PARAM"))
            EXPECT_NEAR (parameterValue (rack, param->getStringAttribute ("id")), param->getDoubleAttribute ("value"), 1.0e-4)
                << param->getStringAttribute ("id");

        // The card is the host's program now, so its preset menu shows it.
        EXPECT_EQ (rack.getCurrentProgram(), ZMoxRackProcessor::firstCardProgram + (int) i);
    }

    // The card in force, chosen again from the panel after a turn of a control, is applied again:
    // only a host's repeated program change is passed over.
    const auto last = cards.size() - 1;
    setParameter (rack, "inputTrim", 5.0f);
    actions().handleLoadPatchMenuResult (RackFileActions::firstFactoryCardId + (int) last);
    EXPECT_NEAR (parameterValue (rack, "inputTrim"), cards[last].document()->getChildByAttribute ("id", "inputTrim")->getDoubleAttribute ("value"), 1.0e-4);
    EXPECT_EQ (patchLoadsLogged (1, 1), cards.size() + 1);

    // An id past the list, or between the list and "From File...", does nothing.
    const auto before = rack.createStateDocument()->toString();
    actions().handleLoadPatchMenuResult (RackFileActions::firstFactoryCardId + (int) cards.size());
    actions().handleLoadPatchMenuResult (RackFileActions::firstFactoryCardId - 1);
    EXPECT_EQ (rack.createStateDocument()->toString(), before);
    EXPECT_EQ (patchLoadsLogged (1, 1), cards.size() + 1);
}

TEST_F (EditorDialogs, SaveThatCannotBeWrittenShowsWhereAndWhy)
{
    using zmox::units::SavedFile;

    // One way of saving: the alert title expected, the kind of file the log should name, where the
    // file goes, and the action that writes it. The destination is also used to block the folder
    // and to build the expected message.
    struct Case
    {
        const char* title;
        SavedFile what;
        juce::File destination;
        std::function<void (const juce::File&)> save;
    };

    const Case cases[] = {
        { "Patch Card Not Saved", SavedFile::patchCard, scratch().getChildFile ("cards/Drum bus.json"),
          [this] (const juce::File& file) { actions().savePatch (file); } },
        { "Deza Not Saved", SavedFile::unitFile, scratch().getChildFile ("units/Warm one.json"),
          [this] (const juce::File& file) { actions().saveUnit (file); } },
        { "Pinned Rack Not Saved", SavedFile::pinnedUnit, rack_test::pinnedFile(),
          [this] (const juce::File&) { actions().handleUnitMenuResult (zmox::units::pinUnitId); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);

        // A file where the folder should be stops every user, root included.
        const auto folder = c.destination.getParentDirectory();
        // Makes the folder one level up, so that an ordinary file can take the folder's own name.
        // For "cards/Drum bus.json" that is a file called "cards" in the scratch folder.
        ASSERT_TRUE (folder.getParentDirectory().createDirectory());
        ASSERT_TRUE (folder.replaceWithText ("not a folder"));

        c.save (c.destination);

        auto* alert = awaitAlert();
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getName(), c.title);
        EXPECT_EQ (alert->getProperties()[VintageLookAndFeel::alertBodyProperty].toString(),
                   "Could not save\n" + c.destination.getFullPathName() + "\n\nThe folder " + folder.getFullPathName()
                       + " takes no new file (Not a directory).\nNothing that was there before has changed.");
        EXPECT_EQ (alertButtons (*alert), juce::StringArray ({ "OK" }));
        EXPECT_EQ (folder.loadFileAsString(), "not a folder");

        const auto failures = rack_test::eventsWithCode (rack.getControl().getEventLog(), EventCode::saveFailed);
        // Has to hold before back() is used. The failures of earlier cases are still in the log,
        // so the newest one belongs to this case; its first value is the kind of file and its
        // second the system error code.
        ASSERT_FALSE (failures.empty());
        EXPECT_EQ (failures.back().a, (int) c.what);
        EXPECT_EQ (failures.back().b, ENOTDIR);

        press (*alert, "OK");
        EXPECT_EQ (currentAlert(), nullptr);

        // Once the way is clear the same save goes through without a word.
        ASSERT_TRUE (folder.deleteFile());
        ASSERT_TRUE (folder.createDirectory());
        // The log still holds the failure just checked, so the retry is judged by this count
        // staying the same rather than by an empty list.
        const auto failuresBefore = failures.size();
        c.save (c.destination);
        ASSERT_TRUE (pumpUntilPostedMessagesDelivered());
        EXPECT_EQ (currentAlert(), nullptr);
        EXPECT_TRUE (c.destination.existsAsFile());
        EXPECT_EQ (rack_test::eventsWithCode (rack.getControl().getEventLog(), EventCode::saveFailed).size(), failuresBefore);
    }

    // Three retries succeeded, but the unit file and the pinned rack do not count as patchSaved,
    // and neither does the failed first attempt at the card.
    EXPECT_EQ (rack_test::eventsWithCode (rack.getControl().getEventLog(), EventCode::patchSaved).size(), 1u) << "only the card that was written";
}
