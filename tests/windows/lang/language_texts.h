// Texts of the language resource libraries built for the Windows host test. The resource scripts
// and the host both take them from here, so an expected text cannot drift from the one shipped.
// Each library lacks some of the ids on purpose: a lookup falls through to the next library in
// load order and finally to lowvox.dll's own string table.
#pragma once

// lang1031a.dll (loaded first for language 1031): descriptions only, no display names.
#define LANG_1031A_1321 "Sprachoption 1031a fuer 6,5 kbit/s."
// clang-format off
#define LANG_1031A_1322 "Sprachoption 1031a fuer 8,5 kbit/s, ein langer Text, der laenger ist als die 255 Zeichen, die eine Beschreibung haben darf: 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 Ende."
// clang-format on

// lang1031c.dll (loaded after it): display names, and a description that the first library
// already provides.
#define LANG_1031C_1301 "6,5 kbit/s Sprache"
#define LANG_1031C_1302 "8,5 kbit/s Sprache mit einem Namen, der laenger ist als 49 Zeichen"
#define LANG_1031C_1321 "Sprachoption 1031c, verdeckt von der ersten Bibliothek."

// lang1033.dll
#define LANG_1033_1301 "6.5 kbps speech (1033)"

// lang1024.dll: registered under the language id the library starts with.
#define LANG_1024_1301 "6.5 kbps speech (1024)"

// lang0.dll: registered under language id 0, what a value without digits reads as.
#define LANG_0_1301 "6.5 kbps speech (0)"
