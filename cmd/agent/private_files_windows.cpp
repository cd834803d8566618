#ifdef _WIN32

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <filesystem>
#include <memory>

#include "cmd/agent/private_files.hpp"
#include "cmd/agent/wide_text_windows.hpp"
#include "internal/base/log.hpp"

namespace agent {
namespace {

base::Error lastError(const std::string& what, const std::string& path, DWORD code = GetLastError()) {
  return base::NewError(base::Sprintf("%s %s: Windows error %lu", what.c_str(), path.c_str(), code));
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

// The SID of the account this process runs as ("S-1-5-18" for a service as LocalSystem).
std::wstring processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size > 0 ? size : 1]);
  std::wstring out;
  if (GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

// SYSTEM, Administrators and the agent's own account with full control;
// protected, so nothing the parent folder grants (ProgramData lets every user
// read) flows in. `inherit`: folders pass the list on to what is made inside.
LocalPtr privateDescriptor(bool inherit) {
  const wchar_t* flags = inherit ? L"OICI" : L"";
  std::wstring sddl = std::wstring(L"D:P(A;") + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
  const std::wstring user = processUserSid();
  if (!user.empty() && user != L"S-1-5-18") sddl += std::wstring(L"(A;") + flags + L";FA;;;" + user + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  return LocalPtr(sd);
}

// Who an access entry names, for the refusal's text.
std::string sidName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use;
  std::string text;
  if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    text = domainLen > 0 && domain[0] ? utf8FromWide(domain) + "\\" + utf8FromWide(name) : utf8FromWide(name);
  }
  wchar_t* sidText = nullptr;
  if (ConvertSidToStringSidW(sid, &sidText)) {
    text += text.empty() ? utf8FromWide(sidText) : " (" + utf8FromWide(sidText) + ")";
    LocalFree(sidText);
  }
  return text.empty() ? std::string("an unknown account") : text;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  unsigned char buf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  if (!CreateWellKnownSid(type, nullptr, buf, &size)) return false;
  return EqualSid(sid, buf) != FALSE;
}

}  // namespace

base::Result<std::FILE*> openPrivateAppendFile(const std::string& path) {
  LocalPtr sd = privateDescriptor(false);
  if (!sd) return lastError("security descriptor for", path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  HANDLE h = CreateFileW(wideFromUTF8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return base::NewError("open " + path + ": no descriptor for its handle");
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) {
    _close(fd);
    return base::NewError("open " + path + ": no stream for its descriptor");
  }
  return f;
}

base::Error makePrivateDirectory(const std::string& path, bool enforce) {
  const std::wstring w = wideFromUTF8(path);
  std::error_code ec;
  const std::filesystem::path dir(w);
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  LocalPtr sd = privateDescriptor(true);
  if (!sd) return lastError("security descriptor for", path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (CreateDirectoryW(w.c_str(), &sa)) return {};
  const DWORD code = GetLastError();
  if (code != ERROR_ALREADY_EXISTS) return lastError("create folder", path, code);
  if (!enforce) return {};
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) return lastError("access list for", path);
  DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(w.c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr);
  if (rc != ERROR_SUCCESS) return lastError("set the access list of", path, rc);
  return {};
}

base::Error replacePrivateFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".new";
  const std::wstring wtmp = wideFromUTF8(tmp);
  // A leftover would keep its own access list: CREATE_ALWAYS ignores ours then.
  DeleteFileW(wtmp.c_str());
  LocalPtr sd = privateDescriptor(false);
  if (!sd) return lastError("security descriptor for", tmp);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("create", tmp);
  DWORD written = 0;
  const BOOL ok = content.empty() ||
                  (WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                   written == content.size());
  const DWORD code = GetLastError();
  FlushFileBuffers(h);
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(wtmp.c_str());
    return lastError("write", tmp, code);
  }
  return renameReplacing(tmp, path);
}

base::Error checkPrivateFileAccess(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wideFromUTF8(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &dacl, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return lastError("read the access list of", path, rc);
  LocalPtr sd(raw);
  if (dacl == nullptr) return base::NewError(path + " has no access list: every user may read and change it");
  const std::wstring self = processUserSid();
  // Reading shows the password; writing picks the program every shell runs.
  constexpr DWORD kMatters = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ | GENERIC_WRITE |
                             GENERIC_ALL | WRITE_DAC | WRITE_OWNER | MAXIMUM_ALLOWED;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return lastError("read the access list of", path);
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // applies to what is made inside, not to this
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      return base::NewError(base::Sprintf("%s has an access entry of type %u that cannot be checked", path.c_str(),
                                          static_cast<unsigned>(header->AceType)));
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kMatters) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid)) continue;
    wchar_t* sidText = nullptr;
    bool isSelf = false;
    if (ConvertSidToStringSidW(sid, &sidText)) {
      isSelf = !self.empty() && self == sidText;
      LocalFree(sidText);
    }
    if (isSelf) continue;
    return base::NewError(path + " may be read or changed by " + sidName(sid) +
                          "; only SYSTEM, Administrators and the agent's account may");
  }
  return {};
}

base::Result<std::string> readWholeFile(const std::string& path) {
  HANDLE h = CreateFileW(wideFromUTF8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      base::Error err = lastError("read", path);
      CloseHandle(h);
      return err;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

base::Error renameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wideFromUTF8(from).c_str(), wideFromUTF8(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastError("move " + from + " to", to);
  }
  return {};
}

base::Error removeFileIfPresent(const std::string& path) {
  if (!DeleteFileW(wideFromUTF8(path).c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return lastError("remove", path, code);
  }
  return {};
}

void removeDirectoryIfEmpty(const std::string& path) { RemoveDirectoryW(wideFromUTF8(path).c_str()); }

}  // namespace agent

#endif
