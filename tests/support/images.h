// Images for tests: giving an executable its resource block with the image tool, and the
// version options the build uses for Quenfold.Setup.exe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quenfold::testing {

// Path of a build tool (imagetool, payloadarchive, ...).
std::filesystem::path buildTool(const std::string& name);

// Runs a host program with these arguments (argv[0] its path); its exit code.
int runProgram(std::vector<std::string> argv);

// Runs `imagetool resources <image> args...`; the tool's exit code.
int stampImage(const std::filesystem::path& image, const std::vector<std::string>& args);

// Writes bytes to a file (creating its folders).
void writeBytes(const std::filesystem::path& file, const std::string& bytes);
std::string readBytes(const std::filesystem::path& file);

// The host path of a Windows path on drive C: of the machine, taken literally.
std::filesystem::path onDriveC(const std::filesystem::path& machine, const std::string& windowsPath);

}  // namespace quenfold::testing
