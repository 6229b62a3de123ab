// The lab's authentication: tokens, signatures checked against the trusted keys, offered keys
// recorded and allowed or not, malformed keys refused, and the same against Debian's adb
// client, whose keys and signatures no one here wrote. Keys come from "adb keygen"; the test
// signs with libcrypto itself.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/phone-lab/support/child_process.h"
#include "tests/phone-lab/support/lab_harness.h"
#include "tools/phone-lab/lab_auth.h"
#include "tools/phone-lab/options.h"

namespace phonelab {
namespace {

using testing::CommandResult;
using testing::kWaitMs;
using testing::Message;
using testing::RunCommand;
using testing::RunningLab;
using testing::TestHost;

constexpr int kAdbWaitMs = 30000;

class TempFolder {
 public:
  // mkdtemp writes the chosen name over the X's in pattern, so the array must be writable and is
  // read only after the call. If it fails, path_ stays empty, and the destructor then has nothing
  // to remove.
  TempFolder() {
    char pattern[] = "/tmp/phone-lab-auth-XXXXXX";
    path_ = ::mkdtemp(pattern) ? pattern : "";
  }
  ~TempFolder() {
    if (!path_.empty()) RunCommand({"rm", "-rf", "--", path_}, {}, kWaitMs);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a caller sees missing and empty files
// alike.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool AdbInstalled() {
  return ::access("/usr/bin/adb", X_OK) == 0;
}

// A key made by Debian's adb client: its private key for the test to sign with, and its line.
struct ClientKey {
  // Null when the key could not be made or read; users of MakeClientKey test this before they
  // sign. Copies of a ClientKey share the one EVP_PKEY, which is freed with the last of them.
  std::shared_ptr<EVP_PKEY> key;
  std::string line;  // as adbkey.pub holds it
  std::string pub_path;
};

// Runs "adb keygen", which writes the private key to `path` and the public line to `path`.pub,
// then loads both. If the command fails, the result comes back with a null key and empty strings.
// `name` may hold folders, as ".android/adbkey" does, so the parent folder is created first.
ClientKey MakeClientKey(const std::string& folder, const std::string& name) {
  ClientKey made;
  const std::string path = folder + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  CommandResult result =
      RunCommand({"adb", "keygen", path}, {"HOME=" + folder, "TMPDIR=" + folder}, kAdbWaitMs);
  if (result.exit_code != 0) return made;
  const std::string pem = ReadFile(path);
  // The BIO reads straight from pem's buffer without copying it, so pem has to live until
  // BIO_free.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // A PEM that does not parse stores a null pointer here, which callers notice in the same way as
  // a failed keygen.
  made.key.reset(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(in);
  made.pub_path = path + ".pub";
  made.line = ReadFile(made.pub_path);
  // With the line end gone, the line can be compared with the keys the lab records, and a test can
  // add exactly one NUL when it sends the key.
  while (!made.line.empty() && (made.line.back() == '\n' || made.line.back() == '\0'))
    made.line.pop_back();
  return made;
}

// The token signed as a phone expects (the token is the digest), or, with `hash_again`, the
// usual way for a message: SHA-1 of the token, which a phone refuses.
std::string Sign(EVP_PKEY* key, const std::string& token, bool hash_again = false) {
  // EVP_PKEY_get_size gives the largest signature the key can make. The signing call then sets
  // size to the length really written, and the return value is cut to that.
  std::vector<unsigned char> signature(EVP_PKEY_get_size(key));
  std::size_t size = signature.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(token.data());
  bool ok = false;
  if (hash_again) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // EVP_DigestSign hashes its input itself, so what gets signed is SHA-1 of the token and not
    // the token.
    ok = EVP_DigestSignInit(context, nullptr, EVP_sha1(), nullptr, key) == 1 &&
         EVP_DigestSign(context, signature.data(), &size, bytes, token.size()) == 1;
    EVP_MD_CTX_free(context);
  } else {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_sign takes its input as a finished digest. Naming SHA-1 as the signature digest
    // makes the PKCS#1 padding carry the SHA-1 identifier and lets OpenSSL refuse a token that is
    // not 20 bytes long. The init call must come first, since padding and digest are settings of
    // the signing operation.
    ok = EVP_PKEY_sign_init(context) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(context, EVP_sha1()) == 1 &&
         EVP_PKEY_sign(context, signature.data(), &size, bytes, token.size()) == 1;
    EVP_PKEY_CTX_free(context);
  }
  // Any failed OpenSSL step yields an empty string instead of a signature.
  return ok ? std::string(signature.begin(), signature.begin() + size) : std::string();
}

// False also when no message came, so a test can pass the result of Read or Handshake straight in.
bool IsToken(const std::optional<Message>& m) {
  return m && m->header.command == kAuth && m->header.arg0 == kAuthToken &&
         m->payload.size() == kTokenSize;
}

bool IsConnect(const std::optional<Message>& m) {
  return m && m->header.command == kCnxn;
}

// Gives each test two fresh keys and options under which the lab asks for authentication and knows
// only the first key. A skip or a failed assertion in SetUp keeps the test body from running, so
// the tests can use both keys without checking them.
class LabAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AdbInstalled()) GTEST_SKIP() << "Debian's adb client is not installed (package adb)";
    trusted_ = MakeClientKey(folder_.path(), "trusted");
    stranger_ = MakeClientKey(folder_.path(), "stranger");
    ASSERT_TRUE(trusted_.key && stranger_.key);
    options_.auth_required = true;
    options_.trusted_keys = {trusted_.line};
  }

