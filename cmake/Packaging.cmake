# Install rules for the three programs and what belongs with them, and the Debian package made of them by CPack.
# scripts/package configures with ORVANE_PACKAGE=ON, which also builds the man pages and the Debian changelog.
include(GNUInstallDirs)

option(ORVANE_PACKAGE "Build the man pages (help2man) and the Debian changelog that the package holds" OFF)
set(ORVANE_PACKAGE_MAINTAINER "ORVANE ProgTool maintainers <progtool@orvane.example>"
    CACHE STRING "Maintainer of the Debian package (name <address>)")
set(ORVANE_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package")

# Installed folders are 0755 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(ORVANE_PROGRAMS orvane-progtool orvane-cli orvane-beacon-sim)
set(orvane_packaging_dir ${CMAKE_SOURCE_DIR}/packaging)
set(orvane_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/orvane-progtool)

install(TARGETS ${ORVANE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${orvane_packaging_dir}/orvane-progtool.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${orvane_packaging_dir}/orvane-progtool.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${orvane_packaging_dir}/copyright DESTINATION ${orvane_doc_dir})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${orvane_packaging_dir}/README.Debian DESTINATION ${orvane_doc_dir})
install(FILES ${orvane_packaging_dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME orvane-progtool)

if(ORVANE_PACKAGE)
    find_program(ORVANE_HELP2MAN help2man REQUIRED)
    find_program(ORVANE_GZIP gzip REQUIRED)
    set(orvane_out ${CMAKE_BINARY_DIR}/packaging)

    set(orvane_summary_orvane-progtool "service tool for the ORVANE rescue beacon (desktop program)")
    set(orvane_summary_orvane-beacon-sim "virtual ORVANE rescue beacon on a pseudo-terminal")
    set(orvane_pages)
    # orvane-cli's pages and completions come from its option definitions: one page per command.
    set(orvane_cli_docs ${orvane_out}/cli)
    string(TIMESTAMP orvane_docs_date "%Y-%m-%d" UTC)
    execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory ${orvane_cli_docs})
    set(orvane_cli_pages orvane-cli)
    foreach(command ports load save update dk-update read-config write-config batch log set-service-password help)
        list(APPEND orvane_cli_pages orvane-cli-${command})
    endforeach()
    set(orvane_cli_outputs ${orvane_cli_docs}/orvane-cli.bash ${orvane_cli_docs}/_orvane-cli
        ${orvane_cli_docs}/orvane-cli.fish)
    set(orvane_cli_gzip)
    foreach(page IN LISTS orvane_cli_pages)
        list(APPEND orvane_cli_outputs ${orvane_cli_docs}/${page}.1)
        list(APPEND orvane_cli_gzip COMMAND ${ORVANE_GZIP} -9 -n -f -k ${orvane_cli_docs}/${page}.1)
        list(APPEND orvane_pages ${orvane_cli_docs}/${page}.1.gz)
    endforeach()
    add_custom_command(
        OUTPUT ${orvane_cli_outputs} ${orvane_pages}
        COMMAND orvane-cli-docs ${orvane_cli_docs} ${PROJECT_VERSION} ${orvane_docs_date}
        ${orvane_cli_gzip}
        DEPENDS orvane-cli-docs
        COMMENT "Man pages and completions of orvane-cli from its option definitions"
        VERBATIM)
    install(FILES ${orvane_cli_docs}/orvane-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME orvane-cli)
    install(FILES ${orvane_cli_docs}/_orvane-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
    install(FILES ${orvane_cli_docs}/orvane-cli.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

    foreach(program orvane-progtool orvane-beacon-sim)
        set(page ${orvane_out}/${program}.1.gz)
        set(include ${orvane_packaging_dir}/man/${program}.h2m)
        add_custom_command(
            OUTPUT ${page}
            COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ORVANE_HELP2MAN} -DGZIP=${ORVANE_GZIP}
                    -DPROGRAM=$<TARGET_FILE:${program}> "-DSUMMARY=${orvane_summary_${program}}"
                    -DVERSION=${PROJECT_VERSION} -DINCLUDE=${include} -DOUTPUT=${page}
                    -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
            DEPENDS ${program} ${include} ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
            COMMENT "Man page of ${program} from its --help"
            VERBATIM)
        list(APPEND orvane_pages ${page})
    endforeach()

    # The changelog's date is the build's, or SOURCE_DATE_EPOCH's when set (scripts/package takes the last commit's).
    set(ORVANE_DEB_VERSION ${PROJECT_VERSION}-${ORVANE_PACKAGE_RELEASE})
    string(TIMESTAMP ORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    configure_file(${orvane_packaging_dir}/changelog.Debian.in ${orvane_out}/source/changelog.Debian @ONLY)
    add_custom_command(
        OUTPUT ${orvane_out}/changelog.Debian.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${orvane_out}/source/changelog.Debian ${orvane_out}/changelog.Debian
        COMMAND ${ORVANE_GZIP} -9 -n -f ${orvane_out}/changelog.Debian
        DEPENDS ${orvane_out}/source/changelog.Debian
        VERBATIM)

    # As Debian's own packages: the compilers' version strings in .comment are of no use in an installed program.
    foreach(program IN LISTS ORVANE_PROGRAMS)
        install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                          COMMAND_ERROR_IS_FATAL ANY)")
    endforeach()

    add_custom_target(orvane-package-docs ALL DEPENDS ${orvane_pages} ${orvane_out}/changelog.Debian.gz)
    install(FILES ${orvane_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${orvane_out}/changelog.Debian.gz DESTINATION ${orvane_doc_dir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-progtool)
set(CPACK_PACKAGE_VENDOR ORVANE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for the ORVANE rescue beacon")
# Lines of at most 80 characters, as Debian's tools want them.
set(CPACK_PACKAGE_DESCRIPTION
    "Loads and saves the nine identities of an ORVANE rescue beacon (an AIS
man-overboard device) over a serial line with read-back verification, updates
the beacon's firmware through its bootloader and, in password-protected service
mode, reads the device information and writes the production record.
.
The package holds the desktop program orvane-progtool, the command-line tool
orvane-cli for scripts and production lines, and the virtual beacon
orvane-beacon-sim for trying the tool without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORVANE_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so not found among the linked libraries: the window system's platform plugins, and the SQLite
# driver that the production log opens through Qt SQL (PostgreSQL for a shared log is optional).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libqt6sql6-psql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
