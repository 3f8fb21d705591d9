/*
 * Creates folders and files below one root, either sealed through the maintenance code or with a
 * descriptor given as SDDL. Every relative path is turned into a Windows path, its missing parents
 * are created sealed from the top down, and then the object itself is created. An explicit
 * descriptor applies to that last object only. Failures of the direct Windows calls are thrown.
 */
#include "support/sealed_tree.h"

#include <windows.h>

#include <stdexcept>
#include <utility>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"

namespace quenfold::testing {
namespace {

void createDirectory(const std::wstring& path, const std::wstring& sddl) {
  QuenfoldSetupStorage::RestorePrivilege privilege;
  if (sddl.empty()) return QuenfoldSetupMaintenance::createDirectory(path);
  // Must outlive the create call, since the attributes only point to its memory.
  const QuenfoldSetupStorage::Descriptor descriptor(sddl.c_str());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  if (!CreateDirectoryW(path.c_str(), &attributes))
    throw std::runtime_error("sealed tree: cannot create a folder, error " + std::to_string(GetLastError()));
}

QuenfoldLauncher::Handle createFile(const std::wstring& path, const std::wstring& sddl) {
  QuenfoldSetupStorage::RestorePrivilege privilege;
  if (sddl.empty()) return QuenfoldSetupMaintenance::createFile(path);
  const QuenfoldSetupStorage::Descriptor descriptor(sddl.c_str());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  QuenfoldLauncher::Handle file{
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file.valid()) throw std::runtime_error("sealed tree: cannot create a file, error " + std::to_string(GetLastError()));
  return file;
}

}  // namespace

SealedTree::SealedTree(std::wstring root, const std::wstring& sddl) : root_(std::move(root)) {
  createDirectory(root_, sddl);
}

SealedTree SealedTree::existing(std::wstring root) {
  // The tag argument selects the private constructor, which stores the root without creating it.
  SealedTree tree(std::move(root), std::true_type{});
  return tree;
}

std::wstring SealedTree::path(const std::string& relative) const {
  std::wstring out = root_;
  if (relative.empty()) return out;
  out += L'\\';
  // Each byte becomes one character, without UTF-8 decoding. The unsigned cast keeps bytes from
  // 0x80 up from being sign-extended: 0xE9 becomes U+00E9.
  for (char c : relative) out += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

void SealedTree::parents(const std::string& relative) {
  // Stops at each slash, so "a/b/c.txt" checks "a", then "a/b", and leaves the last part to the
  // caller.
  for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    const std::wstring folder = path(relative.substr(0, slash));
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) createDirectory(folder, {});
  }
}

SealedTree& SealedTree::directory(const std::string& relative, const std::wstring& sddl) {
  parents(relative);
  createDirectory(path(relative), sddl);
  return *this;
}

SealedTree& SealedTree::file(const std::string& relative, const std::string& bytes, const std::wstring& sddl) {
  parents(relative);
  auto file = createFile(path(relative), sddl);
  DWORD written = 0;
  // Empty content skips the write and leaves a file of length zero; a short write counts as a
  // failure.
  if (!bytes.empty() && (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
                         written != bytes.size()))
    throw std::runtime_error("sealed tree: cannot write a file");
  return *this;
}

// A folder's entries carry OICI, so that children inherit them, and its broker mask adds the bit
// 0x20 to a file's mask. The P makes the DACL protected, which keeps entries of the parent folder
// out.
std::wstring reservationSddl(bool directory) {
  const std::wstring flags = directory ? L"OICI" : L"";
  const std::wstring broker = directory ? L"0x1200a9" : L"0x120089";
  return L"O:SYG:SYD:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";" + broker + L";;;" +
         QuenfoldSetupStorage::kBrokerServiceSid + L")";
}

}  // namespace quenfold::testing
