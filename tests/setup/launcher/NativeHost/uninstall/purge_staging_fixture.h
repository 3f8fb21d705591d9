// A fresh machine with a private uninstall staging folder, as the controller keeps it: the
// test runs as LocalSystem (as the purge worker does) and reaches the folder both through the
// stand-in and, for changes no Windows caller could make unnoticed, through the host.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/secured_objects.h"

namespace quenfold::testing {

class PurgeStagingTest : public MachineTest {
 public:
  static constexpr const wchar_t* kStaging = L"C:\\ProgramData\\QuenfoldPurgeStaging";

  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system");
    ASSERT_TRUE(createSecured(kStaging, L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true).valid());
  }
  std::filesystem::path host(const std::string& name = {}) const {
    const auto folder = machine() / "c" / "ProgramData" / "QuenfoldPurgeStaging";
    return name.empty() ? folder : folder / name;
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(host())) found.insert(entry.path().filename().string());
    return found;
  }
  std::string fileBytes(const std::string& name) const {
    std::ifstream in(host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Rewrites a file's content in place, keeping its descriptor.
  void rewrite(const std::string& name, const std::string& bytes) const {
    std::ofstream out(host(name), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  void flipByte(const std::string& name, std::uintmax_t at) const {
    std::fstream file(host(name), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(at));
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(static_cast<std::streamoff>(at));
    file.put(byte);
  }
};

}  // namespace quenfold::testing
