// What the player saw and answered: the machine's transcript and its queue of answers.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace standin {
// Appends one JSON line to M/machine/transcript.jsonl.
void appendTranscript(const nlohmann::json& entry);
// Takes the first queued answer of a kind ("messagebox", "consent") from M/machine/answers/<kind>.
std::optional<std::string> takeAnswer(const std::string& kind);
}  // namespace standin
