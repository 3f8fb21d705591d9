// The protected installation state readers against files the state writer tool writes into a
// fresh machine through the stand-in's DPAPI, read back as LocalSystem like the maintenance
// worker reads them.
#include "launcher/MachineBroker/storage.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../../tools/state_writer.h"
#include "src/client/launcherrelease.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/installation_state.h"
#include "support/machine_fixture.h"
#include "support/release_sites.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::checkLine;
using quenfold::testing::releaseFailureSite;
using quenfold::testing::ReleaseSite;
using quenfold::testing::versionId;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kStorage = "setup/launcher/MachineBroker/storage.cpp";
const std::wstring kRoot = L"C:\\Program Files\\Quenfold\\launcher";

ReleaseSite site(const char* check) { return {"storage.cpp", checkLine(kStorage, check)}; }

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The system error a call raised: its code and message, or nothing when it returned.
struct SystemFailure {
  int code = 0;
  std::string message;
};
template <class F>
std::optional<SystemFailure> systemFailure(F&& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::system_category());
    const std::string what = e.what();
    return SystemFailure{e.code().value(), what.substr(0, what.find(':'))};
  }
  return std::nullopt;
}

class ProtectedState : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
    for (const wchar_t* folder : {L"C:\\Program Files\\Quenfold", kRoot.c_str()})
      ASSERT_TRUE(CreateDirectoryW(folder, nullptr)) << GetLastError();
  }

  // Writes <root>\<name> with the tool and answers the file's bytes. The entropy binds the file's
  // own name unless the options name another.
  Bytes written(const std::string& record, const std::vector<std::string>& options = {},
                const std::string& name = "current.json", const std::string& identity = "system") {
    const std::wstring file = kRoot + L"\\" + std::wstring(name.begin(), name.end());
    quenfold::testing::writeState(machine(), file, record, options, identity);
    const std::string text = quenfold::testing::readBytes(
        quenfold::testing::onDriveC(machine(), "C:\\Program Files\\Quenfold\\launcher\\" + name));
    return bytesOf(text);
  }

  std::string record_ = quenfold::statewriter::installStateRecord(versionId('a'), versionId('b'), versionId('c'));
};

TEST_F(ProtectedState, LocalSystemCurrentStateReadsThroughAnySpellingOfItsRoot) {
  const Bytes envelope = written(record_, {"--wrap", "64"});
  ASSERT_NE(std::string(envelope.begin(), envelope.end()).find("\\r\\n"), std::string::npos);
  for (const wchar_t* root : {L"c:/program files/quenfold/launcher/", L"C:\\PROGRAM FILES\\QUENFOLD\\LAUNCHER",
                              L"C:\\Program Files\\Quenfold\\launcher\\", L"C:/Program Files/Quenfold/launcher"}) {
    const auto state = QuenfoldBroker::decodeMachineInstallState(envelope, root);
    EXPECT_EQ(state.active, versionId('a'));
    EXPECT_EQ(state.highest, versionId('b'));
    EXPECT_EQ(state.previous, versionId('c'));
  }
}

TEST_F(ProtectedState, AnotherNameRootAccountOrByteFailsAuthentication) {
  const Bytes envelope = written(record_);
  struct Case {
    const char* what;
    Bytes envelope;
    std::wstring root;
    const char* name;
    int code;
  };
  const std::vector<Case> cases = {
      {"another name", envelope, kRoot, "initial-install.json", ERROR_INVALID_DATA},
      {"another root", envelope, L"C:\\Program Files\\Quenfold\\game", "current.json", ERROR_INVALID_DATA},
      {"bound to another root", written(record_, {"--root", "C:\\Program Files\\Quenfold\\game"}), kRoot,
       "current.json", ERROR_INVALID_DATA},
      {"bound to another name", written(record_, {"--name", "initial-install.json"}), kRoot, "current.json",
       ERROR_INVALID_DATA},
      {"damaged blob", written(record_, {"--damage", "40"}), kRoot, "current.json", ERROR_INVALID_DATA},
      {"another account", written(record_, {"--name", "current.json"}, "by-administrator.json", "elevated-player"),
       kRoot, "current.json", static_cast<int>(NTE_BAD_KEY_STATE)},
  };
  for (const auto& c : cases) {
    const auto failure = systemFailure([&] { QuenfoldBroker::decodeMachineProtectedState(c.envelope, c.root, c.name); });
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(failure->code, c.code) << c.what;
    EXPECT_EQ(failure->message, "Current-user installation state authentication") << c.what;
  }
  // The same file opens under its own name: the initial-installation record is a kind of its own.
  const Bytes initial = written(record_, {}, "initial-install.json");
  EXPECT_EQ(QuenfoldBroker::decodeMachineProtectedState(initial, kRoot, "initial-install.json"), bytesOf(record_));
}

