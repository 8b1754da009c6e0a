# orvane_windows_resources(TARGET DESCRIPTION [ICON]): the program's version resource, and with ICON the project's
# icon (packaging/windows/orvane-progtool.ico, made from packaging/orvane-progtool.svg with ImageMagick:
# convert -background none orvane-progtool.svg -define icon:auto-resize=256,64,48,32,16 orvane-progtool.ico).
function(orvane_windows_resources target description)
    set(ORVANE_RC_PROGRAM ${target})
    set(ORVANE_RC_DESCRIPTION "${description}")
    set(ORVANE_RC_ICON "")
    if(ARGN STREQUAL "ICON")
        file(TO_CMAKE_PATH "${CMAKE_SOURCE_DIR}/packaging/windows/orvane-progtool.ico" icon)
        set(ORVANE_RC_ICON "IDI_ICON1 ICON \"${icon}\"")
    endif()
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()
