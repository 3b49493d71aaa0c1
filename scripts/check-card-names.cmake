# Refuses factory card names that would not survive as program names. Each card in
# resources/cards is a program named after its file; JUCE's LV2 wrapper writes every program's
# name into the bundle's manifest as a Turtle string without escaping it, so a quote, a backslash
# or a control character would end the string early and leave hosts a manifest they cannot read.
# "Default" is the name of program 0, and a program needs a name (validators fail one without).
#
# Included by source/CMakeLists.txt, which calls zmox_check_card_names with the card files; run on
# its own it checks a folder:
#   cmake -DZMOX_CARD_FOLDER=<folder> -P scripts/check-card-names.cmake

function(zmox_check_card_names)
    string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127 controls)
    set(problems "")

    foreach(card IN LISTS ARGN)
        get_filename_component(file "${card}" NAME)
        string(REGEX REPLACE "\\.[jJ][sS][oO][nN]$" "" name "${file}")
        string(TOLOWER "${name}" lower)

        set(why "")
        if(name STREQUAL "")
            set(why "it has no name")
        elseif(name MATCHES "[\"\\\\${controls}]")
            set(why "a quote, a backslash or a control character would break the LV2 manifest's preset label")
        elseif(lower STREQUAL "default")
            set(why "program 0 is called Default")
        endif()

        if(why)
            string(APPEND problems "\n  ${card}: ${why}")
        endif()
    endforeach()

    if(problems)
        message(FATAL_ERROR "Factory card names that cannot be program names:${problems}")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ZMOX_CARD_FOLDER)
    file(GLOB cards "${ZMOX_CARD_FOLDER}/*.json")
    zmox_check_card_names(${cards})
endif()
