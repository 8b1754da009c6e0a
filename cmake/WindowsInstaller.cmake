# What the Windows installer holds and how CPack's NSIS generator makes it (scripts/windows runs cpack -G NSIS):
# orvane-progtool-<version>-win64-setup.exe installs into "C:\Program Files\ORVANE ProgTool":
#   bin\       the two programs, Qt's DLLs and plugins, libpq, libcsv and MinGW's C++ runtime DLLs beside them
#   licenses\  the licence text of every part the programs carry (also on the installer's licence page)
#   README.txt a short guide for users, LICENSE.txt
# and start-menu entries for the desktop program, a command prompt in the program folder (orvane-cli is typed there),
# the README and the uninstaller. Qt and libcsv stay DLLs, so that whoever has the programs may put builds of their own
# in their place, as the LGPL lets them.
set(orvane_windows_prefix "")
foreach(candidate IN LISTS CMAKE_PREFIX_PATH)
    if(EXISTS "${candidate}/bin/Qt6Core.dll")
        set(orvane_windows_prefix "${candidate}")
    endif()
endforeach()
if(NOT orvane_windows_prefix)
    message(FATAL_ERROR "No Qt6Core.dll in CMAKE_PREFIX_PATH: build the toolchain with scripts/windows-toolchain")
endif()
set(ORVANE_WINDOWS_PREFIX "${orvane_windows_prefix}" CACHE INTERNAL "The Windows toolchain's prefix")

