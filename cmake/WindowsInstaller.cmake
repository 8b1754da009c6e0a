# What the Windows installer holds and how CPack's NSIS generator makes it (scripts/windows runs cpack -G NSIS):
# orvane-progtool-<version>-win64-setup.exe installs the two programs into "C:\Program Files\ORVANE ProgTool\bin",
# the README and the licence as text files beside them, a start-menu entry for the desktop program and an uninstaller.
# The programs are statically linked: nothing else needs to be installed.
install(TARGETS orvane-progtool orvane-cli RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION . RENAME LICENSE.txt)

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
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/packaging/copyright)
# Start menu: "ORVANE ProgTool" starts the desktop program; the folder also holds the uninstaller.
set(CPACK_PACKAGE_EXECUTABLES "orvane-progtool;ORVANE ProgTool")
set(CPACK_NSIS_PACKAGE_NAME "ORVANE ProgTool")
set(CPACK_NSIS_DISPLAY_NAME "ORVANE ProgTool")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_MUI_ICON "${orvane_icon}")
set(CPACK_NSIS_MUI_UNIICON "${orvane_icon}")
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\orvane-progtool.exe")
set(CPACK_NSIS_MENU_LINKS "README.txt" "README")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# A 64-bit installer for 64-bit programs: it needs no 32-bit Windows subsystem (Wine without wine32 runs it too).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
include(CPack)
