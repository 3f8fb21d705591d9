// A maintenance journal that passes decoding: an install (mode 1) of a small product with one
// reservation generation, its replacement staged with the same reservation bytes, for the
// tests of the journal, its store and what builds on them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "launcher/NativeHost/setupmaintenancejournal.h"

namespace quenfold::testing {

inline QuenfoldSetupMaintenance::Object journalObject(const std::string& name, bool directory, std::uint32_t low,
                                                      std::uint64_t size = 0, char digit = 'a') {
  QuenfoldSetupMaintenance::Object object;
  object.name = name;
  object.directory = directory;
  object.size = directory ? 0 : size;
  object.digest = directory ? std::string() : std::string(64, digit);
  object.identity = {0x1234abcd, 7, low};
  return object;
}

inline void addJournalObject(QuenfoldSetupMaintenance::ObjectMap& map, const QuenfoldSetupMaintenance::Object& object) {
  std::string key = object.name;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  map.emplace(key, object);
}

// Every object of `actual` equals the one of `expected` under the same key, every member.
inline void expectSameObjects(const QuenfoldSetupMaintenance::ObjectMap& actual,
                              const QuenfoldSetupMaintenance::ObjectMap& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  auto found = actual.begin();
  for (const auto& [key, object] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(found->first, key);
    EXPECT_EQ(found->second.name, object.name);
    EXPECT_EQ(found->second.directory, object.directory);
    EXPECT_EQ(found->second.size, object.size);
    EXPECT_EQ(found->second.digest, object.digest);
    EXPECT_EQ(found->second.identity, object.identity);
    EXPECT_EQ(found->second.hashed, object.hashed);
    ++found;
  }
}

inline QuenfoldSetupMaintenance::Journal validJournal() {
  QuenfoldSetupMaintenance::Journal journal;
  journal.mode = QuenfoldSetupMaintenance::Mode::Install;
  journal.id = L"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}";
  journal.package = std::string(63, '0') + "f";
  journal.service = true;
  for (auto* map : {&journal.old, &journal.replacement}) {
    const std::uint32_t base = map == &journal.old ? 100 : 200;
    addJournalObject(*map, journalObject("", true, base));
    addJournalObject(*map, journalObject("bootstrap", true, base + 1));
    addJournalObject(*map, journalObject("bootstrap/launcher", true, base + 2));
    addJournalObject(*map, journalObject("bootstrap/launcher/payload", true, base + 3));
    addJournalObject(*map, journalObject("broker", true, base + 4));
    addJournalObject(*map, journalObject("broker/QuenfoldBroker.exe", false, base + 5, 4096, map == &journal.old ? '1' : '2'));
    addJournalObject(*map, journalObject("broker/identity-provision-v1", true, base + 6));
    addJournalObject(*map, journalObject("broker/identity-provision-v1/attempt.txt", false, base + 7, 3, 'c'));
  }
  return journal;
}

}  // namespace quenfold::testing
