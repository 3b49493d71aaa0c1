// Saves that cannot be written: the caller learns why, the event log records it, and whatever
// was at the destination before is still there. The tests also run as root, whom no permission
// bit stops, so every obstacle here is one that stops root as well.

#include "core/ZMoxRackProcessor.h"
#include "support/RackTestUtils.h"
#include "support/UserFolders.h"
#include "units/UnitFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include <sys/resource.h>

using namespace rack_test;
using zmox::EventCode;
namespace units = zmox::units;

namespace
{
    /**
        While it lives no regular file of this process grows past the limit: a full disk, for
        root too. Nothing may print to a redirected output meanwhile, so keep the scope to the
        one call under test.
    */
    class FileSizeLimit
    {
    public:
        // Reads the current limit first, because the lowered one is built from it and the
        // destructor puts it back.
        explicit FileSizeLimit (rlim_t bytes)
        {
            ::getrlimit (RLIMIT_FSIZE, &previous);
            // Ignored, the signal turns into EFBIG from write() instead of ending the process.
            previousHandler = std::signal (SIGXFSZ, SIG_IGN);
            // Just the soft limit drops. The hard limit is passed on unchanged, since a process
            // without privileges could not raise it again and the destructor's restore would then
            // fail.
            const rlimit lowered { bytes, previous.rlim_max };
            ::setrlimit (RLIMIT_FSIZE, &lowered);
        }

        ~FileSizeLimit()
        {
            ::setrlimit (RLIMIT_FSIZE, &previous);
            // The handler goes back last: while the low limit still holds, an oversized write must
            // meet the ignored signal and not its default action, which ends the process.
            std::signal (SIGXFSZ, previousHandler);
        }

    private:
        rlimit previous {};
        // The handler std::signal returned when the signal was set to be ignored, kept so that
        // nested or later code finds the one it had.
        void (*previousHandler) (int) = nullptr;
    };

    /** What stands in the way of a save, and how the destination must look afterwards. */
    struct Obstacle
    {
        // Shown in the trace next to the name of the save, so a failure tells which combination it
        // came from.
        const char* name;
        std::set<int> errors;   // what the system may answer
        // Runs after the folders are cleaned and before the rack exists. An ASSERT in here leaves
        // just the lambda, so the test body goes on after a failed arrangement.
        std::function<void (const juce::File& destination)> arrange;
        std::function<void (const juce::File& destination)> expectUntouched;
        // True when the obstacle is not in the folders alone: the test then holds a FileSizeLimit
        // around the save call.
        bool fullDisk = false;
    };

    const juce::String oldContent = "the file that was there before";

    const Obstacle obstacles[] = {
        { "a folder that takes no new file", { EACCES, EROFS },
          [] (const juce::File& destination)
          {
              // The destination's folder becomes a link into sysfs, where even root cannot create
              // a file. Which of the two errors comes back depends on whether /sys is mounted
              // read-only.
              ASSERT_TRUE (juce::File ("/sys").createSymbolicLink (destination.getParentDirectory(), false));
          },
          [] (const juce::File& destination) { EXPECT_FALSE (destination.exists()); } },

        { "a file where the folder should be", { ENOTDIR },
          [] (const juce::File& destination)
          {
              // Creates the folders down to the grandparent and no further, because the parent's
              // name must be free for the regular file that follows. Looking up a path through
              // that file gives ENOTDIR.
              ASSERT_TRUE (destination.getParentDirectory().getParentDirectory().createDirectory());
              ASSERT_TRUE (destination.getParentDirectory().replaceWithText (oldContent));
          },
          [] (const juce::File& destination)
          {
              EXPECT_EQ (destination.getParentDirectory().loadFileAsString(), oldContent);
          } },

        { "a folder of the file's name", { EISDIR },
          [] (const juce::File& destination)
          {
              ASSERT_TRUE (destination.createDirectory());
              // The child makes the folder non-empty and shows afterwards that the folder was
              // neither replaced nor emptied.
              ASSERT_TRUE (destination.getChildFile ("inside.txt").replaceWithText (oldContent));
          },
          [] (const juce::File& destination)
          {
              EXPECT_TRUE (destination.isDirectory());
              EXPECT_EQ (destination.getChildFile ("inside.txt").loadFileAsString(), oldContent);
              // The count does not descend, so the one entry is the destination folder itself and
              // inside.txt is not part of it.
              EXPECT_EQ (destination.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1)
                  << "no temporary file is left beside it";
          } },

        { "a full disk over an existing file", { EFBIG },
          [] (const juce::File& destination)
          {
              ASSERT_TRUE (destination.getParentDirectory().createDirectory());
              // Written before the limit is in force: the old content is 30 bytes long and would
              // not fit in the 8 bytes allowed during the save.
              ASSERT_TRUE (destination.replaceWithText (oldContent));
          },
          [] (const juce::File& destination)
          {
              // A save that truncated the destination and wrote in place would leave at most 8
              // bytes here, so this holds only if the old file is untouched until the new one is
              // complete.
              EXPECT_EQ (destination.loadFileAsString(), oldContent);
              EXPECT_EQ (destination.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1)
                  << "no temporary file is left beside it";
          },
          true },
    };

