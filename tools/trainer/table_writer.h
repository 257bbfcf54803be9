// Writes trained tables as the C++ sources the library compiles.
#pragma once

#include <string>

#include "trainer/codec_tables.h"

namespace lowvox::trainer {

// Shortest text that reads back as exactly v, as a float literal ("9.6611f", "50.0f").
std::string FloatLiteral(float v);

// Source text of src/kernel/lsf_tables.cpp and src/kernel/gain_table.cpp. The first line names
// the tool and the command that produced the file.
std::string LsfTablesSource(const LsfTables& t, const std::string& command);
std::string GainTableSource(const GainTable& t, const std::string& command);

// Writes text to path (through a temporary file renamed into place); throws on failure.
void WriteTextFile(const std::string& path, const std::string& text);

}  // namespace lowvox::trainer
