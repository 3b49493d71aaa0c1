#!/usr/bin/env bash
# Keeps the source tree's dependencies one way, lowest first (dsp, diagnostics, units, hosting,
# engine, core, editor), both in what each folder includes and in what each library links, the
# editor's way into the rack through its control, and each class's member functions in its own
# folder, so that a reader finds a class's code where its header is.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0

# Folders and the folders they must not include from, as the includes name them (from source/).
declare -A forbidden=(
    [source/dsp]="core engine hosting units diagnostics editor"
    [source/diagnostics]="core engine hosting units dsp editor"
    [source/units]="core engine hosting editor"
    [source/hosting]="core engine editor"
    [source/engine]="core editor"
    [source/core]="editor"
    [source/scanhelper]="core engine editor"
    [source/lv2marks]="core editor"
    [tools/common]="core engine editor .."
)

# JUCE asks the processor to create its editor: that one include runs against the grain.
allowed='^source/core/ZMoxRackProcessor.cpp:[0-9]*:#include "editor/ZMoxRackEditor.h"$'

for folder in $(printf '%s\n' "${!forbidden[@]}" | sort); do
    for other in ${forbidden[$folder]}; do
        hits=$(grep -rnF --include='*.h' --include='*.cpp' "#include \"$other/" "$folder" 2>/dev/null | grep -vE "$allowed")
        if [ -n "$hits" ]; then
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
topEditor='^source/editor/ZMoxRackEditor.cpp:[0-9]*:#include "core/ZMoxRackProcessor.h"$'
if hits=$(grep -n '#include "core/' source/editor/*.h source/editor/*.cpp | grep -vE "$editorMayInclude" | grep -v "$topEditor"); then
    echo "editor/ asks the rack through core/RackControl.h; of core/ it includes only that and core/RackParameters.h, and the processor only in editor/ZMoxRackEditor.cpp:"
    echo "$hits"
    status=1
fi
if hits=$(grep -n '#include "core/ZMoxRackProcessor.h"' source/core/RackControl.h source/core/RackParameters.h); then
    echo "the headers the editor includes must not include the processor:"
    echo "$hits"
    status=1
fi

# A member defined at the start of a line ("Type Class::member (" or "Class::Class (").
for cpp in source/*/*.cpp; do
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

# The links, read from a configure of its own (a second or two), whichever folder the developer
# builds in: what every target names in its links as written (a deferred call at the end of the
# configure writes them down, generator expressions unread, so that a link a loop would hide in
# CMake's resolved graph still shows), and every program's link line as CMake resolves it (its
# file API).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat > "$scratch/link-names.cmake" <<'CMAKE'
function(zmox_write_link_names)
    set(text "")
    set(folders "${CMAKE_SOURCE_DIR}")
    while(folders)
        list(POP_FRONT folders folder)
        get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${subfolders})
        get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_property(links TARGET ${target} PROPERTY LINK_LIBRARIES)
            get_property(interface TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES)
            # A link made from another folder is marked with that folder's id (::@(id)).
            string(REGEX REPLACE "::@(\\([^)]*\\))?" " " words "${links} ${interface}")
            string(REGEX REPLACE "[][$<>,:; ]+" " " words "${words}")
            string(APPEND text "${target}\t${words}\n")
        endforeach()
    endwhile()
    file(WRITE "${ZMOX_LINK_NAMES}" "${text}")
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL zmox_write_link_names)
CMAKE
mkdir -p "$scratch/.cmake/api/v1/query"
touch "$scratch/.cmake/api/v1/query/codemodel-v2"
if ! "${ZMOX_CMAKE:-cmake}" -S . -B "$scratch" -G Ninja -DCMAKE_PROJECT_INCLUDE="$scratch/link-names.cmake" \
           -DZMOX_LINK_NAMES="$scratch/link-names.txt" >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    echo "layout: the project does not configure, so its links cannot be read"
    exit 1
fi

declare -A names
while IFS=$'\t' read -r target words; do
    names[$target]=$words
done < "$scratch/link-names.txt"