  TempFolder folder_;
  ClientKey trusted_;
  ClientKey stranger_;
  LabOptions options_;
};

TEST_F(LabAuthTest, EveryConnectGetsAFreshTokenThatStaysOutOfTheLog) {
  RunningLab lab(options_);
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  std::optional<Message> first = host.Handshake();
  ASSERT_TRUE(IsToken(first));
  // A second CNXN on the same connection, before any signature, has to bring a new token and not
  // repeat the first.
  std::optional<Message> second = host.Handshake();
  ASSERT_TRUE(IsToken(second));
  EXPECT_NE(first->payload, second->payload);
  EXPECT_FALSE(lab.log().Contains(Printable(first->payload)));
  EXPECT_FALSE(lab.log().Contains(Printable(second->payload)));
  // Not online yet: services are not offered.
  host.Send(kOpen, 7, 0, std::string("shell:pm path kavlen.android\0", 29));
  // This CNXN also marks the end of the wait for the OPEN: had the lab answered the OPEN, that
  // answer would be read first below, and it would not be a token. The length 7 is given so that
  // the string keeps its closing NUL.
  host.Send(kCnxn, kVersionMin, 4096, std::string("host::\0", 7));
  ASSERT_TRUE(lab.log().WaitFor("OPEN before CNXN ignored"));
  EXPECT_TRUE(IsToken(host.Read()));
}

