# Cross-compiling for 64-bit Windows (10 1809 and later) with Debian's mingw-w64
# compilers. The posix thread model is needed for std::thread and std::mutex.
#
# AGENT_WINDOWS_PREFIX names the folder holding the cross-built libraries
# (scripts/build-windows.sh fills it); only it and the compiler's own sysroot
# are searched for libraries, headers and packages, never the Linux system.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")

# try_compile projects run this file again: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AGENT_WINDOWS_PREFIX)
if(NOT AGENT_WINDOWS_PREFIX AND DEFINED ENV{AGENT_WINDOWS_PREFIX})
  set(AGENT_WINDOWS_PREFIX $ENV{AGENT_WINDOWS_PREFIX})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(AGENT_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${AGENT_WINDOWS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} "${AGENT_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${_triple}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Everything is linked statically, so pkg-config must list private libraries too.
set(PKG_CONFIG_ARGN --static)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