# Every target reached through the names a target's links hold, each with the way there.
declare -A way
reach() {
    local todo=("$1") target name
    way=()
    while [ ${#todo[@]} -gt 0 ]; do
        target=${todo[0]}
        todo=("${todo[@]:1}")
        for name in ${names[$target]:-}; do
            if [[ "$name" =~ ^[A-Za-z0-9_.+-]+$ && -v names[$name] && ! -v way[$name] ]]; then
                way[$name]="${way[$target]:-$1} -> $name"
                todo+=("$name")
            fi
        done
    done
}

# Every program's link line, with the project's archives named by their targets.
reply="$scratch/.cmake/api/v1/reply"
codemodel="$reply/$(jq -r '.reply["codemodel-v2"].jsonFile' "$reply"/index-*.json)"
declare -A link_line
while IFS=$'\t' read -r target line; do
    link_line[$target]=$line
done < <(cd "$reply" && jq -s -r '
    (map(select(.type == "STATIC_LIBRARY") | { key: .artifacts[0].path, value: .name }) | from_entries) as $archives
    | .[] | select(.link) | [ .name,
        ([.link.commandFragments[] | select(.role == "libraries") | .fragment | ltrimstr("\"") | rtrimstr("\"")
          | $archives[.] // empty] | join(" ")) ] | join("\t")' $(jq -r '.configurations[0].targets[].jsonFile' "$codemodel"))

# Libraries, lowest first, and the targets each must not link: none above it, and not JUCE's
# modules' code, which the program chooses (zmox_link_juce_code). The plug-in's shared code
# (core and editor) compiles JUCE's modules itself; the scan helper and the LV2 description's
# mender link no part of the plug-in.
declare -A unlinkable=(
    [zmox_dsp]="zmox_diagnostics zmox_units zmox_hosting zmox_engine ZMoxDeza zmox_tools_common zmox_juce_modules"
    [zmox_diagnostics]="zmox_dsp zmox_units zmox_hosting zmox_engine ZMoxDeza zmox_tools_common zmox_juce_modules"
    [zmox_units]="zmox_hosting zmox_engine ZMoxDeza zmox_tools_common zmox_juce_modules"
    [zmox_hosting]="zmox_engine ZMoxDeza zmox_tools_common zmox_juce_modules"
    [zmox_engine]="ZMoxDeza zmox_tools_common zmox_juce_modules"
    [ZMoxDeza]="zmox_tools_common zmox_juce_modules"
    [zmox_tools_common]="zmox_engine ZMoxDeza zmox_juce_modules"
    [zmox_juce_modules]="zmox_dsp zmox_diagnostics zmox_units zmox_hosting zmox_engine ZMoxDeza zmox_tools_common"
    [zmox-scan]="zmox_engine ZMoxDeza zmox_tools_common"
    [zmox-lv2-marks]="ZMoxDeza zmox_tools_common"
)

for target in $(printf '%s\n' "${!unlinkable[@]}" | sort); do
    [[ -v names[$target] ]] || continue
    reach "$target"
    for other in ${unlinkable[$target]}; do
        if [[ -v way[$other] ]]; then
            echo "$target must not link $other: ${way[$other]}"
            status=1
        elif [[ " ${link_line[$target]:-} " == *" $other "* ]]; then
            echo "$target must not link $other: it is on its link line"
            status=1
        fi
    done
done

# A static library's member is taken only for what is missing when the linker reaches it: JUCE's
# code must come after every library that calls into it, and from one place only.
juce_users=" zmox_diagnostics zmox_units zmox_hosting zmox_engine zmox_tools_common "
juce_code=" ZMoxDeza zmox_juce_modules "

for target in $(printf '%s\n' "${!link_line[@]}" | sort); do
    read -ra items <<< "${link_line[$target]}"
    codes=" " last_code=-1
    for i in "${!items[@]}"; do
        if [[ "$juce_code" == *" ${items[$i]} "* ]]; then
            [[ "$codes" == *" ${items[$i]} "* ]] || codes+="${items[$i]} "
            last_code=$i
        fi
    done
    if [ "$(wc -w <<< "$codes")" -gt 1 ]; then
        echo "$target links JUCE's code twice:$codes"
        status=1
    fi
    # A loop through the plug-in's shared code is linked twice over, so only a library's first
    # place on the line counts.
    seen=" "
    for i in "${!items[@]}"; do
        [[ "$juce_users" == *" ${items[$i]} "* && "$seen" != *" ${items[$i]} "* ]] || continue
        seen+="${items[$i]} "
        if [ "$i" -gt "$last_code" ]; then
            echo "$target links ${items[$i]} with no JUCE code after it (zmox_link_juce_code)"
            status=1
        fi
    done
done

if [ $status -eq 0 ]; then
    echo "layout: includes and links one way, JUCE's code after the libraries, the editor through the rack's control, every member in its class's folder"
fi
exit $status
