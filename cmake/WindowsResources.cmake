# orvane_windows_resources(TARGET DESCRIPTION [ICON]): the program's version resource and application manifest
# (Windows 10 and 11, per-monitor DPI awareness, UTF-8 as the active code page), and with ICON the project's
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
    set(ORVANE_RC_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
    set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.manifest.in ${manifest} @ONLY)
    set(ORVANE_RC_MANIFEST "1 24 \"${manifest}\"")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${manifest})
endfunction()
