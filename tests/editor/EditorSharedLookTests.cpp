// One process, several racks: each panel's menus, dialogs and help window carry that
// panel's look and feel, and no editor touches the process-wide default.

#include "EditorTestSupport.h"
#include "support/UserFolders.h"

using namespace editor_test;

namespace
{
    class EditorSharedLook : public rack_test::CleanUserFolders
    {
    protected:
        void SetUp() override
        {
            CleanUserFolders::SetUp();
            if (! haveDisplay())
                GTEST_SKIP() << "no display: run under xvfb-run";
            stockDefault = &juce::LookAndFeel::getDefaultLookAndFeel();
        }

        void TearDown() override
        {
            juce::PopupMenu::dismissAllActiveMenus();
            dismissAlerts();
            CleanUserFolders::TearDown();
        }

        void expectDefaultUntouched (const char* when) const
        {
            EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), stockDefault) << when;
        }

        /** The modal window an action opened (menus and alerts are both modal), once it is up. */
        static juce::Component* awaitModal()
        {
            pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; });
            return juce::Component::getCurrentlyModalComponent();
        }

        static juce::File strayFile()
        {
            auto file = scratch().getChildFile ("stray.json");
            file.replaceWithText ("{ \"zMoxFileType\": \"something else\", \"serial\": \"5\" }");
            return file;
        }

        /** Where an alert window and its buttons are, to see whether anything re-laid it. */
        static std::vector<juce::Rectangle<int>> layoutOf (juce::AlertWindow& alert)
        {
            std::vector<juce::Rectangle<int>> layout { alert.getBounds() };
            for (auto* b : alertButtonList (alert))
                layout.push_back (b->getBounds());
            return layout;
        }

        juce::LookAndFeel* stockDefault = nullptr;
    };
}

TEST_F (EditorSharedLook, OlderRackKeepsItsLookAfterTheNewerClosesAndTheDefaultIsNeverSet)
{
    ZMoxRackProcessor olderRack, newerRack;

    EditorOnDesktop older (olderRack);
    expectDefaultUntouched ("after the first editor opened");
    auto newer = std::make_unique<EditorOnDesktop> (newerRack);
    expectDefaultUntouched ("after the second editor opened");
    newer.reset();
    expectDefaultUntouched ("after the second editor closed");

    auto& editor = *older.editor;
    auto* panelLook = &editor.getLookAndFeel();
    ASSERT_NE (dynamic_cast<VintageLookAndFeel*> (panelLook), nullptr);

    struct Case
    {
        const char* what;
        std::function<juce::Component*()> open;
        std::function<void()> close;
    };

    const auto clickAndAwait = [&editor] (const char* buttonId)
    {
        return [&editor, buttonId]
        {
            get<juce::TextButton> (editor, buttonId).triggerClick();
            return awaitModal();
        };
    };
    const auto dismissMenus = []
    {
        juce::PopupMenu::dismissAllActiveMenus();
        pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; });
    };

    const Case cases[] = {
        { "Deza menu",     clickAndAwait ("deza"),         dismissMenus },
        { "plug-in menu",  clickAndAwait ("slot1_load"),   dismissMenus },
        { "size menu",     [&editor] { get<ResizeButton> (editor, "resizeButton").onClick(); return awaitModal(); },
                           dismissMenus },
        { "message box",   [&editor] { editor.getFileActions().loadUnit (strayFile()); return awaitModal(); },
                           [] { dismissAlerts(); } },
        { "help window",   [&editor] { get<juce::TextButton> (editor, "help").triggerClick();
                                       pumpUntil ([&editor] { return editor.getHelpWindow() != nullptr; });
                                       return static_cast<juce::Component*> (editor.getHelpWindow()); },
                           [&editor] { editor.getHelpWindow()->closeButtonPressed();
                                       EXPECT_TRUE (pumpUntil ([&editor] { return editor.getHelpWindow() == nullptr; })); } },
    };

    for (const auto& c : cases)
    {
        // What is checked is the look of the window, not the click that opens it: on a busy
        // virtual display a popup now and then closes as it opens, so it gets a second chance.
        auto* window = c.open();
        for (int attempt = 1; attempt < 3 && window == nullptr; ++attempt)
            window = c.open();
        ASSERT_NE (window, nullptr) << c.what;
        EXPECT_TRUE (window->isOnDesktop()) << c.what;
        EXPECT_EQ (&window->getLookAndFeel(), panelLook) << c.what;
        c.close();
        EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr) << c.what;
    }

    expectDefaultUntouched ("after the windows came and went");
}

TEST_F (EditorSharedLook, AnotherRackOpeningAndClosingLeavesAnOpenDialogAsItWas)
{
    ZMoxRackProcessor rack, otherRack;
    EditorOnDesktop shown (rack);

    shown.editor->getFileActions().loadUnit (strayFile());
    auto* alert = dynamic_cast<juce::AlertWindow*> (awaitModal());
    ASSERT_NE (alert, nullptr);
    const auto laidOut = layoutOf (*alert);

    // Opened and closed by hand: EditorOnDesktop would dismiss the alert on its way out.
    auto other = openEditor (otherRack);
    other->setSize (ZMoxRackEditor::designWidth, ZMoxRackEditor::designHeight);
    other->addToDesktop (0);
    other->setVisible (true);
    // Whatever the other rack's opening posted, and its first refresh on screen, have run.
    ASSERT_TRUE (pumpUntilTimersFired());
    ASSERT_TRUE (pumpUntilPostedMessagesDelivered());
    ASSERT_EQ (currentAlert(), alert);
    EXPECT_EQ (layoutOf (*alert), laidOut) << "while the other rack is open";

    other.reset();
    ASSERT_TRUE (pumpUntilPostedMessagesDelivered());

    ASSERT_EQ (currentAlert(), alert);
    EXPECT_EQ (layoutOf (*alert), laidOut) << "after the other rack closed";
    EXPECT_EQ (&alert->getLookAndFeel(), &shown.editor->getLookAndFeel());
    expectDefaultUntouched ("after the other rack came and went");
}