TEST_F(ProtectedState, RootsThatAreNotDriveAbsoluteAreRefusedBeforeDpapi) {
  const Bytes envelope = written(record_);
  for (const wchar_t* root : {L"C:\\", L"C:/", L"C:", L"\\\\server\\share\\launcher", L"C:launcher\\x",
                              L"launcher", L"\\Program Files\\Quenfold", L""}) {
    EXPECT_EQ(releaseFailureSite([&] { QuenfoldBroker::decodeMachineInstallState(envelope, root); }),
              site("Drive-absolute installation root"))
        << std::wstring(root).size();
  }
  const std::wstring withNul(L"C:\\Program Files\\Quenfold\\launcher\0x", 36);
  EXPECT_EQ(releaseFailureSite([&] { QuenfoldBroker::decodeMachineInstallState(envelope, withNul); }),
            site("Drive-absolute installation root"));
  for (const char* name : {"Current.json", "current.json ", "staging-intent-1.json", "journal.json", ""}) {
    EXPECT_EQ(releaseFailureSite([&] { QuenfoldBroker::decodeMachineProtectedState(envelope, kRoot, name); }),
              site("Installation state file name"))
        << name;
  }
}

TEST_F(ProtectedState, PlaintextHeaderAndBoundsByFileKind) {
  const std::string header("QUENFOLD-INSTALL-STATE-1\0", 25);
  auto decode = [&](const Bytes& envelope, const char* name) {
    return QuenfoldBroker::decodeMachineProtectedState(envelope, kRoot, name);
  };
  // A plaintext of exactly the header gives an empty payload, which the record parser refuses.
  EXPECT_TRUE(decode(written(""), "current.json").empty());
  EXPECT_EQ(releaseFailureSite([&] { QuenfoldBroker::decodeMachineInstallState(written(""), kRoot); }),
            site("Non-empty flat JSON"));
  const std::string full(4096, 'x');
  EXPECT_EQ(decode(written(full), "current.json"), bytesOf(full));
  EXPECT_EQ(decode(written(full, {}, "initial-install.json"), "initial-install.json"), bytesOf(full));
  EXPECT_EQ(releaseFailureSite([&] { decode(written(full + "x"), "current.json"); }),
            site("Installation state plaintext bound"));
  EXPECT_EQ(releaseFailureSite([&] { decode(written(header.substr(0, 24), {"--no-header"}), "current.json"); }),
            site("Installation state header present"));
  for (const std::string& plaintext :
       {std::string("QUENFOLD-INSTALL-STATE-2\0{}", 27), std::string("QUENFOLD-INSTALL-STATE-1 {}", 27),
        std::string("quenfold-install-state-1\0{}", 27)}) {
    EXPECT_EQ(releaseFailureSite([&] { decode(written(plaintext, {"--no-header"}), "current.json"); }),
              site("Installation state header"));
  }
  // A staging intent's payload may be far larger than a record.
  const std::string intent(100000, 'i');
  const Bytes large = written(intent, {"--name", "staging-intent.json"}, "intent-1.json");
  EXPECT_EQ(decode(large, "staging-intent.json"), bytesOf(intent));
  EXPECT_EQ(releaseFailureSite([&] { decode(large, "initial-install.json"); }), site("Flat JSON size bound"));
}

