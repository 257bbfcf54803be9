/* The library's own texts: the display names and descriptions of the two flavors, by string id.
 * Only #define lines, so that both the resource compiler (lowvox.rc, Windows) and the compiled-in
 * string table (platform/posix) read the same texts. Language modules replace them by id. */
#ifndef LOWVOX_LIBRARY_TEXTS_H
#define LOWVOX_LIBRARY_TEXTS_H

#define LOWVOX_TEXT_1301 "6.5 Kbps voice"
#define LOWVOX_TEXT_1302 "8.5 Kbps voice"
#define LOWVOX_TEXT_1321 "Use this audio option for speech or for video-based content with speech and background music over 28.8 Kbps modems.\r\nFrequency Response : 4 kHz."
#define LOWVOX_TEXT_1322 "Use this audio option for speech or for video-based content with speech and background music over 56.6 Kbps modems or ISDN connections.\r\nFrequency Response : 4 kHz."
#define LOWVOX_TEXT_1341 "6.5 Kbps voice"
#define LOWVOX_TEXT_1342 "8.5 Kbps voice"

#endif
