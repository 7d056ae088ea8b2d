#include "file_security.hpp"

#include <aclapi.h>

#include <memory>
#include <vector>

namespace corvath::platform {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// Rights that let a holder change the file, its name or who may access it.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                        FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                        GENERIC_ALL | MAXIMUM_ALLOWED;

// The SID of the user the process runs as (empty when the token cannot be read).
const std::vector<BYTE>& processUserSid() {
  static const std::vector<BYTE> sid = [] {
    std::vector<BYTE> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    const std::unique_ptr<void, HandleCloser> held(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return out;
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    out.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + ::GetLengthSid(user));
    return out;
  }();
  return sid;
}

bool isProcessUser(PSID sid) {
  const std::vector<BYTE>& user = processUserSid();
  return !user.empty() && ::EqualSid(sid, const_cast<BYTE*>(user.data()));
}

bool mayChangeAnything(PSID sid) {
  return isProcessUser(sid) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

bool ownedAndWritableOnlyByUser(HANDLE handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  // No access list at all lets everyone do everything.
  if (owner == nullptr || !isProcessUser(owner) || dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // Entries only passed on to new children, and denials, grant nothing here.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // a kind not understood: not relied on
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    PSID grantee = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kChangingRights) != 0 && !mayChangeAnything(grantee)) return false;
  }
  return true;
}

}  // namespace corvath::platform
