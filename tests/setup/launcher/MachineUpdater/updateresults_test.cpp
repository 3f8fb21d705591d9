// The update helper's result document, its diagnostic line and the failure text.
#include "launcher/MachineUpdater/updateresults.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include "src/client/launcherfailure.h"

namespace {
using namespace QuenfoldBroker::Windows;
using namespace QuenfoldBroker::Windows::Detail;

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string kDigest = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kVersion = "0123456789abcdef0123456789abcdef";

std::string result(const std::string& extra = "", const std::string& status = "\"installed\"",
                   const std::string& version = kVersion, const std::string& sequence = "13",
                   const std::string& digest = kDigest) {
  return R"({"schemaVersion":1,"status":)" + status + R"(,"versionId":")" + version + R"(","releaseSequence":)" +
         sequence + R"(,"manifestSha256":")" + digest + "\"" + extra + "}";
}

TEST(UpdateResult, ReadsTheExactResult) {
  const UpdateResult read = parseUpdateResult(bytes(result()));
  EXPECT_EQ(read.versionId, kVersion);
  EXPECT_EQ(read.releaseSequence, 13);
  EXPECT_EQ(read.manifestSha256[0], 0x00);
  EXPECT_EQ(read.manifestSha256[5], 0x55);
  EXPECT_EQ(read.manifestSha256[15], 0xFF);
  EXPECT_EQ(read.manifestSha256[31], 0xFF);
}

// Each refusal names its check; the JSON library's own errors pass through.
TEST(UpdateResult, RefusesEveryOtherDocument) {
  enum class Raised { Check, ReleasePredicate, Json };
  struct Case {
    const char* name;
    std::string document;
    Raised raised;
    const char* check;
  };
  const Case cases[] = {
      {"empty", "", Raised::Check, "Bounded worker result"},
      {"first line of a longer output", result() + "\n" + std::string(4096, ' '), Raised::Check, "Bounded worker result"},
      {"nested member", result(R"(,"x":{"y":1})"), Raised::Check, "Flat worker result"},
      {"repeated key", result(R"(,"status":"installed")"), Raised::Check, "Duplicate worker result field"},
      {"sixth member", result(R"(,"extra":1)"), Raised::ReleasePredicate, nullptr},
      {"other status", result("", "\"staged\""), Raised::Check, "Worker completion status"},
      {"status not a string", result("", "1"), Raised::Check, "Worker completion status"},
      {"upper-case version id", result("", "\"installed\"", "0123456789ABCDEF0123456789abcdef"), Raised::Check,
       "Worker version ID"},
      {"short version id", result("", "\"installed\"", "0123"), Raised::Check, "Worker version ID"},
      {"release sequence 0", result("", "\"installed\"", kVersion, "0"), Raised::Check, "Worker release sequence"},
      {"fractional sequence", result("", "\"installed\"", kVersion, "1.5"), Raised::ReleasePredicate, nullptr},
      {"lower-case digest", result("", "\"installed\"", kVersion, "13", std::string(64, 'a')), Raised::Check,
       "Worker manifest digest"},
      {"short digest", result("", "\"installed\"", kVersion, "13", "00"), Raised::Check, "Worker manifest digest"},
      {"not JSON", "{", Raised::Json, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseUpdateResult(bytes(c.document));
      ADD_FAILURE() << "accepted";
    } catch (const std::system_error& e) {
      ASSERT_EQ(c.raised, Raised::Check) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.check) + ":", 0), 0u) << e.what();
      EXPECT_EQ(e.code().category(), std::system_category());
    } catch (const QuenfoldLauncher::ReleasePredicateFailure&) {
      EXPECT_EQ(c.raised, Raised::ReleasePredicate);
    } catch (const nlohmann::json::exception&) {
      EXPECT_EQ(c.raised, Raised::Json);
    }
  }
}

TEST(UpdaterDiagnostic, ParsesOnlyOneWellFormedLine) {
  const std::string line = "QFD1|UpdateHelper|launcher-transaction|io|win32|00000020";
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  };
  const Case cases[] = {
      {"line feed", line + "\n", true},
      {"carriage return and line feed", line + "\r\n", true},
      {"no line end", line, false},
      {"tab inside", "QFD1|UpdateHelper|launcher-transaction|io|\twin32|00000020\n", false},
      {"seventh field", line + "|x\n", false},
      {"lower-case code", "QFD1|UpdateHelper|launcher-transaction|io|win32|0000002a\n", false},
      {"zero code", "QFD1|UpdateHelper|launcher-transaction|io|win32|00000000\n", false},
      {"stage outside the table", "QFD1|UpdateHelper|launcher-update|io|win32|00000020\n", false},
      {"class in other case", "QFD1|UpdateHelper|launcher-transaction|IO|win32|00000020\n", false},
      {"other tag", "QFD2|UpdateHelper|launcher-transaction|io|win32|00000020\n", false},
      {"second line", line + "\n" + line + "\n", false},
      {"over 128 bytes", line + std::string(80, ' ') + "\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto diagnostic = parseUpdaterDiagnostic(bytes(c.text));
    ASSERT_EQ(diagnostic.has_value(), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(diagnostic->stage, "launcher-transaction");
    EXPECT_EQ(diagnostic->failureClass, "io");
    EXPECT_EQ(diagnostic->kind, "win32");
    EXPECT_EQ(diagnostic->code, 0x20u);
    EXPECT_EQ(renderUpdaterDiagnostic(*diagnostic), line + "\n");
  }
}

TEST(UpdaterDiagnostic, RendersOnlyTableValues) {
  EXPECT_THROW(renderUpdaterDiagnostic({"launcher-transaction", "io", "win32", 0}), std::invalid_argument);
  EXPECT_THROW(renderUpdaterDiagnostic({"anything", "io", "win32", 1}), std::invalid_argument);
  EXPECT_THROW(renderUpdaterDiagnostic({"game-source", "fatal", "win32", 1}), std::invalid_argument);
  EXPECT_EQ(renderUpdaterDiagnostic({"game-source", "cancelled", "hresult", 0x80070005u}),
            "QFD1|UpdateHelper|game-source|cancelled|hresult|80070005\n");
}

TEST(MachineUpdaterFailure, TextCarriesTheCodeAndTheLine) {
  const UpdaterDiagnostic security{"launcher-transaction", "security", "win32", 5};
  struct Case {
    std::int32_t code;
    std::optional<UpdaterDiagnostic> diagnostic;
    std::string text;
  };
  const Case cases[] = {
      {5, security, "Machine updater exited with code 5; QFD1|UpdateHelper|launcher-transaction|security|win32|00000005"},
      {1, std::nullopt, "Machine updater exited with code 1"},
      {static_cast<std::int32_t>(0xC0000005u), std::nullopt, "Machine updater exited with code 3221225477"},
  };
  for (const auto& c : cases) {
    const MachineUpdaterFailure failure(c.code, c.diagnostic);
    EXPECT_EQ(std::string(failure.what()), c.text);
    const MachineUpdaterFailure copy = failure;
    EXPECT_EQ(copy.exitCode, c.code);
    EXPECT_EQ(copy.diagnostic.has_value(), c.diagnostic.has_value());
    EXPECT_EQ(std::string(copy.what()), c.text);
  }
}

}  // namespace
