#pragma once
// The release key's word on a manifest: an Ed25519 signature (base64 text) over the
// manifest's exact bytes. Nothing downloaded counts without it, since the digest that
// vouches for the package comes from the manifest.
#include <expected>
#include <string>
#include <string_view>

namespace kuvo_update {

// Empty when the signature holds; else the reason.
std::expected<void, std::string> verify_manifest_signature(std::string_view manifest,
                                                           std::string_view signature_base64,
                                                           std::string_view public_key_hex);

}  // namespace kuvo_update
