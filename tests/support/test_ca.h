// A certificate authority of a test's own and a server certificate it signed for 127.0.0.1 (and
// any further IPv4 addresses named), as PEM files in a temporary folder that goes when the
// object does. Servers under test load the certificate and key; their clients trust the
// authority's file.
#pragma once

#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace marrowvane_test {

// Everything is made in the constructor, so the three files exist as soon as it returns; a failing
// GnuTLS call throws std::runtime_error out of the constructor.
class TestCa {
 public:
  // Each address is given as raw bytes in network order, four for IPv4 (e.g. {10, 79, 0, 2}) and
  // sixteen for IPv6; all are named in the server certificate after 127.0.0.1.
  explicit TestCa(std::vector<std::array<unsigned char, 4>> also_for = {},
                  std::vector<std::array<unsigned char, 16>> also_for_v6 = {})
      : also_for_(std::move(also_for)), also_for_v6_(std::move(also_for_v6)) {
    gnutls_global_init();
    // The counter is shared by every TestCa in the process, so two authorities made by one test
    // program get different folders, e.g. marrowvane-test-ca-4242-1 and then -2.
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() / fmt::format("marrowvane-test-ca-{}-{}", ::getpid(), ++serial);
    std::filesystem::create_directories(dir_);
    make();
  }
  ~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  std::string key_file() const { return (dir_ / "key.pem").string(); }

 private:
  // GnuTLS reports failure with a negative code; zero and positive results pass.
  static void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(fmt::format("{}: {}", what, gnutls_strerror(rc)));
  }
  // The datum's buffer belongs to GnuTLS and is freed here; zeroing the datum lets the next export
  // reuse it.
  static void save(const std::string& path, gnutls_datum_t& pem) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pem.data), pem.size);
    gnutls_free(pem.data);
    pem = {};
  }

  void make() {
    // Both certificates are valid from an hour before now to a day after, so a clock running a
    // little behind still accepts them.
    auto now = std::time(nullptr);
    gnutls_x509_privkey_t ca_key, key;
    gnutls_x509_crt_t ca, crt;
    check(gnutls_x509_privkey_init(&ca_key), "key");
    check(gnutls_x509_privkey_generate(ca_key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), "key");
    check(gnutls_x509_privkey_init(&key), "key");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), "key");
    check(gnutls_x509_crt_init(&ca), "crt");
    gnutls_x509_crt_set_version(ca, 3);
    unsigned char serial1[] = {1};
    gnutls_x509_crt_set_serial(ca, serial1, 1);
    gnutls_x509_crt_set_activation_time(ca, now - 3600);
    gnutls_x509_crt_set_expiration_time(ca, now + 86400);
    const char* err = nullptr;
    check(gnutls_x509_crt_set_dn(ca, "CN=Marrowvane test authority", &err), "dn");
    check(gnutls_x509_crt_set_key(ca, ca_key), "set key");
    // The first argument marks the certificate as an authority; -1 sets no limit on the length of
    // the chain below it.
    gnutls_x509_crt_set_basic_constraints(ca, 1, -1);
    gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
    // The key ID is taken from the authority's key; the same bytes go into the server
    // certificate's authority key ID further on, which ties the two together.
    unsigned char id[64];
    size_t id_len = sizeof id;
    gnutls_x509_crt_get_key_id(ca, 0, id, &id_len);
    gnutls_x509_crt_set_subject_key_id(ca, id, id_len);
    // Signed with its own key, so the authority is self-signed.
    check(gnutls_x509_crt_sign2(ca, ca, ca_key, GNUTLS_DIG_SHA256, 0), "sign authority");

    check(gnutls_x509_crt_init(&crt), "crt");
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial2[] = {2};
    gnutls_x509_crt_set_serial(crt, serial2, 1);
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 86400);
    check(gnutls_x509_crt_set_dn(crt, "CN=127.0.0.1", &err), "dn");
    check(gnutls_x509_crt_set_key(crt, key), "set key");
    unsigned char loopback[4] = {127, 0, 0, 1};
    // GNUTLS_FSAN_SET replaces any earlier alternative names; the loops below add the further
    // addresses with GNUTLS_FSAN_APPEND.
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_SET), "san");
    for (const auto& address : also_for_)
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, address.data(), 4, GNUTLS_FSAN_APPEND),
            "san");
    for (const auto& address : also_for_v6_)
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, address.data(), 16, GNUTLS_FSAN_APPEND),
            "san");
    // The server certificate cannot act as an authority.
    gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    // Marked for TLS server use only.
    gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
    gnutls_x509_crt_set_authority_key_id(crt, id, id_len);
    check(gnutls_x509_crt_sign2(crt, ca, ca_key, GNUTLS_DIG_SHA256, 0), "sign certificate");

    // Only the server's private key is written out; the authority's key is never saved, so no
    // later certificate can be signed by it.
    gnutls_datum_t pem{};
    check(gnutls_x509_crt_export2(ca, GNUTLS_X509_FMT_PEM, &pem), "export");
    save(ca_file(), pem);
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem), "export");
    save(cert_file(), pem);
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &pem), "export");
    save(key_file(), pem);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(key);
    gnutls_x509_privkey_deinit(ca_key);
  }

  std::vector<std::array<unsigned char, 4>> also_for_;
  std::vector<std::array<unsigned char, 16>> also_for_v6_;
  std::filesystem::path dir_;
};

}  // namespace marrowvane_test