TEST_F(ProtectedState, EnvelopeSizeIsBoundedByItsFileKindBeforeParsing) {
  const Bytes exact = written(record_, {"--envelope-size", "16384"});
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_EQ(QuenfoldBroker::decodeMachineInstallState(exact, kRoot).active, versionId('a'));
  const Bytes over = written(record_, {"--envelope-size", "16385"});
  EXPECT_EQ(releaseFailureSite([&] { QuenfoldBroker::decodeMachineInstallState(over, kRoot); }),
            site("Flat JSON size bound"));
  EXPECT_EQ(releaseFailureSite([&] { QuenfoldBroker::decodeMachineInstallState(Bytes{}, kRoot); }),
            site("Non-empty flat JSON"));

  const Bytes intent = written("{}", {"--name", "staging-intent.json", "--envelope-size", "37748736"}, "intent.json");
  EXPECT_EQ(QuenfoldBroker::decodeMachineProtectedState(intent, kRoot, "staging-intent.json"), bytesOf("{}"));
  Bytes longer = intent;
  longer.push_back(' ');
  EXPECT_EQ(releaseFailureSite([&] { QuenfoldBroker::decodeMachineProtectedState(longer, kRoot, "staging-intent.json"); }),
            site("Flat JSON size bound"));
}

TEST_F(ProtectedState, EnvelopeShapeAndBase64) {
  const Bytes envelope = written(record_);
  const auto document = nlohmann::json::parse(envelope);
  const std::string data = document["ProtectedData"];
  // Blanks and line breaks anywhere in the Base64 text are not part of it.
  std::string spaced;
  for (std::size_t i = 0; i < data.size(); ++i) spaced += std::string(i % 7 == 3 ? " \t" : i % 11 == 5 ? "\r\n" : "") + data[i];
  const auto withData = [](const std::string& text) {
    return bytesOf(R"({"SchemaVersion":1,"ProtectedData":)" + nlohmann::json(text).dump() + "}");
  };
  EXPECT_EQ(QuenfoldBroker::decodeMachineInstallState(withData(" " + spaced + "\n"), kRoot).highest, versionId('b'));

  // The readers' own rules, named by their sites.
  const auto fieldsShape = releaseFailureSite([] {
    QuenfoldLauncher::releaseFields(nlohmann::json::parse(R"({"a":1})"), {"SchemaVersion", "ProtectedData"});
  });
  const auto fieldsMissing = releaseFailureSite([] {
    QuenfoldLauncher::releaseFields(nlohmann::json::parse(R"({"a":1,"b":2})"), {"SchemaVersion", "ProtectedData"});
  });
  const auto notInteger = releaseFailureSite([] { QuenfoldLauncher::releaseInteger(nlohmann::json::parse("1.0")); });
  const std::string quoted = nlohmann::json(data).dump();
  struct Case {
    std::string envelope;
    std::optional<ReleaseSite> site;
  };
  const std::vector<Case> cases = {
      {R"({"SchemaVersion":1,"ProtectedData":)" + quoted + R"(,"Extra":0})", fieldsShape},
      {R"({"SchemaVersion":1,"SchemaVersion":1,"ProtectedData":)" + quoted + "}", site("Unique flat JSON key")},
      {R"({"SchemaVersion":2,"ProtectedData":)" + quoted + "}", site("Envelope schema version")},
      {R"({"SchemaVersion":1.0,"ProtectedData":)" + quoted + "}", notInteger},
      {R"({"SchemaVersion":"1","ProtectedData":)" + quoted + "}", notInteger},
      {R"({"schemaVersion":1,"ProtectedData":)" + quoted + "}", fieldsMissing},
      {R"({"SchemaVersion":1,"ProtectedData":[)" + quoted + "]}", site("Flat JSON members only")},
      {R"([[1]])", site("Flat JSON members only")},
      {R"([1])", site("Flat JSON object")},
      {R"("text")", site("Flat JSON object")},
      {R"({"SchemaVersion":1,"ProtectedData":""})", site("Base64 length")},
      {R"({"SchemaVersion":1,"ProtectedData":"  \r\n"})", site("Base64 length")},
      {R"({"SchemaVersion":1,"ProtectedData":"QUJD="})", site("Base64 length")},
      {R"({"SchemaVersion":1,"ProtectedData":"A==="})", site("Base64 fill at the end only")},
      {R"({"SchemaVersion":1,"ProtectedData":"QU=DQUJD"})", site("Base64 fill at the end only")},
      {R"({"SchemaVersion":1,"ProtectedData":"QUJD-UJD"})", site("Base64 alphabet")},
      {R"({"SchemaVersion":1,"ProtectedData":"QUJD\u00e9UJD"})", site("Base64 alphabet")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.site.has_value());
    EXPECT_EQ(releaseFailureSite([&] { QuenfoldBroker::decodeMachineInstallState(bytesOf(c.envelope), kRoot); }),
              c.site)
        << c.envelope.substr(0, 60);
  }
  EXPECT_THROW(QuenfoldBroker::decodeMachineInstallState(bytesOf(R"({"SchemaVersion":1,)"), kRoot),
               nlohmann::json::parse_error);
  EXPECT_THROW(QuenfoldBroker::decodeMachineInstallState(bytesOf(R"({"SchemaVersion":1,"ProtectedData":7})"), kRoot),
               nlohmann::json::type_error);
}

