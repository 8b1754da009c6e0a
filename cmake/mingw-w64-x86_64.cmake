# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 compilers, the posix-threads flavour (std::thread,
# std::mutex and Qt need it). The libraries built for Windows (scripts/windows-toolchain) are found through
# CMAKE_PREFIX_PATH:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=$HOME/.cache/orvane/windows/prefix
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ORVANE_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVANE_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers, libraries and CMake packages only from the MinGW root and the prefixes given; programs from the build
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the prefixes' Windows libraries, never at the build machine's.
set(_orvane_pkg_config_dirs "")
foreach(_orvane_prefix IN LISTS CMAKE_PREFIX_PATH)
    list(APPEND _orvane_pkg_config_dirs "${_orvane_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _orvane_pkg_config_dirs "${_orvane_pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_orvane_pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# A cross-built Qt runs moc, rcc and uic of the build machine's Qt of the same version (Debian: qt6-base-dev).
set(QT_HOST_PATH /usr CACHE PATH "The build machine's Qt")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "The build machine's Qt CMake packages")

# Qt is built in DLLs (scripts/windows-toolchain) against MinGW's C++ runtime DLLs; the programs link the same DLLs,
# which the installer puts beside them.
