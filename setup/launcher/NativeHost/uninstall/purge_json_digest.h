// The digest by which the purge binds measured state (inventories, service and registration
// records) into its scope: SHA-256 of the value's compact JSON text. Equal values always give
// equal text (objects list their members in name order), so a later measurement of unchanged
// state digests the same.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace QuenfoldFullPurgeNative {

// 64 lower-case hex characters. The text is streamed into the digest, never built whole, so a
// large inventory costs no memory of its size. A string that is not valid UTF-8 raises the JSON
// library's own error; every other failure is a PredicateFailure with code 13.
std::string jsonDigest(const nlohmann::json& value);

}  // namespace QuenfoldFullPurgeNative
