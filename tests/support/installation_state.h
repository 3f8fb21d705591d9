// Protected installation state files from a few lines of test code, written into the machine
// by the state writer tool running as a chosen identity (LocalSystem, like the real writers,
// unless a test asks for another).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quenfold::testing {

// A version id: 32 lower-case hexadecimal digits made from `seed`.
std::string versionId(char seed);

// Runs the state writer for the Windows path `file` with the record and the writer's options
// (--root, --name, --damage, --wrap, --envelope-size, --no-header); fails the test when the
// tool does. Records longer than a command line are passed through a file.
void writeState(const std::filesystem::path& machine, const std::wstring& file, const std::string& record,
                const std::vector<std::string>& options = {}, const std::string& identity = "system");

}  // namespace quenfold::testing
