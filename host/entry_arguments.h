#pragma once

#include <string>
#include <vector>

// One command-line argument as UTF-8: a null or empty argument, and one that is not valid UTF-8, give "".
// At most 0x7FFF bytes are read.
std::string ArgumentToUtf8(const char *argument);
// The arguments after the program path, each through ArgumentToUtf8, in order.
std::vector<std::string> ReadEntryArguments(int argc, const char *const *argv);
