// The Windows layers, run under Wine: each answer is checked against an outside one (a known
// SHA-1 vector, openssl's signature, the adb client's public key, the system's own objects).
#include <winsock2.h>

#include <objbase.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "android/adb/adb.h"
#include "android/adb/adb_key.h"
#include "android/adb/android_device.h"
#include "android/adb/android_platform.h"
#include "app/crash.h"
#include "app/program.h"
#include "base/platform.h"
#include "blackberry/desktop_manager.h"
#include "tests/android/support/rsa_fixture_key.h"
#include "tests/windows/support/loopback_listener.h"

namespace kavlen {
namespace {

std::string TempFolder(const std::string& name) {
  char base[MAX_PATH];
  DWORD n = GetTempPathA(MAX_PATH, base);
  std::string folder =
      std::string(base, n) + "kavlen-" + name + "-" + std::to_string(GetCurrentProcessId());
  return folder;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

TEST(HashingLibraryTest, IsLoadedByNameAndGivesTheSha1OfAText) {
  std::unique_ptr<SharedLibrary> library =
      SharedLibrary::Load(kHashingLibrary, ProgramFolder() + "\\..\\bin");
  ASSERT_TRUE(library) << "sha1.dll beside the program";
  auto hash = reinterpret_cast<HashStringFunction>(library->Symbol(kHashingFunction));
  ASSERT_TRUE(hash);
  // FIPS 180 test vectors.
  EXPECT_STREQ(hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_STREQ(hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_FALSE(SharedLibrary::Load("no-such-library", ProgramFolder()));
}

TEST(InstanceLockTest, ASecondHolderFindsTheMutexUntilTheFirstLetsGo) {
  std::unique_ptr<InstanceLock> first, second;
  const std::string folder = TempFolder("lock");
  ASSERT_EQ(InstanceLock::Acquire(kInstanceLockName, &first, folder),
            InstanceLock::Result::kAcquired);
  EXPECT_EQ(InstanceLock::Acquire(kInstanceLockName, &second, folder),
            InstanceLock::Result::kAlreadyExists);
  first.reset();
  EXPECT_EQ(InstanceLock::Acquire(kInstanceLockName, &second, folder),
            InstanceLock::Result::kAcquired);
}

TEST(PlatformTest, FoldersAreTheSystemsOwn) {
  EXPECT_NE(UserDataFolder(), "");
  EXPECT_EQ(PathSeparator(), '\\');
  const std::string folder = TempFolder("folder");
  EXPECT_TRUE(MakeFolder(folder));
  EXPECT_TRUE(MakeFolder(folder));  // it exists: still a folder
  RemoveDirectoryA(folder.c_str());
}

struct PemCase {
  const char* name;
  const char* pem;
};

class CngKeyTest : public ::testing::TestWithParam<PemCase> {};

TEST_P(CngKeyTest, ReadsTheKeyAsTheAdbClientAndOpensslDo) {
  std::unique_ptr<AdbKey> key = AdbKeyFromPem(GetParam().pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->AndroidPublicKey(), testing::kFixtureAndroidPublicKey);
  std::vector<std::uint8_t> signature;
  ASSERT_TRUE(key->Sign(reinterpret_cast<const std::uint8_t*>(testing::kFixtureToken),
                        kAdbAuthTokenSize, &signature));
  // PKCS#1 v1.5 signatures are deterministic: openssl's is the answer.
  EXPECT_EQ(Hex(signature), testing::kFixtureSignatureHex);
  EXPECT_FALSE(
      key->Sign(reinterpret_cast<const std::uint8_t*>(testing::kFixtureToken), 19, &signature));
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, CngKeyTest,
                         ::testing::Values(PemCase{"Pkcs8", testing::kFixturePkcs8Pem},
                                           PemCase{"Pkcs1", testing::kFixturePkcs1Pem}),
                         [](const ::testing::TestParamInfo<PemCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CngKeyMadeTest, IsWrittenAsPemThatReadsBackAsTheSameKey) {
  std::string pem;
  std::unique_ptr<AdbKey> made = GenerateAdbKey(&pem);
  ASSERT_TRUE(made);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::unique_ptr<AdbKey> read = AdbKeyFromPem(pem);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->AndroidPublicKey(), made->AndroidPublicKey());
  std::vector<std::uint8_t> a, b;
  const std::uint8_t token[kAdbAuthTokenSize] = {1, 2, 3};
  ASSERT_TRUE(made->Sign(token, sizeof token, &a));
  ASSERT_TRUE(read->Sign(token, sizeof token, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 256u);
  WipeSecret(&pem);
  EXPECT_TRUE(pem.empty());
  EXPECT_FALSE(AdbKeyFromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(AdbKeyFilesTest, AreMadeWholeAndNeverReplaced) {
  const std::string folder = TempFolder("keys") + "\\a\\.android";
  ASSERT_TRUE(platform::MakeOwnerOnlyFolder(folder));
  const std::string file = folder + "\\adbkey";
  EXPECT_EQ(platform::CreateOwnerOnlyFile(file, "first"), platform::NewFileResult::kCreated);
  EXPECT_EQ(platform::CreateOwnerOnlyFile(file, "second"), platform::NewFileResult::kExists);
  char text[16] = {};
  FILE* in = std::fopen(file.c_str(), "rb");
  ASSERT_TRUE(in);
  std::size_t n = std::fread(text, 1, sizeof text - 1, in);
  std::fclose(in);
  EXPECT_EQ(std::string(text, n), "first");
  // Nothing but the key is left in the folder.
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  int files = 0;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  EXPECT_EQ(files, 1);
  DeleteFileA(file.c_str());
  EXPECT_NE(platform::UserAndHostName().find('@'), std::string::npos);
}

TEST(ProcessTableTest, ListsThisProcessAndEndsAChildWithTaskkill) {
  std::vector<ProcessEntry> processes;
  SystemError error = 0;
  ASSERT_TRUE(platform::ListProcesses(&processes, &error)) << error;
  bool self = false;
  for (const ProcessEntry& p : processes)
    if (p.id == GetCurrentProcessId()) self = p.name == "windows_layers_tests.exe";
  EXPECT_TRUE(self);

  // A child that waits for input that never comes.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
  SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = read;
  HANDLE nowhere = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  start.hStdOutput = nowhere;
  start.hStdError = nowhere;
  PROCESS_INFORMATION child{};
  char command[] = "cmd.exe /c pause";
  ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                             &child));
  CloseHandle(read);
  CloseHandle(nowhere);
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(platform::EndProcess(child.dwProcessId));
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  CloseHandle(write);
  EXPECT_FALSE(platform::EndProcess(GetCurrentProcessId()));
  EXPECT_FALSE(platform::EndProcess(0));
}

class TcpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    sockaddr_in address{};
    listener_ = testing::ListenOnLoopback(&address);
    ASSERT_NE(listener_, INVALID_SOCKET);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    closesocket(listener_);
    WSACleanup();
  }
  // The program's transport to the listener, and the device's end of it.
  void Connect(std::unique_ptr<AndroidTransport>* transport, SOCKET* peer) {
    SystemError error = 0;
    *transport = platform::OpenTcpDevice("127.0.0.1", port_, 5000, &error);
    ASSERT_TRUE(*transport) << error;
    *peer = accept(listener_, nullptr, nullptr);
    ASSERT_NE(*peer, INVALID_SOCKET);
  }

  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

TEST_F(TcpTransportTest, CarriesWholeTransfersAndAnEmptyReadOnSilence) {
  std::unique_ptr<AndroidTransport> transport;
  SOCKET peer = INVALID_SOCKET;
  ASSERT_NO_FATAL_FAILURE(Connect(&transport, &peer));

  const std::string header(24, 'h');
  ASSERT_TRUE(transport->Write(reinterpret_cast<const std::uint8_t*>(header.data()), 24));
  char got[24];
  int n = 0;
  while (n < 24) {
    int r = recv(peer, got + n, 24 - n, 0);
    ASSERT_GT(r, 0);
    n += r;
  }
  EXPECT_EQ(std::string(got, 24), header);

  // Sent in two pieces, read as one transfer of its whole length.
  send(peer, "0123456789", 10, 0);
  std::thread late([peer] {
    Sleep(100);
    send(peer, "abcdefghijklmn", 14, 0);
  });
  std::uint8_t buffer[24];
  std::uint32_t count = 0;
  EXPECT_TRUE(transport->Read(buffer, 24, &count));
  late.join();
  EXPECT_EQ(count, 24u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "0123456789abcdefghijklmn");

  // Nothing within the transfer time-out: an empty read, as a USB pipe gives.
  EXPECT_TRUE(transport->Read(buffer, 24, &count));
  EXPECT_EQ(count, 0u);

  closesocket(peer);
  EXPECT_FALSE(transport->Read(buffer, 24, &count));
  EXPECT_TRUE(transport->Close());
}

// The program closes the link while the device is still sending (at shutdown the phone's
// downloads go on). What the program wrote last reaches the device, and then the end of the
// stream: no reset, which a device that meets it while writing may answer by dropping what it
// had not read yet.
TEST_F(TcpTransportTest, ClosingWhileTheDeviceSendsEndsTheStreamInOrder) {
  std::unique_ptr<AndroidTransport> transport;
  SOCKET peer = INVALID_SOCKET;
  ASSERT_NO_FATAL_FAILURE(Connect(&transport, &peer));
  // Bytes from the device that the program never reads.
  const std::vector<char> unread(64 * 1024, 7);
  ASSERT_EQ(send(peer, unread.data(), static_cast<int>(unread.size()), 0),
            static_cast<int>(unread.size()));
  const std::string last = "the last message";
  ASSERT_TRUE(transport->Write(reinterpret_cast<const std::uint8_t*>(last.data()),
                               static_cast<std::uint32_t>(last.size())));
  std::thread closing([&transport] { EXPECT_TRUE(transport->Close()); });
  std::string got;
  char buffer[64];
  while (got.size() < last.size()) {
    int n = recv(peer, buffer, static_cast<int>(last.size() - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, last);
  EXPECT_EQ(recv(peer, buffer, 1, 0), 0) << "the end of the stream, error " << WSAGetLastError();
  // The device goes on writing a little while: a reset would show now.
  Sleep(300);
  EXPECT_EQ(send(peer, unread.data(), 1000, 0), 1000) << WSAGetLastError();
  Sleep(100);
  EXPECT_EQ(recv(peer, buffer, 1, 0), 0) << "no reset, error " << WSAGetLastError();
  closesocket(peer);  // the device ends its side; the close completes
  closing.join();
}

TEST_F(TcpTransportTest, ANoOneListeningPortIsReported) {
  SOCKET spare = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(spare, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int size = sizeof address;
  getsockname(spare, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(spare);  // the port is free again, and no one listens there
  SystemError error = 0;
  EXPECT_FALSE(platform::OpenTcpDevice("127.0.0.1", ntohs(address.sin_port), 2000, &error));
  EXPECT_NE(error, 0);
}

// The crash handler runs in a child (this program again, asked for this test alone) that
// faults; the parent finds the minidump it left in its folder.
TEST(CrashHandlerTest, AFaultLeavesAMinidumpAndEndsTheProcess) {
  if (std::getenv("KAVLEN_CRASH_CHILD")) {
    InstallCrashHandler(0);
    RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
    return;
  }
  const std::string folder = TempFolder("crash");
  ASSERT_TRUE(MakeFolder(folder));
  const std::string dump = folder + "\\" + kCrashReportName;
  DeleteFileA(dump.c_str());
  SetEnvironmentVariableA("KAVLEN_CRASH_CHILD", "1");
  // Built piece by piece: GCC 12 warns wrongly on a literal added before a string.
  std::string command(1, '"');
  command += ProgramPath();
  command += "\" --gtest_filter=CrashHandlerTest.AFaultLeavesAMinidumpAndEndsTheProcess";
  STARTUPINFOA start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION child{};
  BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                folder.c_str(), &start, &child);
  SetEnvironmentVariableA("KAVLEN_CRASH_CHILD", nullptr);
  ASSERT_TRUE(started);
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  char signature[4] = {};
  FILE* in = std::fopen(dump.c_str(), "rb");
  ASSERT_TRUE(in) << dump;
  std::size_t n = std::fread(signature, 1, sizeof signature, in);
  std::fclose(in);
  EXPECT_EQ(std::string(signature, n), "MDMP");
  DeleteFileA(dump.c_str());
  RemoveDirectoryA(folder.c_str());
}

TEST(VepnaAdapterTest, WithoutTheDriverTheDeviceIsNotThere) {
  int error = 0;
  EXPECT_FALSE(OpenAdapterDevice(kAdapterDefaultName, &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST(DesktopManagerTest, WithoutItsServerTheClassIsNotRegistered) {
  std::unique_ptr<DesktopManager> manager = CreateDesktopManager({});
  EXPECT_FALSE(Failed(manager->InitializeThread()));
  std::shared_ptr<DesktopManagerRoot> root;
  EXPECT_EQ(manager->CreateRoot(&root), kResultClassNotRegistered);
  EXPECT_FALSE(root);
  std::optional<std::string> text = manager->SystemMessage(kResultInvalidArgument);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->empty());
  EXPECT_NE(text->back(), '\n');
  CoUninitialize();
}

TEST(AndroidUsbTest, WithoutAnAndroidDriverTheClassHasNoDevice) {
  SystemError error = 0;
  EXPECT_EQ(platform::CheckUsbDriver(&error), UsbDriverState::kMissing);
  std::string path;
  EXPECT_EQ(platform::FindFirstUsbDevice(&path, &error), UsbSearchResult::kNone);
}

}  // namespace
}  // namespace kavlen
