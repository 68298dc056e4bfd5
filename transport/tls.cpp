/*
 * Derives Ed25519 public keys from secret keys, turns one secret into a self-signed X.509
 * certificate held in GnuTLS credentials, and extracts the Ed25519 key from a peer's certificate
 * after a handshake. TlsIdentity::create calls public_key_of first, which also starts libsodium
 * before the random serial is drawn.
 */
#include "transport/detail/tls.h"

#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/hex.h"
#include "transport/quic.h"

namespace marrowvane_transport {

Result<PublicKey> public_key_of(std::span<const uint8_t> secret) {
  // A 32-byte secret is a bare seed; a 64-byte one is the seed followed by its public key, checked
  // below.
  if (secret.size() != 32 && secret.size() != 64)
    return marrowvane_core::failf("an Ed25519 secret key has 32 or 64 bytes, not {}", secret.size());
  if (sodium_init() < 0) return marrowvane_core::fail("libsodium did not start");
  PublicKey pub{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pub.data(), sk, secret.data());
  sodium_memzero(sk, sizeof sk);
  // A 64-byte key carries its public half; it must agree with the seed.
  if (secret.size() == 64 && std::memcmp(secret.data() + 32, pub.data(), 32) != 0)
    return marrowvane_core::fail("the secret key's public half does not match its seed");
  return pub;
}

namespace detail {
namespace {

Error gnutls_error(std::string_view what, int rv) {
  return Error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

}  // namespace

std::string key_hex(const PublicKey& key) { return marrowvane_core::hex::lower(key); }

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::create(std::span<const uint8_t> secret) {
  auto pub = public_key_of(secret);
  if (!pub) return tl::unexpected<Error>(pub.error());
  std::unique_ptr<TlsIdentity> id(new TlsIdentity());
  id->pub_ = *pub;

  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Runs on success and failure alike, freeing whichever of crt and key was made; on failure the
  // unique_ptr releases cred_ through the destructor.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  // Each step runs only while rv is still 0, so the first failure skips the rest and its code
  // reaches the error below.
  int rv = gnutls_x509_privkey_init(&key);
  if (rv == 0) {
    gnutls_datum_t x{const_cast<unsigned char*>(pub->data()), 32};
    // Only the 32-byte seed goes in as the private half, whichever size the secret has.
    gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
    rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  }
  if (rv == 0) rv = gnutls_x509_crt_init(&crt);
  if (rv == 0) rv = gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[16];
  randombytes_buf(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive as a DER integer.
  serial[0] &= 0x7f;
  if (rv == 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  time_t now = time(nullptr);
  // Valid from a day before now until 20 years after, so a peer whose clock runs up to a day
  // behind still accepts it.
  if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
  if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 20LL * 365 * 24 * 3600);
  if (rv == 0) rv = gnutls_x509_crt_set_dn(crt, "CN=marrowvane", nullptr);
  if (rv == 0) rv = gnutls_x509_crt_set_key(crt, key);
  // crt is both subject and issuer, so the certificate is self-signed.
  if (rv == 0) rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0);
  if (rv == 0) rv = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rv == 0) rv = gnutls_certificate_set_x509_key(id->cred_, &crt, 1, key);
  cleanup();
  if (rv != 0) return tl::unexpected<Error>(gnutls_error("cannot make the TLS certificate", rv));
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<PublicKey> peer_public_key(gnutls_session_t session) {
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return marrowvane_core::fail("the peer presented no certificate");
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) != 0) return marrowvane_core::fail("out of memory");
  int rv = gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER);
  // Stays the reported failure unless a 32-byte Ed25519 key is found; an unreadable certificate
  // replaces it with GnuTLS's own message.
  Result<PublicKey> out = marrowvane_core::fail("the peer's certificate holds no Ed25519 key");
  if (rv == 0 && gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) == 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        PublicKey k;
        std::memcpy(k.data(), x.data, 32);
        out = k;
      }
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  } else if (rv != 0) {
    out = tl::unexpected<Error>(gnutls_error("the peer's certificate is unreadable", rv));
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

}  // namespace detail
}  // namespace marrowvane_transport