TEST_F(LabAuthTest, OnlyASignatureOfTheCurrentTokenByATrustedKeyConnects) {
  struct Case {
    const char* name;
    bool trusted_key;
    bool hash_again;
    bool old_token;
    bool connects;
  };
  // Each refused row differs from the accepted one in a single respect, so a refusal can be put
  // down to that respect alone.
  const Case cases[] = {
      {"trusted key", true, false, false, true},
      {"unknown key", false, false, false, false},
      {"token hashed again", true, true, false, false},
      {"signature of an earlier token", true, false, true, false},
  };
  for (const Case& c : cases) {
    RunningLab lab(options_);
    TestHost host;
    ASSERT_TRUE(host.Connect(lab.port()));
    std::optional<Message> token = host.Handshake();
    ASSERT_TRUE(IsToken(token)) << c.name;
    // Keeps the first token, because the old_token case signs it after the lab has moved on to
    // another.
    std::string signed_token = token->payload;
    if (c.old_token) {
      // A signature by the unknown key is refused and makes the lab issue a new token. The trusted
      // key's signature of the first token, sent next, is then correct in itself but out of date.
      host.Send(kAuth, kAuthSignature, 0, Sign(stranger_.key.get(), token->payload));
      std::optional<Message> next = host.Read();
      ASSERT_TRUE(IsToken(next)) << c.name;
    }
    EVP_PKEY* key = c.trusted_key ? trusted_.key.get() : stranger_.key.get();
    host.Send(kAuth, kAuthSignature, 0, Sign(key, signed_token, c.hash_again));
    std::optional<Message> answer = host.Read();
    EXPECT_EQ(IsConnect(answer), c.connects) << c.name;
    if (!c.connects) {
      EXPECT_TRUE(IsToken(answer)) << c.name;
      EXPECT_TRUE(lab.log().Contains("signature matches no trusted key")) << c.name;
      continue;
    }
    EXPECT_TRUE(answer->payload.starts_with("device::")) << c.name;
    EXPECT_TRUE(lab.log().Contains("signature verified with the key of")) << c.name;
    // A working shell service shows that the connection is really online, beyond the CNXN answer.
    EXPECT_EQ(host.Shell("pm path kavlen.android"), "package:/data/app/kavlen.android/base.apk\n")
        << c.name;
  }
}

TEST_F(LabAuthTest, AnOfferedKeyIsRecordedAndTrustedOnceTheUserAllowsIt) {
  struct Case {
    const char* name;
    std::uint32_t delay_ms;
  };
  for (const Case& c : {Case{"at once", 0}, Case{"after a delay", 200}}) {
    // Changes a copy, so the delay of one case stays out of the shared options. Each pass also
    // starts its own lab, where the stranger's key is unknown again although the previous lab came
    // to accept it.
    LabOptions options = options_;
    options.auth_accept_delay_ms = c.delay_ms;
    RunningLab lab(options);
    TestHost host;
    ASSERT_TRUE(host.Connect(lab.port()));
    std::optional<Message> token = host.Handshake();
    ASSERT_TRUE(IsToken(token)) << c.name;
    host.Send(kAuth, kAuthSignature, 0, Sign(stranger_.key.get(), token->payload));
    ASSERT_TRUE(IsToken(host.Read())) << c.name;
    // The key goes out with a closing NUL, which the lab strips: the recorded key is compared
    // below with the bare line.
    host.Send(kAuth, kAuthRsaPublicKey, 0, stranger_.line + std::string(1, '\0'));
    // Once the user allows the key, the lab answers with CNXN directly and asks for no further
    // signature. In the delayed case this read has to outlast the 200 ms.
    std::optional<Message> answer = host.Read();
    ASSERT_TRUE(IsConnect(answer)) << c.name;
    EXPECT_EQ(lab.lab().phone().OfferedKeys(), std::vector<std::string>{stranger_.line}) << c.name;
    EXPECT_TRUE(lab.log().Contains("the user allowed the key of")) << c.name;

    // From now on the phone knows the key: a new connection signs and is in.
    TestHost again;
    ASSERT_TRUE(again.Connect(lab.port()));
    std::optional<Message> next = again.Handshake();
    ASSERT_TRUE(IsToken(next)) << c.name;
    again.Send(kAuth, kAuthSignature, 0, Sign(stranger_.key.get(), next->payload));
    EXPECT_TRUE(IsConnect(again.Read())) << c.name;
  }
}

TEST_F(LabAuthTest, AKeyTheUserNeverAllowsLeavesTheHostOutside) {
  options_.auth_reject = true;
  RunningLab lab(options_);
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  ASSERT_TRUE(IsToken(host.Handshake()));
  host.Send(kAuth, kAuthRsaPublicKey, 0, stranger_.line + std::string(1, '\0'));
  // Waiting for the log line makes sure the offer has been handled before the recorded keys are
  // read. A refused key is still recorded as offered.
  ASSERT_TRUE(lab.log().WaitFor("the user does not allow the key"));
  EXPECT_EQ(lab.lab().phone().OfferedKeys(), std::vector<std::string>{stranger_.line});
  // Still outside: a new CNXN is asked for the key again.
  EXPECT_TRUE(IsToken(host.Handshake()));
}