    struct Save
    {
        const char* name;
        // The kind of file, expected as the first value of the saveFailed event.
        units::SavedFile what;
        // A function and not a stored path, so the location is worked out inside the running test,
        // after the folders are reset, and not while the static tables are initialised.
        std::function<juce::File()> destination;
        std::function<juce::Result (ZMoxRackProcessor&, const juce::File&)> save;
    };

    // The pinned unit ignores the file it is handed, because pinCurrentUnit() takes no
    // destination. Its obstacle is therefore built around pinnedFile().
    const Save saves[] = {
        { "patch card", units::SavedFile::patchCard,
          [] { return documentsFolder().getChildFile ("zMox/scratch/cards/Drum bus.json"); },
          [] (ZMoxRackProcessor& rack, const juce::File& file) { return rack.getControl().savePatchFile (file); } },
        { "unit file", units::SavedFile::unitFile,
          [] { return documentsFolder().getChildFile ("zMox/scratch/units/Warm one.json"); },
          [] (ZMoxRackProcessor& rack, const juce::File& file) { return rack.getControl().saveUnitFile (file, "Warm one"); } },
        { "pinned unit", units::SavedFile::pinnedUnit,
          [] { return pinnedFile(); },
          [] (ZMoxRackProcessor& rack, const juce::File&) { return rack.getControl().pinCurrentUnit(); } },
    };
}

using UnitFileAndPatchCardSaves = CleanUserFolders;

TEST_F (UnitFileAndPatchCardSaves, AreReportedWithTheirReasonAndLeaveTheDestinationAsItWas)
{
    for (const auto& save : saves)
    {
        for (const auto& obstacle : obstacles)
        {
            SCOPED_TRACE (juce::String (save.name) + " against " + obstacle.name);
            // The fixture is set up once for all twelve combinations of save and obstacle, so each
            // round resets the folders itself. Otherwise the previous obstacle would still be
            // standing.
            clean();
            scratch();

            const auto destination = save.destination();
            obstacle.arrange (destination);

            // A new rack per round starts a new event log, which is what lets the checks below
            // expect exactly one failure.
            ZMoxRackProcessor rack;
            auto result = juce::Result::ok();
            {
                // The optional lets the limit exist for one obstacle only and still end with this
                // block, before any expectation can print.
                std::optional<FileSizeLimit> limit;
                if (obstacle.fullDisk)
                    limit.emplace (8);   // a few bytes get through, so the writer sees a short write first

                result = save.save (rack, destination);
            }

            EXPECT_TRUE (result.failed());
            EXPECT_TRUE (eventsWithCode (rack.getControl().getEventLog(), EventCode::patchSaved).empty());
            obstacle.expectUntouched (destination);

            const auto failures = eventsWithCode (rack.getControl().getEventLog(), EventCode::saveFailed);
            EXPECT_EQ (failures.size(), 1u);
            // Looping instead of indexing keeps a round with no logged failure from reading past
            // the end, and lets the remaining combinations run.
            for (const auto& failure : failures)
            {
                EXPECT_EQ (failure.a, (int) save.what);
                EXPECT_EQ (obstacle.errors.count (failure.b), 1u) << "errno " << failure.b;
                // The caller's message must carry the system's text for the same errno the log
                // holds, so both report one cause.
                EXPECT_TRUE (result.getErrorMessage().contains (std::strerror (failure.b))) << result.getErrorMessage();
            }
        }
    }
}

TEST_F (UnitFileAndPatchCardSaves, StoppingTheAutoAdoptionThatCannotBeWrittenKeepsThePinnedFile)
{
    ZMoxRackProcessor rack;
    // The pin has to succeed without the limit first, as it provides the file whose bytes are
    // compared later.
    ASSERT_TRUE (rack.getControl().pinCurrentUnit().wasOk());
    const auto pinned = fileBytes (pinnedFile());

    auto result = juce::Result::ok();
    {
        // A named object, so that the limit lasts to the end of the block and covers the call
        // below.
        FileSizeLimit limit (8);
        result = rack.getControl().stopAutoAdopt();
    }

    EXPECT_TRUE (result.failed());
    EXPECT_EQ (fileBytes (pinnedFile()), pinned);
    // The flag in memory must follow the file: as the write failed, the setting stays on.
    EXPECT_TRUE (rack.getControl().isAutoAdoptOn()) << "new instances still adopt the pinned unit, as the file says";

    const auto failures = eventsWithCode (rack.getControl().getEventLog(), EventCode::saveFailed);
    // Stops the test here if the count is wrong, because the next lines index the first entry.
    ASSERT_EQ (failures.size(), 1u);
    EXPECT_EQ (failures[0].a, (int) units::SavedFile::pinnedUnit);
    EXPECT_EQ (failures[0].b, EFBIG);
}
