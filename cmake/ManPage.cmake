# Writes the gzipped man page of one program from the program's own --help and --version (help2man), so that the
# page says what the built program says. Run at build time as
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=/path/to/program -DSUMMARY="one line" -DVERSION=x.y.z
#         -DINCLUDE=extra.h2m -DOUTPUT=/path/to/program.1.gz -P ManPage.cmake
get_filename_component(directory "${PROGRAM}" DIRECTORY)
get_filename_component(name "${PROGRAM}" NAME)
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")

# Run by the name found on PATH, so that the usage lines show the program's name and not a build folder.
set(ENV{PATH} "${directory}:$ENV{PATH}")
set(arguments --no-info --section=1 "--name=${SUMMARY}" "--output=${page}")
if(INCLUDE)
    list(APPEND arguments "--include=${INCLUDE}")
endif()
execute_process(COMMAND "${name}" --version RESULT_VARIABLE result OUTPUT_VARIABLE version_text ERROR_QUIET)
if(NOT result EQUAL 0 OR version_text STREQUAL "")
    # A program without a --version of its own still gets a page, with the project's version.
    list(APPEND arguments "--version-string=${VERSION}")
endif()
execute_process(COMMAND "${HELP2MAN}" ${arguments} "${name}" RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "help2man ${name} failed: ${errors}")
endif()
execute_process(COMMAND "${GZIP}" -9 -n -f "${page}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed")
endif()
