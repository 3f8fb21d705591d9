#include "launcher/NativeHost/uninstall/integratedbootstrap.h"

#include <cstring>
#include <string>
#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/uninstall_custody.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldIntegratedPurge {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Detail::fail;
using Detail::require;
using QuenfoldLauncher::Handle;
using QuenfoldLauncher::joinPath;

constexpr const wchar_t* kStagingSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr DWORD kAckLimit = 64;
constexpr ULONGLONG kHandOffWindow = 20000;
constexpr DWORD kAckPoll = 25;

// The player's consent; No is the default button, and only Yes goes on.
bool confirmed() {
  return MessageBoxW(nullptr,
                     L"Uninstall Quenfold and remove its data for this Windows user? Close the game and launcher before "
                     L"continuing.",
                     L"Uninstall Quenfold", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}
}  // namespace

void stage() {
  PrivateProbe::controllerToken();
  if (!confirmed()) return;
  handOff(Detail::imagePath());
}

void handOff(const std::wstring& image) {
  const Handle ownImage = QuenfoldLauncher::verifyPublisher(image, QuenfoldSetupPins::publisherPins());
  Detail::role(image, L"Quenfold.Setup");
  const std::wstring programFiles = Detail::programFiles();
  // Folders are held without delete sharing: neither can be moved or removed while this runs.
  const Handle programFilesFolder = Detail::open(programFiles, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  Detail::authority(programFilesFolder.get(), QuenfoldMachineStorage::ObjectRole::Administered);

  const std::wstring staging = joinPath(programFiles, L"QuenfoldUninstall-" + Detail::guid());
  {
    QuenfoldSetupStorage::Descriptor descriptor{kStagingSddl};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // A folder that exists already is never taken over: it may belong to someone else.
    if (!CreateDirectoryW(Detail::native(staging).c_str(), &attributes))
      fail("New exclusive uninstall staging", GetLastError());
  }
  const Handle stagingFolder = Detail::open(staging, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  PurgeWorkerCustody::privateAcl(stagingFolder.get());

  const std::wstring stagedImage = joinPath(staging, L"Quenfold.Setup.exe");
  {
    const Handle copy = QuenfoldFullPurgeNative::ControllerAckCreation::file(stagedImage);
    Detail::copy(ownImage.get(), copy.get());
    if (!FlushFileBuffers(copy.get())) fail("Flush signed uninstall copy", GetLastError());
  }
  const Handle stagedPin = QuenfoldLauncher::verifyPublisher(stagedImage, QuenfoldSetupPins::publisherPins());
  PurgeWorkerCustody::privateAcl(stagedPin.get());
  require(Detail::hash(stagedPin.get()) == Detail::hash(ownImage.get()), "Exact same signed Setup staged for uninstall");

  const Handle controller = launch(stagedImage, L"--uninstall-controller " + std::to_wstring(GetCurrentProcessId()));
  awaitAck(staging, controller.get());
}

void awaitAck(const std::wstring& staging, HANDLE controller) {
  const std::wstring ack = joinPath(staging, L"bootstrap.ack");
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (!Detail::absent(ack) && readAck(staging)) return;
    require(WaitForSingleObject(controller, 0) == WAIT_TIMEOUT, "Private controller admitted");
    require(GetTickCount64() < start + kHandOffWindow, "Private controller handoff deadline");
    Sleep(kAckPoll);
  }
}

bool readAck(const std::wstring& staging) {
  try {
    // The controller writes with read sharing only and keeps write access until the bytes are
    // flushed: until it closes the file, this open meets a sharing violation.
    const Handle ack = Detail::open(joinPath(staging, L"bootstrap.ack"), false, GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE);
    PurgeWorkerCustody::privateAcl(ack.get());
    const auto bytes = Detail::read(ack.get(), kAckLimit);
    const std::string expected = std::to_string(GetCurrentProcessId());
    require(bytes.size() == expected.size() && std::memcmp(bytes.data(), expected.data(), expected.size()) == 0,
            "Controller retains this bootstrap before exit");
    return true;
  } catch (const std::system_error& failure) {
    if (failure.code().category() == std::system_category() && failure.code().value() == ERROR_SHARING_VIOLATION)
      return false;
    throw;
  }
}

Handle launch(const std::wstring& image, const std::wstring& arguments) {
  std::wstring commandLine = L"\"" + image + L"\" " + arguments;
  const std::wstring folder = QuenfoldLauncher::parentPath(image);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(image.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &started))
    fail("Launch exact signed uninstall controller", GetLastError());
  const Handle thread{started.hThread};
  return Handle{started.hProcess};
}

}  // namespace QuenfoldIntegratedPurge
