// The built-in publisher pin list: the signer digests every publisher check of the host accepts.
#pragma once

#include <span>
#include <string_view>

namespace QuenfoldSetupPins {
std::span<const std::string_view> publisherPins();
}
