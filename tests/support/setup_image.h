// Quenfold.Setup.exe with another managed Setup: a copy of the built image whose payload
// carries the given plan as Quenfold.Setup.dll (everything else as built), stamped with the
// build's version options and signed by the pinned publisher again.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quenfold::testing {

// Writes the image into `folder` (created) and returns its path.
std::filesystem::path setupImageWithPlan(const std::filesystem::path& folder, const nlohmann::json& plan);

// The same, with `payload`'s bytes as the payload resource, or with no payload at all.
std::filesystem::path setupImageWithPayload(const std::filesystem::path& folder, const std::optional<std::string>& payload);

// The same, with `installation` (paths relative to the installation root → bytes) as the whole
// "installation/" part of the payload.
std::filesystem::path setupImageWithInstallation(const std::filesystem::path& folder,
                                                 const std::map<std::string, std::string>& installation);

// The built broker stamped anew and signed again in `folder`: the bytes of a broker image of
// another build.
std::string rebuiltBrokerImage(const std::filesystem::path& folder);

}  // namespace quenfold::testing