// Takes the key's 524 bytes apart so that one field can be spoilt.
std::string Corrupt(const std::string& line, std::size_t offset, unsigned char flip) {
  // Only the base64 before the first space is decoded; the name after it is replaced at the end.
  // For 524 bytes that is 700 characters, or 175 groups of four, which decode to 525 bytes.
  // EVP_DecodeBlock counts the padding as a zero byte, hence the one taken off.
  const std::string encoded = line.substr(0, line.find(' '));
  std::string bytes(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  bytes.resize(static_cast<std::size_t>(n) - 1);  // 524 bytes carry one padding character
  // XOR with a mask other than zero is sure to change the byte, whatever the freshly made key
  // holds there.
  bytes[offset] = static_cast<char>(bytes[offset] ^ flip);
  // EVP_EncodeBlock also writes a closing NUL, which the extra byte makes room for. With 524 bytes
  // the buffer is 4 * 175 + 1 = 701 long, and the resize to the returned 700 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(m));
  return out + " someone@somewhere";
}

TEST_F(LabAuthTest, AKeyWhoseNumbersDisagreeIsRefused) {
  struct Case {
    const char* name;
    std::string line;
    const char* reason;
  };
  const std::string& good = trusted_.line;
  // The offsets follow the key's layout, little-endian: word count at 0, n0inv at 4, modulus at 8,
  // R squared at 264, exponent at 520. Flipping the lowest bit at 8 therefore makes the odd
  // modulus even, and 300 lies within R squared. The shortened line keeps 600 characters, which
  // decode to 450 bytes.
  const Case cases[] = {
      {"word count", Corrupt(good, 0, 0x01), "word count"},
      {"n0inv", Corrupt(good, 4, 0x10), "n0inv"},
      {"R squared", Corrupt(good, 300, 0x01), "R^2 mod n"},
      {"even modulus", Corrupt(good, 8, 0x01), "modulus"},
      {"exponent", Corrupt(good, 520, 0x04), "exponent"},
      {"cut short", good.substr(0, 600), "bytes instead of 524"},
      {"not base64", "QAAA*AAA", "not base64"},
      {"empty", "", "not base64"},
  };
  std::string why;
  // The untouched key must parse first; otherwise the refusals below could come from something
  // other than the spoilt field.
  ASSERT_TRUE(PhoneKey::Parse(good, &why)) << why;
  for (const Case& c : cases) {
    // Cleared so that a reason left by the previous case cannot satisfy the check.
    why.clear();
    EXPECT_FALSE(PhoneKey::Parse(c.line, &why)) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
  }

  // Offered on the wire, such a key is neither recorded nor put to the user.
  RunningLab lab(options_);
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  ASSERT_TRUE(IsToken(host.Handshake()));
  // cases[1] is the n0inv row, and the log line awaited next names that reason, so the order of
  // the table matters here.
  host.Send(kAuth, kAuthRsaPublicKey, 0, cases[1].line + std::string(1, '\0'));
  ASSERT_TRUE(lab.log().WaitFor("malformed public key ignored: n0inv"));
  EXPECT_TRUE(lab.lab().phone().OfferedKeys().empty());
}

TEST_F(LabAuthTest, TheAuthenticationSwitches) {
  const std::string keys = folder_.path() + "/keys";
  // The blank line between the two keys has to be skipped, since this file counts as two keys.
  std::ofstream(keys) << trusted_.line << "\n\n" << stranger_.line << "\n";
  const std::string bad = folder_.path() + "/bad";
  // One line that is no key spoils the whole file, even after a good one.
  std::ofstream(bad) << trusted_.line << "\nnot a key\n";
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::size_t trusted;
  };
  // Keys add up over repeated --trust switches without dropping duplicates: the keys file gives 2,
  // and trusted_.pub_path repeats one of them, making 3. --trust and --auth-reject are refused
  // without --auth, and a negative delay is refused too.
  const Case cases[] = {
      {{"--auth", "--trust", keys}, true, 2},
      {{"--auth", "--trust", keys, "--trust", trusted_.pub_path}, true, 3},
      {{"--auth", "--trust", bad}, false, 0},
      {{"--auth", "--trust", folder_.path() + "/missing"}, false, 0},
      {{"--trust", keys}, false, 0},
      {{"--auth-reject"}, false, 0},
      {{"--auth", "--auth-accept-delay", "1500", "--auth-reject"}, true, 0},
      {{"--auth", "--auth-accept-delay", "-1"}, false, 0},
  };
  for (const Case& c : cases) {
    ParsedOptions parsed;
    std::string error;
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(ParseOptions(c.args, &parsed, &error), c.ok) << shown << error;
    if (c.ok) {
      EXPECT_EQ(parsed.lab.trusted_keys.size(), c.trusted) << shown;
    }
  }
}

