// zmox-scan: describes one plug-in file for the rack's scanner and exits.
//
//   zmox-scan <format name> <file or identifier> <result file>
//
// The rack starts one per file and reads the answer from the result file (see
// hosting/ScanHelper.h); it kills a run that takes too long.

#include "hosting/ScanHelper.h"

#include <csignal>
#include <cstdio>

#include <sys/prctl.h>
#include <sys/resource.h>

int main (int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf (stderr, "usage: %s <format name> <file or identifier> <result file>\n", argv[0]);
        return 2;
    }

    // A plug-in crashing in here is an outcome the rack expects, not one to keep a core file of.
    const rlimit noCore { 0, 0 };
    setrlimit (RLIMIT_CORE, &noCore);

    // A plug-in that hangs must not outlive the host that would have killed it.
    prctl (PR_SET_PDEATHSIG, SIGKILL);

    const auto text = [] (const char* argument) { return juce::String::fromUTF8 (argument); };
    return zmox::ScanHelperProcess::serveRequest (text (argv[1]), text (argv[2]),
                                                  juce::File::getCurrentWorkingDirectory().getChildFile (text (argv[3])));
}
