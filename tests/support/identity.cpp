#include "support/identity.h"

#include <stdexcept>

#include "internal/accounts.h"
#include "internal/tokens.h"

namespace quenfold::testing {
void assumeIdentity(const std::string& identity, std::optional<std::uint32_t> session) {
  auto token = standin::identityToken(identity, session);
  if (!token) throw std::invalid_argument("unknown identity " + identity);
  standin::recordProcessToken(standin::selfKey(), *token);
  standin::forgetProcessToken();
  standin::setThreadToken(nullptr);
}
}  // namespace quenfold::testing