// Debian's adb client against the lab with authentication: its server, port, home and
// temporary folder are the test's own, and the server is stopped at the end.
class AdbClient {
 public:
  explicit AdbClient(const std::string& home)
      : home_(home), port_(std::to_string(testing::UnusedTcpPort())) {}
  // An adb server goes on running after the command that started it, so it has to be stopped
  // explicitly, through the same port.
  ~AdbClient() { Run({"kill-server"}); }
  CommandResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"adb", "-P", port_};
    argv.insert(argv.end(), args.begin(), args.end());
    // A maximum below the first emulator port keeps the server off other tests' listeners.
    return RunCommand(argv,
                      {"HOME=" + home_, "TMPDIR=" + home_, "ADB_LOCAL_TRANSPORT_MAX_PORT=5553"},
                      kAdbWaitMs);
  }

 private:
  std::string home_;
  std::string port_;
};

TEST_F(LabAuthTest, TheAdbClientSignsWithAKnownKeyOrOffersItsOwn) {
  struct Case {
    const char* name;
    bool lab_trusts_client;
    const char* log_line;
  };
  // Both routes end in a connected device, so only the log line tells whether the client signed
  // with a known key or had to offer its own.
  for (const Case& c : {Case{"known key", true, "signature verified with the key of"},
                        Case{"new key", false, "the user allowed the key of"}}) {
    // Declared before the lab and the client, so it is destroyed last: the adb server is stopped
    // before its home folder is removed.
    TempFolder home;
    // adb looks for its key at .android/adbkey under HOME. Making the key there beforehand lets
    // the test know which key the client will use, and add it to the lab's keys before the lab
    // starts.
    ClientKey client = MakeClientKey(home.path(), ".android/adbkey");
    ASSERT_TRUE(client.key) << c.name;
    LabOptions options = options_;
    if (c.lab_trusts_client) options.trusted_keys.push_back(client.line);
    RunningLab lab(options);
    AdbClient adb(home.path());
    const std::string serial = "127.0.0.1:" + std::to_string(lab.port());

    CommandResult connect = adb.Run({"connect", serial});
    ASSERT_EQ(connect.exit_code, 0) << c.name << ": " << connect.output;
    // Once the device is ready the handshake is over, so the log can be checked at once without
    // waiting for the line.
    ASSERT_EQ(adb.Run({"-s", serial, "wait-for-device"}).exit_code, 0) << c.name;
    EXPECT_TRUE(lab.log().Contains(c.log_line)) << c.name << "\n" << lab.log().All();
    EXPECT_EQ(adb.Run({"-s", serial, "shell", "pm", "path", "kavlen.android"}).output,
              "package:/data/app/kavlen.android/base.apk\n")
        << c.name;
    if (!c.lab_trusts_client) {
      // The lab read the client's offered key as the client's own adbkey.pub has it.
      std::vector<std::string> offered = lab.lab().phone().OfferedKeys();
      // Exactly one key is expected: the client may not offer it twice, and the lab may not record
      // it twice.
      ASSERT_EQ(offered.size(), 1u) << c.name;
      EXPECT_EQ(offered[0].substr(0, offered[0].find(' ')),
                client.line.substr(0, client.line.find(' ')))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace phonelab
