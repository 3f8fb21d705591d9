// The machine's registry on disk: HKEY_LOCAL_MACHINE is the directory
// M/machine/registry/HKLM; every key is a directory holding "meta" (its incarnation id and
// its values in insertion order), "security" (its self-relative descriptor) and "keys" (its
// subkeys, one directory each under an encoded name). Files are replaced by writing a new
// file and renaming it over the old one; a key appears and disappears by one rename, so a
// process that dies half-way leaves every key whole. Every operation holds the registry
// lock (exclusive, across the machine's processes).
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace standin::registry {

inline constexpr GENERIC_MAPPING kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

// Creates the hive of a fresh machine (HKLM and the keys Windows always has) when absent.
void createHive();

struct Value {
  std::wstring name;
  DWORD type = REG_NONE;
  std::string data;  // as stored: text types in UTF-16LE
};

struct Listing {
  std::wstring path;       // "HKEY_LOCAL_MACHINE\..." with each name as stored
  std::string descriptor;  // self-relative bytes
  std::vector<Value> values;
};

// The key below HKLM named by `path` (empty: HKLM itself) and every key below it, parents
// before their subkeys; empty when the key does not exist.
std::vector<Listing> listTree(const std::wstring& path);

}  // namespace standin::registry
