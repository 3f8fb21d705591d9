#include "launcher/NativeHost/hostfailures.h"

#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "src/client/launcherfailure.h"

namespace {
using QuenfoldSetupMaintenance::Detail::AdmissionFailure;

TEST(SourceBaseName, KeepsTextAfterLastSeparatorOfEitherKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\src\\setup/launcher\\main.cpp", "main.cpp"},
      {"a\\b\\c/d.cpp", "d.cpp"},
      {"/work/setup/x.cpp", "x.cpp"},
      {"C:\\x\\y.cpp", "y.cpp"},
      {"plain.cpp", "plain.cpp"},
      {"dir/", ""},
  };
  for (const auto& [file, base] : cases) EXPECT_EQ(QuenfoldLauncher::sourceBaseName(file), base) << file;
}

TEST(AdmissionFailure, ZeroCodeBecomesInvalidDataAndKeepsSite) {
  const auto here = std::source_location::current();
  try {
    QuenfoldSetupMaintenance::Detail::fail("Some check", 0, here);
    FAIL();
  } catch (const AdmissionFailure& e) {
    EXPECT_EQ(e.code().value(), 13);
    EXPECT_EQ(e.code().category(), std::system_category());
    EXPECT_EQ(e.file, "hostfailures_test.cpp");
    EXPECT_EQ(e.line, static_cast<std::int32_t>(here.line()));
    EXPECT_EQ(e.detail, -1);
    EXPECT_EQ(std::string(e.what()).rfind("Admission predicate", 0), 0u);
    EXPECT_EQ(std::string(e.what()).find("Some check"), std::string::npos) << "the check text is not kept";
  }
}

TEST(AdmissionFailure, KeepsGivenCodeAndDetailAcrossCopies) {
  try {
    QuenfoldSetupMaintenance::Detail::fail("Timed out", 1460);
  } catch (const AdmissionFailure& e) {
    EXPECT_EQ(e.code().value(), 1460);
    EXPECT_EQ(e.detail, -1);
  }
  AdmissionFailure original(5, std::source_location::current(), 4);
  AdmissionFailure copy = original;
  EXPECT_EQ(copy.code().value(), 5);
  EXPECT_EQ(copy.detail, 4);
  EXPECT_EQ(copy.file, original.file);
  EXPECT_EQ(copy.line, original.line);
}

TEST(Require, PassesOrFailsWithThirteen) {
  EXPECT_NO_THROW(QuenfoldSetupMaintenance::Detail::require(true, "fine"));
  try {
    QuenfoldSetupMaintenance::Detail::require(false, "broken");
    FAIL();
  } catch (const AdmissionFailure& e) {
    EXPECT_EQ(e.code().value(), 13);
  }
  try {
    QuenfoldFullPurgeNative::require(false, "broken");
    FAIL();
  } catch (const QuenfoldFullPurgeNative::PredicateFailure& e) {
    EXPECT_EQ(e.code().value(), 13);
    EXPECT_EQ(e.file, "hostfailures_test.cpp");
    EXPECT_EQ(std::string(e.what()).rfind("Purge predicate", 0), 0u);
  }
  QuenfoldFullPurgeNative::PredicateFailure zero(0, std::source_location::current());
  EXPECT_EQ(zero.code().value(), 13);
}

TEST(ReleasePredicateFailure, SameTextForEveryCheckAndNoCode) {
  for (int line = 0; line < 2; ++line) {
    try {
      QuenfoldLauncher::require(false);
      FAIL();
    } catch (const std::system_error&) {
      FAIL() << "a release predicate carries no code";
    } catch (const QuenfoldLauncher::ReleasePredicateFailure& e) {
      EXPECT_STREQ(e.what(), "Invalid signed release.");
      EXPECT_EQ(e.file, "hostfailures_test.cpp");
      EXPECT_GT(e.line, 0);
    }
  }
  EXPECT_NO_THROW(QuenfoldLauncher::require(true));
}

TEST(FailWin32, CarriesCodeOrThirteenAndTheMessage) {
  const std::pair<std::uint32_t, int> cases[] = {{0, 13}, {5, 5}, {1223, 1223}};
  for (const auto& [given, expected] : cases) {
    try {
      failWin32("Open maintenance object", given);
      FAIL();
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), expected);
      EXPECT_EQ(e.code().category(), std::system_category());
      EXPECT_EQ(std::string(e.what()).rfind("Open maintenance object", 0), 0u);
    }
  }
}

TEST(EntryFailures, FixedTexts) {
  EXPECT_STREQ(QuenfoldLauncherIdentity::Rejected().what(), "Launcher requires the original unelevated interactive user");
  EXPECT_STREQ(QuenfoldSetupBootstrap::Cancelled().what(), "Installation authorization cancelled");
  QuenfoldDiagnosticV3::HResultError error(static_cast<std::int32_t>(0x80070005u));
  EXPECT_STREQ(error.what(), "Runtime initialization rejected");
  EXPECT_EQ(error.result, static_cast<std::int32_t>(0x80070005u));
}
}  // namespace