set(orvane_runtime_dlls "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll libssp-0.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "MinGW's ${dll} not found")
    endif()
    get_filename_component(path "${path}" REALPATH)
    list(APPEND orvane_runtime_dlls "${path}")
endforeach()
# The folders where the programs find these DLLs when run from the build (tests/windows puts them in WINEPATH).
set(ORVANE_WINDOWS_DLL_DIRS "${orvane_windows_prefix}/bin")
foreach(dll IN LISTS orvane_runtime_dlls)
    get_filename_component(dir "${dll}" DIRECTORY)
    list(APPEND ORVANE_WINDOWS_DLL_DIRS "${dir}")
endforeach()
list(REMOVE_DUPLICATES ORVANE_WINDOWS_DLL_DIRS)

install(TARGETS orvane-progtool orvane-cli RUNTIME DESTINATION bin)
install(FILES ${orvane_runtime_dlls}
              ${orvane_windows_prefix}/bin/Qt6Core.dll ${orvane_windows_prefix}/bin/Qt6Gui.dll
              ${orvane_windows_prefix}/bin/Qt6Widgets.dll ${orvane_windows_prefix}/bin/Qt6Sql.dll
              ${orvane_windows_prefix}/bin/Qt6SerialPort.dll ${orvane_windows_prefix}/bin/libpq.dll
              ${orvane_windows_prefix}/bin/libcsv.dll
        DESTINATION bin)
install(FILES ${orvane_windows_prefix}/plugins/platforms/qwindows.dll DESTINATION bin/platforms)
install(FILES ${orvane_windows_prefix}/plugins/styles/qwindowsvistastyle.dll DESTINATION bin/styles)
install(FILES ${orvane_windows_prefix}/plugins/imageformats/qico.dll DESTINATION bin/imageformats)
install(FILES ${orvane_windows_prefix}/plugins/sqldrivers/qsqlite.dll
              ${orvane_windows_prefix}/plugins/sqldrivers/qsqlpsql.dll
        DESTINATION bin/sqldrivers)
install(DIRECTORY ${orvane_windows_prefix}/licenses/ DESTINATION licenses)

# Text files as Windows' Notepad and console expect them: CR LF.
set(orvane_text ${CMAKE_BINARY_DIR}/windows-text)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/README.txt ${orvane_text}/README.txt @ONLY NEWLINE_STYLE CRLF)
# The licence page and LICENSE.txt: this program's licence, then every other part's text, each under its name.
file(READ ${CMAKE_SOURCE_DIR}/packaging/copyright orvane_licence)
string(APPEND orvane_licence "\n\nThe parts the programs carry, and their licences (also in the folder licenses):\n")
file(GLOB_RECURSE orvane_licence_files RELATIVE ${orvane_windows_prefix}/licenses ${orvane_windows_prefix}/licenses/*)
list(SORT orvane_licence_files)
foreach(file IN LISTS orvane_licence_files)
    file(READ ${orvane_windows_prefix}/licenses/${file} text)
    string(APPEND orvane_licence "\n\n==== ${file} ====\n\n${text}")
endforeach()
string(REPLACE "\r\n" "\n" orvane_licence "${orvane_licence}")
string(REPLACE "\n" "\r\n" orvane_licence "${orvane_licence}")
file(WRITE ${orvane_text}/LICENSE.txt "${orvane_licence}")
install(FILES ${orvane_text}/README.txt ${orvane_text}/LICENSE.txt DESTINATION .)

# makensis runs on the build machine: the icon by its path there.
set(orvane_icon "${CMAKE_SOURCE_DIR}/packaging/windows/orvane-progtool.ico")

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME orvane-progtool)
set(CPACK_PACKAGE_VENDOR ORVANE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for the ORVANE rescue beacon")
set(ORVANE_INSTALLER_NAME "orvane-progtool-${PROJECT_VERSION}-win64-setup")
set(CPACK_PACKAGE_FILE_NAME ${ORVANE_INSTALLER_NAME})
set(CPACK_PACKAGE_INSTALL_DIRECTORY "ORVANE ProgTool")
# The installer's own key (where it keeps the install folder); the programs' settings are under
# Software\ORVANE\ProgTool, which the uninstaller leaves alone.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "ProgTool Installation")
set(CPACK_RESOURCE_FILE_LICENSE ${orvane_text}/LICENSE.txt)
# Start menu: "ORVANE ProgTool" starts the desktop program; "ORVANE command prompt" opens a console in the program
# folder with it on PATH for that console (the installer leaves the system's PATH as it is); the folder also holds
# the README and the uninstaller.
set(CPACK_PACKAGE_EXECUTABLES "orvane-progtool;ORVANE ProgTool")
# The shortcut starts in the folder that SetOutPath names.
set(CPACK_NSIS_CREATE_ICONS_EXTRA "SetOutPath '$INSTDIR\\\\bin'
CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\ORVANE command prompt.lnk' '$SYSDIR\\\\cmd.exe' '/k set PATH=$INSTDIR\\\\bin;%PATH%'")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\\\$MUI_TEMP\\\\ORVANE command prompt.lnk'")
set(CPACK_NSIS_PACKAGE_NAME "ORVANE ProgTool")
set(CPACK_NSIS_DISPLAY_NAME "ORVANE ProgTool")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_MUI_ICON "${orvane_icon}")
set(CPACK_NSIS_MUI_UNIICON "${orvane_icon}")
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\orvane-progtool.exe")
set(CPACK_NSIS_MENU_LINKS "README.txt" "README")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# A 64-bit installer for 64-bit programs: it needs no 32-bit Windows subsystem (Wine without wine32 runs it too). The
# version information of setup.exe itself (Explorer's Details tab).
set(orvane_file_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(CPACK_NSIS_DEFINES "Target amd64-unicode
VIProductVersion ${orvane_file_version}
VIFileVersion ${orvane_file_version}
VIAddVersionKey /LANG=1033 ProductName \\\"ORVANE ProgTool\\\"
VIAddVersionKey /LANG=1033 CompanyName ORVANE
VIAddVersionKey /LANG=1033 FileDescription \\\"ORVANE ProgTool installer\\\"
VIAddVersionKey /LANG=1033 FileVersion ${PROJECT_VERSION}
VIAddVersionKey /LANG=1033 ProductVersion ${PROJECT_VERSION}
VIAddVersionKey /LANG=1033 LegalCopyright ORVANE")
include(CPack)
