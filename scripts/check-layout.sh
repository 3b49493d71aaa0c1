#!/usr/bin/env bash
# Keeps the source tree's dependencies one way (editor -> core -> engine -> hosting -> units,
# dsp, diagnostics), the editor's way into the rack through its control, and each class's member
# functions in its own folder, so that a reader finds a class's code where its header is.
set -uo pipefail
cd "$(dirname "$0")/../source"

status=0

# Folders and the folders they must not include from.
declare -A forbidden=(
    [dsp]="core engine hosting units diagnostics editor"
    [diagnostics]="core engine hosting units dsp editor"
    [units]="core engine hosting editor"
    [hosting]="core engine editor"
    [engine]="core editor"
    [core]="editor"
)

# JUCE asks the processor to create its editor: that one include runs against the grain.
allowed='^core/ZMoxRackProcessor.cpp:[0-9]*:#include "editor/ZMoxRackEditor.h"$'

for folder in "${!forbidden[@]}"; do
    for other in ${forbidden[$folder]}; do
        if hits=$(grep -n "#include \"$other/" "$folder"/*.h "$folder"/*.cpp 2>/dev/null | grep -v "$allowed"); then
            echo "$folder/ must not include $other/:"
            echo "$hits"
            status=1
        fi
    done
done

# The editor asks the rack through its control: of core/ it includes the control and the
# parameter layout, and the processor only in the top editor, which JUCE's editor base and the
# parameter attachments need. Neither header it may include brings the processor in.
editorMayInclude='#include "core/(RackControl|RackParameters)\.h"'
topEditor='^editor/ZMoxRackEditor.cpp:[0-9]*:#include "core/ZMoxRackProcessor.h"$'
if hits=$(grep -n '#include "core/' editor/*.h editor/*.cpp | grep -vE "$editorMayInclude" | grep -v "$topEditor"); then
    echo "editor/ asks the rack through core/RackControl.h; of core/ it includes only that and core/RackParameters.h, and the processor only in editor/ZMoxRackEditor.cpp:"
    echo "$hits"
    status=1
fi
if hits=$(grep -n '#include "core/ZMoxRackProcessor.h"' core/RackControl.h core/RackParameters.h); then
    echo "the headers the editor includes must not include the processor:"
    echo "$hits"
    status=1
fi

# A member defined at the start of a line ("Type Class::member (" or "Class::Class (").
for cpp in */*.cpp; do
    folder=$(dirname "$cpp")
    classes=$(grep -oE '^[A-Za-z_][A-Za-z0-9_:<>*&, ]*[ *&]([A-Z][A-Za-z0-9_]*)::~?[A-Za-z_][A-Za-z0-9_]* \(|^([A-Z][A-Za-z0-9_]*)::~?[A-Za-z_][A-Za-z0-9_]* \(' "$cpp" \
              | sed -E 's/.*[ *&]([A-Z][A-Za-z0-9_]*)::.*/\1/; s/^([A-Z][A-Za-z0-9_]*)::.*/\1/' | sort -u)

    for class in $classes; do
        if ! grep -qE "^\s*(class|struct|namespace) $class\b" "$folder"/*.h 2>/dev/null; then
            echo "$cpp defines members of $class, which is not declared in $folder/"
            status=1
        fi
    done
done

if [ $status -eq 0 ]; then
    echo "layout: dependencies one way, the editor through the rack's control, every member in its class's folder"
fi
exit $status
