#include "Tls.h"

#ifdef ZQUPSNETD_TLS
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>

#include "PrivateFile.h"
#endif

namespace zqnetd {

#ifdef ZQUPSNETD_TLS

namespace {

// TLS 1.2's suites; TLS 1.3 has only AEAD suites with forward secrecy.
const char kCiphers12[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// A PEM file that does not load: what it lacks or what the library says.
std::string reason(const std::string& path, const char* what, const boost::system::error_code& ec) {
  unsigned long last = 0;
  bool noBlock = false;
  for (unsigned long code; (code = ERR_get_error()) != 0; last = code)
    noBlock = noBlock || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
  if (noBlock) return path + ": no " + what + " in it (a PEM block that begins -----BEGIN)";
  const char* text = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return path + ": not a usable " + what + " (" + (text != nullptr ? text : ec.message()) + ")";
}

std::string timeText(const ASN1_TIME* time) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) return "?";
  ASN1_TIME_print(memory, time);
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory, &data);
  std::string text(data, size > 0 ? static_cast<size_t>(size) : 0);
  BIO_free(memory);
  return text;
}

// Why clients that check the certificate would refuse it today; empty
// while it is valid.
std::string outOfDate(TlsContext& context, const std::string& path) {
  const X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
  if (certificate == nullptr) return "";
  if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0)
    return path + ": the certificate is not valid before " +
           timeText(X509_get0_notBefore(certificate)) +
           " (is the clock right?); clients that check it refuse STARTTLS";
  if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0)
    return path + ": the certificate expired on " + timeText(X509_get0_notAfter(certificate)) +
           "; clients that check it refuse STARTTLS";
  return "";
}

// Nothing in it but blank space.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string emptyFile(const std::string& path, const char* what) {
  return path + ": the file is empty; it should hold the " + what + " (PEM)";
}

// Never a prompt for a pass phrase: an encrypted key fails to load.
int noPassphrase(char*, int, int, void*) { return 0; }

bool configure(TlsContext& context, std::string* error) {
  SSL_CTX* native = context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kCiphers12) != 1) {
    *error = "TLS: the library refuses TLS 1.2 with " + std::string(kCiphers12);
    return false;
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections, most of them, then hold no record buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  return true;
}

}  // namespace

bool tlsBuilt() { return true; }

std::shared_ptr<TlsContext> loadTls(const std::string& certificatePath, const std::string& keyPath,
                                    std::string* error, std::string* warning) {
  std::string key, chain;
  if (!readPrivateFile(keyPath, S_IRWXG | S_IRWXO, "chmod 600", &key, error)) return nullptr;
  if (!readPrivateFile(certificatePath, 0, "", &chain, error)) {
    OPENSSL_cleanse(key.data(), key.size());
    return nullptr;
  }
  auto context = std::make_shared<TlsContext>(TlsContext::tls_server);
  SSL_CTX_set_default_passwd_cb(context->native_handle(), noPassphrase);
  boost::system::error_code ec;
  bool loaded = configure(*context, error);
  if (loaded && (blank(chain) || blank(key))) {
    *error = blank(chain) ? emptyFile(certificatePath, "certificate chain")
                          : emptyFile(keyPath, "private key");
    loaded = false;
  }
  if (loaded && context->use_certificate_chain(boost::asio::buffer(chain), ec)) {
    *error = reason(certificatePath, "certificate", ec);
    loaded = false;
  }
  if (loaded && key.find("PRIVATE KEY-----") == std::string::npos) {
    *error = keyPath + ": no private key in it (a PEM block that begins -----BEGIN PRIVATE KEY)";
    loaded = false;
  }
  if (loaded && key.find("ENCRYPTED") != std::string::npos) {
    *error = keyPath + ": an encrypted key; ZqUpsNetd needs it unencrypted (mode 600)";
    loaded = false;
  }
  if (loaded && context->use_private_key(boost::asio::buffer(key), TlsContext::pem, ec)) {
    *error = reason(keyPath, "private key", ec);
    loaded = false;
  }
  if (loaded && SSL_CTX_check_private_key(context->native_handle()) != 1) {
    *error = keyPath + ": not the key of the certificate in " + certificatePath;
    loaded = false;
  }
  if (loaded) *warning = outOfDate(*context, certificatePath);
  OPENSSL_cleanse(key.data(), key.size());
  return loaded ? context : nullptr;
}

#else

bool tlsBuilt() { return false; }

std::shared_ptr<TlsContext> loadTls(const std::string&, const std::string&, std::string* error,
                                    std::string*) {
  *error = "this ZqUpsNetd was built without TLS (OpenSSL)";
  return nullptr;
}

#endif

}  // namespace zqnetd
