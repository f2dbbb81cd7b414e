#include "transport/tls_layer_schannel.h"
// (the Windows headers first)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "pem_samples.h"
#include "transport/tls_layer.h"

namespace kestran {
namespace {

using namespace kestran::test;

std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

bool ContainerExists(const std::wstring& name) {
  HCRYPTPROV prov = 0;
  if (!::CryptAcquireContextW(&prov, name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_SILENT))
    return false;
  ::CryptReleaseContext(prov, 0);
  return true;
}

TEST(Win32Schannel, PemBlocksAndThumbprints) {
  std::string chain = std::string(kCertA) + "junk between\r\n" + kCertB;
  auto blocks = ReadPemBlocks(chain);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].label, "CERTIFICATE");
  EXPECT_EQ(static_cast<unsigned char>(blocks[0].der[0]), 0x30u);  // a DER sequence
  // A broken second block ends the list; the first stays.
  std::string broken =
      std::string(kCertA) + "-----BEGIN CERTIFICATE-----\nab!cd\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(ReadPemBlocks(broken).size(), 1u);
  EXPECT_TRUE(ReadPemBlocks("-----BEGIN CERTIFICATE-----\nMIIB\n").empty());  // no end line
  // An encrypted key in the old form has header lines: it is not read as a key.
  EXPECT_TRUE(ReadPemBlocks("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                            "DEK-Info: AES-128-CBC,00\n\nMIIB\n-----END RSA PRIVATE KEY-----\n")
                  .empty());

  std::array<uint8_t, 20> h{};
  ASSERT_TRUE(ParseThumbprint("0123456789abcdef0123456789ABCDEF01234567", h));
  EXPECT_EQ(h[0], 0x01);
  EXPECT_EQ(h[19], 0x67);
  // As copied from the certificate dialog: a left-to-right mark (UTF-8, or "?" after a
  // conversion) and blanks; as written by other tools: colons.
  EXPECT_TRUE(
      ParseThumbprint("\xE2\x80\x8E"
                      "01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67",
                      h));
  EXPECT_TRUE(ParseThumbprint("?0123456789abcdef0123456789ABCDEF01234567", h));
  EXPECT_TRUE(ParseThumbprint("01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67", h));
  EXPECT_FALSE(ParseThumbprint("0123456789abcdef0123456789ABCDEF0123456", h));    // 39 digits
  EXPECT_FALSE(ParseThumbprint("0123456789abcdef0123456789ABCDEF012345678", h));  // 41
  EXPECT_FALSE(ParseThumbprint("0123456789abcdef0123456789ABCDEF0123456g", h));
  EXPECT_FALSE(ParseThumbprint("01234?56789abcdef0123456789ABCDEF01234567", h));
  EXPECT_FALSE(ParseThumbprint("", h));
}

TEST(Win32Schannel, PemPairsBecomeServerCredentials) {
  // Both key forms; the chain behind the certificate is kept with it.
  for (const char* key : {kKeyA, kKeyARsa}) {
    std::wstring container;
    {
      auto ctx =
          TTlsServerContext::FromPem("'a.crt'", std::string(kCertA) + kCertB, "'a.key'", key);
      ASSERT_NE(ctx, nullptr);
      const TSchannelCredential& c = ctx->Native();
      EXPECT_TRUE(c.haveHandle);
      EXPECT_TRUE(c.protocols & SP_PROT_TLS1_2_SERVER);
      EXPECT_EQ(c.protocols & (SP_PROT_TLS1_0_SERVER | SP_PROT_TLS1_1_SERVER), 0u);
      char name[128] = {};
      ::CertGetNameStringA(c.cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
      EXPECT_STREQ(name, "mail.example.test");
      EXPECT_EQ(CertificateThumbprint(c.cert).size(), 40u);
      container = c.container;
      EXPECT_TRUE(ContainerExists(container));
    }
    // The key's container goes with the context: reloads leave no keys behind.
    EXPECT_FALSE(ContainerExists(container));
  }
}

TEST(Win32Schannel, UnusablePairsAreRefusedNamingTheFile) {
  auto load = [](const std::string& cert, const std::string& key) {
    return Raised(
        [&] { TTlsServerContext::FromPem("'C:\\tls\\a.crt'", cert, "'C:\\tls\\a.key'", key); });
  };
  EXPECT_EQ(load(kCertA, kKeyB),
            "The TLS key file 'C:\\tls\\a.key' does not match the certificate of the TLS "
            "certificate file 'C:\\tls\\a.crt'");
  EXPECT_EQ(load(kKeyA, kKeyA), "No PEM certificate in the TLS certificate file 'C:\\tls\\a.crt'");
  EXPECT_EQ(load(kCertB, kKeyBEncrypted),
            "No unencrypted PEM private key in the TLS key file 'C:\\tls\\a.key'");
  EXPECT_EQ(load(kCertA, ""),
            "No unencrypted PEM private key in the TLS key file 'C:\\tls\\a.key'");
  for (const char* ec : {kKeyEc, kKeyEcSec1})
    EXPECT_NE(load(kCertA, ec).find("is not an RSA key"), std::string::npos);
  const std::string notX509 = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(load(notX509, kKeyA),
            "Cannot use the TLS certificate file 'C:\\tls\\a.crt': not an X.509 certificate");
}

std::string TempDir() {
  char buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathA(sizeof buf, buf);
  std::string dir = std::string(buf, n) + "kestran-tls-" + std::to_string(::GetCurrentProcessId());
  ::CreateDirectoryA(dir.c_str(), nullptr);
  return dir + "\\";
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(Win32Schannel, FilePairIsLoadedAndRenewed) {
  const std::string dir = TempDir();
  WriteText(dir + "live.crt", kCertA);
  WriteText(dir + "live.key", kKeyA);
  EXPECT_NE(Raised([&] {
              TTlsCertStore(dir + "missing.crt", dir + "live.key");
            }).find("'" + dir + "missing.crt' in 'TLSCertificateFile'"),
            std::string::npos);
  EXPECT_NE(Raised([&] {
              TTlsCertStore(dir + "live.crt", dir + "missing.key");
            }).find("'" + dir + "missing.key' in 'TLSKeyFile'"),
            std::string::npos);

  TTlsCertStore store(dir + "live.crt", dir + "live.key");
  std::vector<std::string> events;
  store.OnEvent = [&](const std::string& t) { events.push_back(t); };
  // The background check stays out of the way; Refresh() does its work at once.
  store.SetCheckInterval(std::chrono::hours(1));
  auto first = store.Current();
  EXPECT_EQ(store.Current(), first);
  // A renewal written half-way (the new certificate, the old key) leaves the pair in use.
  WriteText(dir + "live.crt", kCertB);
  store.Refresh();
  EXPECT_EQ(store.Current(), first);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("the loaded certificate stays in use"), std::string::npos);
  WriteText(dir + "live.key", kKeyB);
  store.Refresh();
  auto renewed = store.Current();
  EXPECT_NE(renewed, first);
  char name[128] = {};
  ::CertGetNameStringA(renewed->Native().cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                       sizeof name);
  EXPECT_STREQ(name, "renewed.example.test");
  for (const char* f : {"live.crt", "live.key"}) ::DeleteFileA((dir + f).c_str());
  ::RemoveDirectoryA(dir.c_str());
}

// The local machine's "My" store, open for writing, with the certificates a test put there
// removed again at its end.
class MachineStore {
 public:
  MachineStore() {
    store_ =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"My");
  }
  ~MachineStore() {
    for (const auto& t : added_) Remove(t);
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  HCERTSTORE Handle() const { return store_; }
  // Writes the changes through to the registry, where other handles see them.
  void Commit() { ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr); }

  // Adds the certificate with its key's properties; its thumbprint.
  std::string Add(PCCERT_CONTEXT cert) {
    PCCERT_CONTEXT added = nullptr;
    if (!::CertAddCertificateContextToStore(store_, cert, CERT_STORE_ADD_REPLACE_EXISTING, &added))
      return "";
    std::string t = CertificateThumbprint(added);
    ::CertFreeCertificateContext(added);
    added_.push_back(t);
    Commit();
    return t;
  }

  PCCERT_CONTEXT Find(const std::string& thumbprint) {
    std::array<uint8_t, 20> h{};
    if (!ParseThumbprint(thumbprint, h)) return nullptr;
    CRYPT_HASH_BLOB blob{20, h.data()};
    return ::CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob,
                                        nullptr);
  }

