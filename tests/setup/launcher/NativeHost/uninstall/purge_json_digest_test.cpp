// The JSON digest: the SHA-256 of the value's compact text, independent of how the value
// was built, and the library's own error for text it cannot serialise.
#include "launcher/NativeHost/uninstall/purge_json_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {
using nlohmann::json;
using QuenfoldFullPurgeNative::jsonDigest;

std::string sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += {kDigits[digest[i] >> 4], kDigits[digest[i] & 15]};
  return out;
}

TEST(PurgeJsonDigest, KnownValue) {
  EXPECT_EQ(jsonDigest(json{{"absent", true}}), "4173fe75856a510810fb673d510128063b913ff8946df7a3ab4b26dde9676dfa");
}

TEST(PurgeJsonDigest, IsTheDigestOfTheCompactText) {
  std::vector<json> records;
  for (int i = 0; i < 20000; ++i) records.push_back(json::array({"dir/file-" + std::to_string(i) + ".bin", false, i}));
  const std::vector<json> values = {
      json::object(),
      json::array(),
      json("Überprüfung ✓ 名前"),
      json("quote \" backslash \\ control \x01"),
      json::parse(R"({"b":[1,-2,3.25,1e300,18446744073709551615],"a":{"z":null,"y":false}})"),
      json(records),  // long enough to reach the stream buffer in many pieces
  };
  for (const json& value : values) EXPECT_EQ(jsonDigest(value), sha256(value.dump())) << value.dump().substr(0, 60);
  EXPECT_EQ(jsonDigest(json("名前")), sha256("\"名前\"")) << "non-ASCII text is not escaped";
}

TEST(PurgeJsonDigest, MemberOrderAndNumberKinds) {
  json first = json::object();
  first["zeta"] = 1;
  first["alpha"] = {{"y", 2}, {"x", 3}};
  json second = json::object();
  second["alpha"] = {{"x", 3}, {"y", 2}};
  second["zeta"] = 1;
  EXPECT_EQ(jsonDigest(first), jsonDigest(second));

  EXPECT_NE(jsonDigest(json(1)), jsonDigest(json(1.0)));
  EXPECT_EQ(jsonDigest(json(1.0)), sha256("1.0"));
  EXPECT_EQ(jsonDigest(json(static_cast<std::int64_t>(1))), jsonDigest(json(static_cast<std::uint64_t>(1))));
}

TEST(PurgeJsonDigest, InvalidUtf8IsTheLibrarysError) {
  EXPECT_THROW(jsonDigest(json{{"name", std::string("bad \xff byte")}}), json::type_error);
  EXPECT_THROW(jsonDigest(json::array({"ok", std::string("\xc3")})), json::type_error);
}
}  // namespace