TEST(InstallStateRecord, FieldsAndRefusals) {
  const std::string a = versionId('a'), b = versionId('b');
  auto parse = [](const std::string& text) { return QuenfoldBroker::parseMachineInstallState(bytesOf(text)); };
  const auto full = parse(R"({"schemaVersion":1,"active":")" + a + R"(","highest":")" + b + R"(","previous":")" + a +
                          R"(","pendingConfirmation":null})");
  EXPECT_EQ(full.active, a);
  EXPECT_EQ(full.highest, b);
  EXPECT_EQ(full.previous, a);
  EXPECT_FALSE(parse(R"({"active":")" + a + R"(","highest":")" + a + R"(","schemaVersion":1,"previous":null})")
                   .previous.has_value());

  const std::string head = R"({"schemaVersion":1,"active":")" + a + R"(","highest":")" + b + R"(")";
  for (const char* pending : {"{}", "false", "0", R"("yes")", "[]"}) {
    try {
      parse(head + R"(,"pendingConfirmation":)" + pending + "}");
      ADD_FAILURE() << pending;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Installation has unconfirmed update; writer recovery required") << pending;
    }
  }

  const std::string upper = std::string(31, 'a') + "A";
  const struct {
    std::string text;
    const char* check;
  } refusals[] = {
      {R"({"schemaVersion":1,"active":")" + upper + R"(","highest":")" + b + R"("})", "Active and highest version ids"},
      {R"({"schemaVersion":1,"active":")" + a.substr(1) + R"(","highest":")" + b + R"("})", "Active and highest version ids"},
      {R"({"schemaVersion":1,"active":")" + a + R"(","highest":")" + b + R"(0"})", "Active and highest version ids"},
      {head + R"(,"previous":")" + upper + R"("})", "Previous version id"},
      {head + R"(,"previous":""})", "Previous version id"},
      {head + R"(,"active":")" + a + R"("})", "Unique flat JSON key"},
      {head + R"(,"pendingConfirmation":{"by":"helper"}})", "Flat JSON members only"},
      {head + R"(,"previous":[")" + a + R"("]})", "Flat JSON members only"},
      {head + R"(,"note":"x"})", "Install-state member"},
      {R"({"schemaVersion":2,"active":")" + a + R"(","highest":")" + b + R"("})", "Install-state schema version"},
      {"", "Non-empty flat JSON"},
      {head + "}" + std::string(4096 - head.size() - 1 + 1, ' '), "Flat JSON size bound"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(releaseFailureSite([&] { parse(r.text); }), site(r.check)) << r.text.substr(0, 80);
  // A record of exactly the bound is read.
  EXPECT_EQ(parse(head + "}" + std::string(4096 - head.size() - 1, ' ')).highest, b);

  EXPECT_THROW(parse(R"({"schemaVersion":1,"active":")" + a + R"("})"), nlohmann::json::out_of_range);
  EXPECT_THROW(parse(R"({"active":")" + a + R"(","highest":")" + b + R"("})"), nlohmann::json::out_of_range);
  EXPECT_THROW(parse(R"({"schemaVersion":1,"active":7,"highest":")" + b + R"("})"), nlohmann::json::type_error);
  EXPECT_THROW(parse(head + R"(,"previous":7})"), nlohmann::json::type_error);
}

}  // namespace
