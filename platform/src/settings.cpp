#include "internal/settings.h"

#include <fstream>
#include <sstream>

#include "internal/machine.h"

namespace standin {
std::optional<std::string> machineSetting(const std::string& name) {
  std::ifstream in(machineRoot() / "machine" / "settings" / name);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}
}  // namespace standin
