#include "launcher/NativeHost/uninstall/purge_json_digest.h"

#include <openssl/evp.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <streambuf>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"

namespace QuenfoldFullPurgeNative {

std::string jsonDigest(const nlohmann::json& value) {
  // Without a put area every character the stream writes arrives here, in order.
  class DigestBuffer : public std::basic_streambuf<char> {
   public:
    DigestBuffer() : context_(EVP_MD_CTX_new()) {}
    ~DigestBuffer() override { EVP_MD_CTX_free(context_); }
    DigestBuffer(const DigestBuffer&) = delete;
    DigestBuffer& operator=(const DigestBuffer&) = delete;
    EVP_MD_CTX* context() const { return context_; }

   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char byte = traits_type::to_char_type(c);
      xsputn(&byte, 1);
      return c;
    }
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
      require(count >= 0, "Bounded JSON digest input");
      require(EVP_DigestUpdate(context_, bytes, static_cast<std::size_t>(count)) == 1, "Update JSON digest");
      return count;
    }

   private:
    EVP_MD_CTX* context_;
  };

  DigestBuffer buffer;
  require(buffer.context() != nullptr && EVP_DigestInit_ex(buffer.context(), EVP_sha256(), nullptr) == 1,
          "Initialize JSON digest");
  std::ostream stream(&buffer);
  stream.exceptions(std::ios::failbit | std::ios::badbit);
  stream << value;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  require(EVP_DigestFinal_ex(buffer.context(), digest, &size) == 1 && size == 32, "Finish JSON digest");
  return QuenfoldSetupMaintenance::Detail::hex(std::span<const std::uint8_t>(digest, size));
}

}  // namespace QuenfoldFullPurgeNative