  void Remove(const std::string& thumbprint) {
    if (PCCERT_CONTEXT c = Find(thumbprint)) ::CertDeleteCertificateFromStore(c);
    Commit();
  }

 private:
  HCERTSTORE store_ = nullptr;
  std::vector<std::string> added_;
};

TEST(Win32Schannel, ThumbprintNamesACertificateInTheMachineStore) {
  MachineStore my;
  ASSERT_NE(my.Handle(), nullptr) << ::GetLastError();
  // The key containers stay while the contexts live.
  auto a = TTlsServerContext::FromPem("'a'", kCertA, "'a'", kKeyA);
  auto b = TTlsServerContext::FromPem("'b'", kCertB, "'b'", kKeyB);
  const std::string ta = my.Add(a->Native().cert);
  ASSERT_EQ(ta.size(), 40u);

  std::string lower = ta;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto ctx = TTlsServerContext::FromThumbprint(lower);
  EXPECT_EQ(CertificateThumbprint(ctx->Native().cert), ta);
  EXPECT_TRUE(ctx->Native().haveHandle);

  EXPECT_EQ(Raised([] { TTlsServerContext::FromThumbprint("12345"); }),
            "Invalid certificate thumbprint '12345' in 'TLSCertificateThumbprint' (40 hex digits "
            "expected)");
  const std::string absent(40, '0');
  EXPECT_EQ(Raised([&] { TTlsServerContext::FromThumbprint(absent); }),
            "No certificate '" + absent +
                "' in 'TLSCertificateThumbprint' in the local machine's store 'My'");
  // A certificate without its private key cannot serve.
  auto blocks = ReadPemBlocks(kCertB);
  PCCERT_CONTEXT bare = nullptr;
  ASSERT_TRUE(::CertAddEncodedCertificateToStore(
      my.Handle(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(blocks[0].der.data()),
      static_cast<DWORD>(blocks[0].der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &bare));
  const std::string tb = CertificateThumbprint(bare);
  ::CertFreeCertificateContext(bare);
  my.Commit();
  EXPECT_EQ(Raised([&] { TTlsServerContext::FromThumbprint(tb); }),
            "The certificate '" + tb + "' in 'TLSCertificateThumbprint' has no private key");
  my.Remove(tb);
}

TEST(Win32Schannel, RenewalLinksLeadToTheNewestCertificate) {
  HCERTSTORE mem =
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  ASSERT_NE(mem, nullptr);
  auto add = [&](const char* pem) {
    auto der = ReadPemBlocks(pem)[0].der;
    PCCERT_CONTEXT c = nullptr;
    ::CertAddEncodedCertificateToStore(mem, X509_ASN_ENCODING,
                                       reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &c);
    return c;
  };
  PCCERT_CONTEXT a = add(kCertA);
  PCCERT_CONTEXT b = add(kCertB);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  std::array<uint8_t, 20> ha{}, hb{};
  ASSERT_TRUE(ParseThumbprint(CertificateThumbprint(a), ha));
  ASSERT_TRUE(ParseThumbprint(CertificateThumbprint(b), hb));
  auto newest = [&](const std::array<uint8_t, 20>& h) {
    PCCERT_CONTEXT c = NewestRenewal(mem, h);
    std::string t = CertificateThumbprint(c);
    if (c != nullptr) ::CertFreeCertificateContext(c);
    return t;
  };
  EXPECT_EQ(newest(ha), CertificateThumbprint(a));
  CRYPT_DATA_BLOB toB{20, hb.data()};
  ASSERT_TRUE(::CertSetCertificateContextProperty(a, CERT_RENEWAL_PROP_ID, 0, &toB));
  EXPECT_EQ(newest(ha), CertificateThumbprint(b));
  EXPECT_EQ(newest(hb), CertificateThumbprint(b));
  // A loop of links ends; a link to a certificate no longer there keeps the last found.
  CRYPT_DATA_BLOB toA{20, ha.data()};
  ASSERT_TRUE(::CertSetCertificateContextProperty(b, CERT_RENEWAL_PROP_ID, 0, &toA));
  EXPECT_EQ(newest(ha).size(), 40u);
  std::array<uint8_t, 20> gone{};
  gone.fill(0x11);
  CRYPT_DATA_BLOB toGone{20, gone.data()};
  ASSERT_TRUE(::CertSetCertificateContextProperty(b, CERT_RENEWAL_PROP_ID, 0, &toGone));
  EXPECT_EQ(newest(ha), CertificateThumbprint(b));
  EXPECT_EQ(newest(gone), "");
  ::CertFreeCertificateContext(a);
  ::CertFreeCertificateContext(b);
  ::CertCloseStore(mem, 0);
}

TEST(Win32Schannel, ThumbprintStoreIsCheckedInTheBackground) {
  MachineStore my;
  ASSERT_NE(my.Handle(), nullptr) << ::GetLastError();
  auto a = TTlsServerContext::FromPem("'a'", kCertA, "'a'", kKeyA);
  const std::string ta = my.Add(a->Native().cert);
  ASSERT_EQ(ta.size(), 40u);

  auto store = TTlsCertStore::FromThumbprint(ta);
  std::mutex lock;
  std::vector<std::string> events;
  store->OnEvent = [&](const std::string& t) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(t);
  };
  auto first = store->Current();
  store->SetCheckInterval(std::chrono::milliseconds(50));
  // Nothing changed: the same context, nothing reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(store->Current(), first);
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(events.empty());
  }
  // Taken out of the store: the loaded one stays, and the failure is reported once.
  my.Remove(ta);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(store->Current(), first);
  store.reset();  // ends the watch before the events' owner goes
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "No certificate '" + ta +
                           "' in 'TLSCertificateThumbprint' in the local machine's store 'My'; "
                           "the loaded certificate stays in use");
}

}  // namespace
}  // namespace kestran
