// The stored JSON form of a purge journal: one flat object of exactly 13 members (the scope's
// fields are members of the journal object itself), written by `encode` and read back by the
// strict `decode`. The callers serialise and parse; nothing here touches a file.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>

#include "launcher/NativeHost/uninstall/purge_model.h"

namespace QuenfoldFullPurge {

// Never fails except for lack of memory.
nlohmann::json encode(const Journal& journal);

// The journal, or Failure naming the broken rule, or the JSON library's own out-of-range or
// type error for a missing member or one of the wrong JSON type. Nothing partial escapes.
Journal decode(const nlohmann::json& value);

}  // namespace QuenfoldFullPurge

namespace QuenfoldFullPurgeNative {

// A JSON array of the values, in order (an empty one for no values).
nlohmann::json array(std::initializer_list<nlohmann::json> values);

}  // namespace QuenfoldFullPurgeNative
