/* Symbol visibility and calling convention of lowvox's public functions.
 *
 * The library is compiled with hidden visibility; only what these macros mark is exported.
 *   LOWVOX_EXPORT       the lowvox_* functions of liblowvox (<lowvox/lowvox.h>, <lowvox/stream.h>)
 *   LOWVOX_HOST_EXPORT  the ten host entry points of <lowvox/codec.h>, exported by the host
 *                       module alone (liblowvox-host.so); liblowvox never exports them
 *   LOWVOX_CALL         the entry points' calling convention: __stdcall on Windows
 * On Windows nothing is marked dllexport: the host DLL's export table is its .def file, which
 * names the entry points without their __stdcall decoration.
 */
#ifndef LOWVOX_EXPORT_H
#define LOWVOX_EXPORT_H

#if defined(_WIN32)
#define LOWVOX_CALL __stdcall
#define LOWVOX_EXPORT
#define LOWVOX_HOST_EXPORT
#else
#define LOWVOX_CALL
#define LOWVOX_EXPORT __attribute__((visibility("default")))
#if defined(LOWVOX_BUILDING_HOST_MODULE)
#define LOWVOX_HOST_EXPORT __attribute__((visibility("default")))
#else
#define LOWVOX_HOST_EXPORT
#endif
#endif

#endif /* LOWVOX_EXPORT_H */
