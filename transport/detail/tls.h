// TLS identity for QUIC: a self-signed certificate made from the Ed25519 identity key, and the
// reading of the key a peer proved.
#pragma once

#include <gnutls/gnutls.h>

#include <span>

#include "transport/transport.h"

namespace marrowvane_transport::detail {

class TlsIdentity {
 public:
  // secret: a 32-byte seed or a 64-byte libsodium secret key.
  static Result<std::unique_ptr<TlsIdentity>> create(std::span<const uint8_t> secret);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const PublicKey& public_key() const { return pub_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  PublicKey pub_{};
};

// The Ed25519 key of the certificate the peer presented.
Result<PublicKey> peer_public_key(gnutls_session_t session);

std::string key_hex(const PublicKey& key);

}  // namespace marrowvane_transport::detail
