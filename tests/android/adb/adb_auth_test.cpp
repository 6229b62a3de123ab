// ADB authentication: the user's key (where it is kept, how it is made and read, its public
// form in the phone's layout, and what Debian's adb client makes of the same key), and the
// handshake with a phone that asks for the key, against a scripted phone that verifies every
// signature on its own.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "android/adb/adb.h"
#include "android/adb/adb_key.h"
#include "android/adb/android_device.h"
#include "process/state.h"
#include "tests/android/support/fake_adb_device.h"
#include "tests/fakes/recording_ui.h"
#include "tests/phone-lab/support/child_process.h"

namespace kavlen {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/kavlen-adb-key-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code error;
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// No test of this binary may reach the user's own key: whatever handshake a test runs, the key
// folder is one of the test run's own.
class KeyFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>();
    AdbKeyFolder = folder_->path() + "/default";
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<TempFolder> folder_;
};
::testing::Environment* const key_folder_environment =
    ::testing::AddGlobalTestEnvironment(new KeyFolderEnvironment);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned Mode(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string FirstField(const std::string& line) {
  return line.substr(0, line.find(' '));
}
std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The test's own use of libcrypto: reading keys, checking signatures and the phone's layout.
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Pkey PemKey(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(in);
  return Pkey(key, EVP_PKEY_free);
}

std::string PemOf(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  BIO* out = BIO_new(BIO_s_mem());
  static char password[] = "secret";
  PEM_write_bio_PrivateKey(out, key, cipher, nullptr, 0, nullptr, cipher ? password : nullptr);
  char* text = nullptr;
  long length = BIO_get_mem_data(out, &text);
  std::string pem(text, static_cast<std::size_t>(length));
  BIO_free(out);
  return pem;
}

Number KeyNumber(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  return Number(value, BN_free);
}

// A signature the phone accepts: PKCS#1 v1.5 over SHA-1's DigestInfo of the token taken as
// the digest.
bool PhoneAccepts(EVP_PKEY* key, const std::string& token, const std::vector<std::uint8_t>& sig) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  bool ok =
      context && EVP_PKEY_verify_init(context) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(context, EVP_sha1()) > 0 &&
      EVP_PKEY_verify(context, sig.data(), sig.size(),
                      reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
  EVP_PKEY_CTX_free(context);
  return ok;
}

// True when `sig` is a signature over SHA-1(token) instead: the token hashed once more.
bool SignsTheHashedToken(EVP_PKEY* key, const std::string& token,
                         const std::vector<std::uint8_t>& sig) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(context, nullptr, EVP_sha1(), nullptr, key) == 1 &&
      EVP_DigestVerify(context, sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

std::vector<std::uint8_t> Base64Decode(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.size());
  int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t padding = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Checks the phone's layout of `key`'s public half from the arithmetic's side: n0inv times n
// is -1 modulo 2^32, and rr is 2^4096 modulo n.
void ExpectPhoneLayout(const std::string& base64, EVP_PKEY* key) {
  std::vector<std::uint8_t> bytes = Base64Decode(base64);
  ASSERT_EQ(bytes.size(), 524u);
  EXPECT_EQ(Le32(bytes.data()), 64u);  // words of the modulus
  Number n = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  Number modulus(BN_lebin2bn(bytes.data() + 8, 256, nullptr), BN_free);
  EXPECT_EQ(BN_cmp(modulus.get(), n.get()), 0) << "modulus";
  std::uint32_t low_word = Le32(bytes.data() + 8);
  EXPECT_EQ(Le32(bytes.data() + 4) * low_word, 0xFFFFFFFFu) << "n0inv";
  Number rr(BN_lebin2bn(bytes.data() + 264, 256, nullptr), BN_free);
  Number two(BN_new(), BN_free), power(BN_new(), BN_free), expected(BN_new(), BN_free);
  BN_CTX* context = BN_CTX_new();
  BN_set_word(two.get(), 2);
  BN_set_word(power.get(), 4096);
  BN_mod_exp(expected.get(), two.get(), power.get(), n.get(), context);
  BN_CTX_free(context);
  EXPECT_EQ(BN_cmp(rr.get(), expected.get()), 0) << "R^2 mod n";
  EXPECT_EQ(Le32(bytes.data() + 520), 65537u);
}

// One key for the tests that need a key but not a new one: making keys is slow.
const std::string& SharedPem() {
  static const std::string pem = [] {
    std::string text;
    GenerateAdbKey(&text);
    return text;
  }();
  return pem;
}

bool AdbInstalled() {
  return access("/usr/bin/adb", X_OK) == 0 || access("/usr/local/bin/adb", X_OK) == 0;
}

// Debian's adb client on local commands only (keygen, pubkey), with a home of its own.
phonelab::testing::CommandResult RunAdb(const std::vector<std::string>& args,
                                        const std::string& home) {
  std::vector<std::string> argv = {"adb"};
  argv.insert(argv.end(), args.begin(), args.end());
  return phonelab::testing::RunCommand(
      argv, {"HOME=" + home, "TMPDIR=" + home, "ADB_LOCAL_TRANSPORT_MAX_PORT=5553"}, 30000);
}

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_folder_ = AdbKeyFolder;
    folder_ = temp_.path() + "/home/.android";
    AdbKeyFolder = folder_;
    ForgetUserAdbKey();
  }
  void TearDown() override {
    AdbKeyFolder = saved_folder_;
    ForgetUserAdbKey();
  }
  std::string KeyPath() const { return folder_ + "/adbkey"; }
  std::string PublicPath() const { return folder_ + "/adbkey.pub"; }
  void PlaceKey(const std::string& pem) {
    fs::create_directories(folder_);
    WriteFile(KeyPath(), pem);
  }

  TempFolder temp_;
  std::string folder_;

 private:
  std::string saved_folder_;
};

