# Settings of the Windows build (mingw-w64 cross compile, see
# cmake/mingw-w64.cmake and scripts/build-windows.sh).

# Windows 10 1809 is the first with the pseudo console.
add_compile_definitions(_WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000006 WIN32_LEAN_AND_MEAN NOMINMAX)

# printf and friends follow C99 (%zu, %lld), not the old Microsoft runtime.
# GCC still checks format attributes against the Microsoft language on this
# target and would flag every %zu; the Linux build checks the formats.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
add_compile_options(-Wno-format)

# One file that runs with no DLL of ours beside it: the C++ runtime,
# winpthreads and every library are linked in, and libraries found by name
# (pkg-config's -l flags) resolve to static archives, never to import
# libraries of DLLs (zlib ships both).
add_link_options(-static)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# System libraries the static libraries need, last on every link line so that
# any archive can use them: Winsock (Asio, curl, GLib, libnice, usrsctp), the
# adapter list, and the certificate store and random source of OpenSSL.
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lws2_32 -lmswsock -liphlpapi -lcrypt32 -lbcrypt")
