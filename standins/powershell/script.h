// The part of Windows PowerShell the machine's programs use: a script is split into its
// statements, and each statement must be one this stand-in understands, carried out through
// the stand-in's Win32 calls. An unknown statement stops the run like an error does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace powershell {

// How a run ended: an `exit <n>`, the end of the script (0), or a stop (1) with its reason
// (the thrown text, or what failed).
struct Outcome {
  int exitCode = 0;
  std::string stopped;
};

// Runs a whole script text (header and body) as `-EncodedCommand` would.
Outcome run(const std::wstring& script);

}  // namespace powershell