TEST_F(KeyTest, IsMadeOnFirstUseForTheUserAloneAndKeptForTheNextRun) {
  const AdbKey* key = UserAdbKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Mode(temp_.path() + "/home"), 0700u);
  EXPECT_EQ(Mode(folder_), 0700u);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  EXPECT_EQ(Mode(PublicPath()), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2)
      << "only adbkey and adbkey.pub";

  const std::string pem = ReadFile(KeyPath());
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  Pkey stored = PemKey(pem);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(EVP_PKEY_is_a(stored.get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(stored.get()), 2048);
  ExpectPhoneLayout(key->AndroidPublicKey(), stored.get());
  EXPECT_EQ(ReadFile(PublicPath()), AdbPublicKeyLine(*key) + "\n");

  // The next run reads the same key instead of making another.
  const std::string public_key = key->AndroidPublicKey();
  ForgetUserAdbKey();
  const AdbKey* again = UserAdbKey();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->AndroidPublicKey(), public_key);
  EXPECT_EQ(ReadFile(KeyPath()), pem);
}

TEST_F(KeyTest, SignsTheTokenAsTheDigestWithoutHashingItAgain) {
  PlaceKey(SharedPem());
  const AdbKey* key = UserAdbKey();
  ASSERT_NE(key, nullptr);
  Pkey verifier = PemKey(SharedPem());
  // A NUL at the end: the token is bytes, not text.
  const std::string token(
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\x00", 20);
  ASSERT_EQ(token.size(), kAdbAuthTokenSize);
  std::vector<std::uint8_t> signature;
  ASSERT_TRUE(
      key->Sign(reinterpret_cast<const std::uint8_t*>(token.data()), token.size(), &signature));
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(PhoneAccepts(verifier.get(), token, signature));
  EXPECT_FALSE(SignsTheHashedToken(verifier.get(), token, signature));

  for (std::size_t length : {0u, 19u, 21u, 32u}) {
    std::string wrong(length, 'x');
    EXPECT_FALSE(
        key->Sign(reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size(), &signature))
        << length << " bytes";
  }
}

TEST_F(KeyTest, AKeyFileThatCannotBeUsedIsLeftAsItIs) {
  Pkey small(EVP_RSA_gen(1024), EVP_PKEY_free);
  Pkey curve(EVP_EC_gen("P-256"), EVP_PKEY_free);
  struct Case {
    const char* name;
    std::string pem;
  };
  const Case cases[] = {
      {"not a key", "this is not a key\n"},
      {"a 1024-bit key", PemOf(small.get())},
      {"an elliptic-curve key", PemOf(curve.get())},
      {"an encrypted key", PemOf(PemKey(SharedPem()).get(), EVP_aes_128_cbc())},
      {"the public half only", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
      {"an empty file", ""},
  };
  for (const Case& c : cases) {
    PlaceKey(c.pem);
    ForgetUserAdbKey();
    EXPECT_EQ(UserAdbKey(), nullptr) << c.name;
    EXPECT_EQ(ReadFile(KeyPath()), c.pem) << c.name;
    EXPECT_FALSE(fs::exists(PublicPath())) << c.name;
  }

  fs::remove(KeyPath());
  fs::create_directories(KeyPath());  // a folder where the key should be
  ForgetUserAdbKey();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(UserAdbKey(), nullptr);
  // One trace line, ended like the program's other traces.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ADB key: " + KeyPath() + " cannot be read.\r\n");
  EXPECT_TRUE(fs::is_directory(KeyPath()));
}

TEST_F(KeyTest, TheFolderComesFromTheSettingTheEnvironmentOrTheHome) {
  struct SavedVariable {
    explicit SavedVariable(const char* name) : name(name) {
      const char* value = getenv(name);
      if (value) saved = value;
      had = value != nullptr;
    }
    ~SavedVariable() {
      if (had)
        setenv(name, saved.c_str(), 1);
      else
        unsetenv(name);
    }
    const char* name;
    std::string saved;
    bool had;
  } home("HOME"), user_home("ANDROID_USER_HOME");

  setenv("HOME", "/home/someone", 1);
  setenv("ANDROID_USER_HOME", "/elsewhere/android", 1);
  AdbKeyFolder = "/set/by/setting";
  EXPECT_EQ(CurrentAdbKeyFolder(), "/set/by/setting");
  AdbKeyFolder.clear();
  EXPECT_EQ(CurrentAdbKeyFolder(), "/elsewhere/android");
  setenv("ANDROID_USER_HOME", "", 1);
  EXPECT_EQ(CurrentAdbKeyFolder(), "/home/someone/.android");
  unsetenv("ANDROID_USER_HOME");
  EXPECT_EQ(CurrentAdbKeyFolder(), "/home/someone/.android");
}

TEST_F(KeyTest, TheNameOnTheKeyLineCannotBreakTheLine) {
  const char* saved = getenv("LOGNAME");
  std::string saved_value = saved ? saved : "";
  setenv("LOGNAME", "eve\nQAAAAfake other@host\t \x7f", 1);
  PlaceKey(SharedPem());
  const AdbKey* key = UserAdbKey();
  ASSERT_NE(key, nullptr);
  std::string line = AdbPublicKeyLine(*key);
  if (saved)
    setenv("LOGNAME", saved_value.c_str(), 1);
  else
    unsetenv("LOGNAME");

  EXPECT_EQ(line.rfind(key->AndroidPublicKey() + " eve_QAAAAfake_other@host___@", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1);
  EXPECT_EQ(line.find_first_of(std::string("\n\r\t\0", 4)), std::string::npos);
}

TEST_F(KeyTest, AKeyMadeByTheAdbClientIsReadAsItIs) {
  if (!AdbInstalled()) GTEST_SKIP() << "Debian's adb client is not installed (package adb)";
  fs::create_directories(folder_);
  phonelab::testing::CommandResult made = RunAdb({"keygen", KeyPath()}, temp_.path());
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::string adb_public = ReadFile(PublicPath());
  ASSERT_FALSE(adb_public.empty());

  const AdbKey* key = UserAdbKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->AndroidPublicKey(), FirstField(adb_public));
  EXPECT_EQ(ReadFile(PublicPath()), adb_public) << "the client's adbkey.pub stays as it was";
}

TEST_F(KeyTest, TheAdbClientDerivesTheSamePublicKeyFromAKeyTheProgramMade) {
  if (!AdbInstalled()) GTEST_SKIP() << "Debian's adb client is not installed (package adb)";
  const AdbKey* key = UserAdbKey();
  ASSERT_NE(key, nullptr);
  phonelab::testing::CommandResult derived = RunAdb({"pubkey", KeyPath()}, temp_.path());
  ASSERT_EQ(derived.exit_code, 0) << derived.output;
  // The client may log to the same output; its key line is the one that starts like ours.
  const std::string prefix = key->AndroidPublicKey().substr(0, 8);
  std::size_t at = derived.output.find(prefix);
  ASSERT_NE(at, std::string::npos) << derived.output;
  EXPECT_EQ(FirstField(derived.output.substr(at)), key->AndroidPublicKey());
}

// A phone with debugging secured, played on top of the fake device. It answers CNXN with a
// fresh TOKEN, checks every SIGNATURE against the program's key itself, connects when it
// trusts that key and the signature holds, and otherwise asks for the key again; an offered
// key is shown to its user, who allows it, never answers, or whose phone asks again.
enum class PhoneUser { kAllows, kNeverAnswers, kAsksAgain };

struct SecuredPhone {
  bool asks = true;  // false: CNXN straight away, as a phone without authentication
  bool trusts_key = false;
  PhoneUser user = PhoneUser::kAllows;
  std::function<void()> on_offer;

  std::vector<std::uint32_t> auth_kinds;  // AUTH kinds the program sent, in order
  std::vector<bool> signatures_hold;      // each signature against the program's key
  std::vector<std::string> offered;       // RSAPUBLICKEY payloads
  std::string token;
  int tokens = 0;
};

void SendToken(test::FakeAdbDevice* device, SecuredPhone* phone) {
  ++phone->tokens;
  phone->token.clear();
  for (std::uint32_t i = 0; i < kAdbAuthTokenSize; ++i)
    phone->token.push_back(static_cast<char>(phone->tokens * 37 + i * 11));
  device->QueueMessage(kAdbAuth, kAdbAuthToken, 0, test::Bytes(phone->token));
}

void Connect(test::FakeAdbDevice* device) {
  device->QueueMessage(kAdbCnxn, 0x01000001, 4096, test::Bytes("device::ro.product.name=lab;"));
}

void PlayPhone(test::FakeAdbDevice* device, std::shared_ptr<SecuredPhone> phone,
               std::shared_ptr<EVP_PKEY> program_key) {
  device->answer_automatically = false;
  device->on_message = [device, phone, program_key](const test::HostMessage& m) {
    if (m.header.command == kAdbCnxn) {
      if (phone->asks)
        SendToken(device, phone.get());
      else
        Connect(device);
      return;
    }
    if (m.header.command != kAdbAuth) return;
    phone->auth_kinds.push_back(m.header.arg0);
    if (m.header.arg0 == kAdbAuthSignature) {
      bool holds = PhoneAccepts(program_key.get(), phone->token, m.payload);
      phone->signatures_hold.push_back(holds);
      if (holds && phone->trusts_key)
        Connect(device);
      else
        SendToken(device, phone.get());
    } else if (m.header.arg0 == kAdbAuthRsaPublicKey) {
      phone->offered.push_back(m.PayloadText());
      if (phone->on_offer) phone->on_offer();
      if (phone->user == PhoneUser::kAllows) Connect(device);
      if (phone->user == PhoneUser::kAsksAgain) SendToken(device, phone.get());
    }
  };
}

class AuthHandshakeTest : public KeyTest {
 protected:
  void SetUp() override {
    KeyTest::SetUp();
    ResetProcessState();
    test::RecordPauses();
    AdbAuthWaitMs = 50;
    // Reads come back at once on the fake device: the wait for the phone's user must end by
    // its own bound, long before the device would count as unplugged.
    device->silent_reads_before_unplug = 1 << 30;
    phone = std::make_shared<SecuredPhone>();
  }
  void TearDown() override {
    AdbAuthWaitMs = kAdbAuthWaitDefaultMs;
    SetAndroidPause(nullptr);
    KeyTest::TearDown();
  }
  // The shared key as the user's key, and the phone set up to check signatures against it.
  void UseSharedKey() {
    PlaceKey(SharedPem());
    PlayPhone(&*device, phone,
              std::shared_ptr<EVP_PKEY>(PemKey(SharedPem()).release(), EVP_PKEY_free));
  }
  bool AskedTheUser() const {
    std::vector<std::string> shown = ui.History(kControlStatus);
    return std::find(shown.begin(), shown.end(), kAdbAllowDebuggingText) != shown.end();
  }

  RecordingUi ui;
  test::InstalledDevice device;
  std::shared_ptr<SecuredPhone> phone;
};

struct AuthCase {
  const char* name;
  bool asks;
  bool trusts_key;
  PhoneUser user;
  std::vector<std::uint32_t> program_sends;  // AUTH kinds
  bool connected;
  bool asks_user;  // the status that asks to allow the key on the phone
};

void PrintTo(const AuthCase& c, std::ostream* out) {
  *out << c.name;
}

class AuthTableTest : public AuthHandshakeTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthTableTest, AnswersThePhonesQuestions) {
  const AuthCase& c = GetParam();
  UseSharedKey();
  phone->asks = c.asks;
  phone->trusts_key = c.trusts_key;
  phone->user = c.user;
  AdbConnected = !c.connected;

  EXPECT_EQ(AdbHandshake(), c.connected);
  EXPECT_EQ(AdbConnected.load(), c.connected);
  EXPECT_EQ(phone->auth_kinds, c.program_sends);
  for (bool holds : phone->signatures_hold) EXPECT_TRUE(holds) << "a signature the key disowns";
  EXPECT_EQ(AskedTheUser(), c.asks_user);
  for (const std::string& offered : phone->offered)
    EXPECT_EQ(offered, FirstLine(ReadFile(PublicPath())) + std::string(1, '\0'));
  EXPECT_TRUE(AndroidDeviceOpen) << "the wait ends by its bound, not by losing the device";
  EXPECT_TRUE(device->Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Phones, AuthTableTest,
    ::testing::Values(
        AuthCase{"no_authentication", false, false, PhoneUser::kAllows, {}, true, false},
        AuthCase{"known_key", true, true, PhoneUser::kAllows, {kAdbAuthSignature}, true, false},
        AuthCase{"new_key_allowed",
                 true,
                 false,
                 PhoneUser::kAllows,
                 {kAdbAuthSignature, kAdbAuthRsaPublicKey},
                 true,
                 true},
        AuthCase{"new_key_never_allowed",
                 true,
                 false,
                 PhoneUser::kNeverAnswers,
                 {kAdbAuthSignature, kAdbAuthRsaPublicKey},
                 false,
                 true},
        AuthCase{"asked_again_after_the_offer",
                 true,
                 false,
                 PhoneUser::kAsksAgain,
                 {kAdbAuthSignature, kAdbAuthRsaPublicKey},
                 false,
                 true}),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

TEST_F(AuthHandshakeTest, APhoneThatDoesNotAskLeavesTheKeyFolderAlone) {
  PlayPhone(&*device, phone, nullptr);
  phone->asks = false;
  EXPECT_TRUE(AdbHandshake());
  EXPECT_FALSE(fs::exists(temp_.path() + "/home"));
}

TEST_F(AuthHandshakeTest, TheRetryAfterTheWaitConnectsOnceTheUserHasAllowed) {
  UseSharedKey();
  phone->user = PhoneUser::kNeverAnswers;
  ASSERT_FALSE(AdbHandshake());
  ASSERT_EQ(phone->offered.size(), 1u);

  phone->trusts_key = true;  // the user allowed the key after the wait had ended
  phone->auth_kinds.clear();
  EXPECT_TRUE(AdbHandshake());
  EXPECT_TRUE(AdbConnected);
  EXPECT_EQ(phone->auth_kinds, std::vector<std::uint32_t>{kAdbAuthSignature});
}

TEST_F(AuthHandshakeTest, StoppingTheProgramEndsTheWaitForTheUser) {
  UseSharedKey();
  phone->user = PhoneUser::kNeverAnswers;
  phone->on_offer = [] { KeepRunning = false; };
  AdbAuthWaitMs = 10 * 60 * 1000;
  // Were the stop not seen, the silent reads would run out and the device count as gone.
  device->silent_reads_before_unplug = 100000;
  EXPECT_FALSE(AdbHandshake());
  EXPECT_TRUE(AndroidDeviceOpen);
}

TEST_F(AuthHandshakeTest, ATokenWithoutDataCheckIsAnswered) {
  PlaceKey(SharedPem());
  device->answer_automatically = false;
  std::vector<std::uint8_t> token(kAdbAuthTokenSize, 0x5A);
  std::vector<std::uint8_t> header = test::HeaderBytes(kAdbAuth, kAdbAuthToken, 0, token);
  std::fill(header.begin() + 16, header.begin() + 20, 0);
  device->QueueTransfer(header);
  device->QueueTransfer(token);
  Connect(&*device);
  EXPECT_TRUE(AdbHandshake());
  ASSERT_EQ(device->MessagesOf(kAdbAuth).size(), 1u);
  EXPECT_EQ(device->MessagesOf(kAdbAuth)[0].header.arg0, kAdbAuthSignature);
}

TEST_F(AuthHandshakeTest, WithoutAUsableKeyTheHandshakeFailsAndTheFileStays) {
  PlaceKey("not a key\n");
  device->answer_automatically = false;
  device->QueueMessage(kAdbAuth, kAdbAuthToken, 0, std::vector<std::uint8_t>(20, 1));
  EXPECT_FALSE(AdbHandshake());
  EXPECT_TRUE(device->MessagesOf(kAdbAuth).empty());
  EXPECT_EQ(ReadFile(KeyPath()), "not a key\n");
}

struct MalformedCase {
  const char* name;
  std::uint32_t kind;
  std::size_t length;
  bool wrong_check;
  bool after_signature;  // a good TOKEN and the program's SIGNATURE come first
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
  *out << c.name;
}

class MalformedAuthTest : public AuthHandshakeTest,
                          public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedAuthTest, FailsTheHandshakeAndStaysInStep) {
  const MalformedCase& c = GetParam();
  PlaceKey(SharedPem());
  device->answer_automatically = false;
  if (c.after_signature)
    device->QueueMessage(kAdbAuth, kAdbAuthToken, 0, std::vector<std::uint8_t>(20, 7));
  std::vector<std::uint8_t> payload(c.length);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 3);
  std::vector<std::uint8_t> header = test::HeaderBytes(kAdbAuth, c.kind, 0, payload);
  if (c.wrong_check) header[16] ^= 1;
  device->QueueTransfer(header);
  if (!payload.empty()) device->QueueTransfer(payload);
  Connect(&*device);  // the answer the next attempt reads
  AdbConnected = true;

  EXPECT_FALSE(AdbHandshake());
  EXPECT_FALSE(AdbConnected);
  std::vector<std::uint32_t> sent;
  for (const test::HostMessage& m : device->MessagesOf(kAdbAuth)) sent.push_back(m.header.arg0);
  EXPECT_EQ(sent, c.after_signature ? std::vector<std::uint32_t>{kAdbAuthSignature}
                                    : std::vector<std::uint32_t>{});
  EXPECT_FALSE(AskedTheUser());
  // The malformed message was read to its end: the next handshake reads the next message.
  EXPECT_TRUE(AdbHandshake());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MalformedAuthTest,
    ::testing::Values(
        MalformedCase{"token_of_19_bytes", kAdbAuthToken, 19, false, false},
        MalformedCase{"token_of_21_bytes", kAdbAuthToken, 21, false, false},
        MalformedCase{"empty_token", kAdbAuthToken, 0, false, false},
        MalformedCase{"token_with_a_wrong_sum", kAdbAuthToken, 20, true, false},
        MalformedCase{"token_beyond_the_largest_payload", kAdbAuthToken, 5000, false, false},
        MalformedCase{"signature_from_the_device", kAdbAuthSignature, 256, false, false},
        MalformedCase{"public_key_from_the_device", kAdbAuthRsaPublicKey, 700, false, false},
        MalformedCase{"unknown_kind_0", 0, 20, false, false},
        MalformedCase{"unknown_kind_4", 4, 20, false, false},
        MalformedCase{"second_token_cut_short", kAdbAuthToken, 19, false, true}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace kavlen
