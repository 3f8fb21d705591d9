// The Setup host's failure report: what the player (or, for silent roads, the event log) is told.
#pragma once

#include <exception>
#include <string>

// The player text of a failure at a stage; at most 511 characters.
std::wstring failureText(const wchar_t* stage, const std::exception& failure);
// Never throws and never changes the caller's exit path.
void reportFailure(const wchar_t* stage, bool silent, const std::exception& failure) noexcept;
