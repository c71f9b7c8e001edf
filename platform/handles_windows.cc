#include "platform/handles_windows.h"

#include <aclapi.h>

#include <vector>

#include "platform/error.h"

namespace tessera {

std::wstring WideFromUtf8(const std::string& narrow) {
  if (narrow.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), &wide[0], n);
  return wide;
}

std::string Utf8FromWide(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &narrow[0], n, nullptr, nullptr);
  }
  return narrow;
}

namespace {

// The user and default owner of this process's token, read once.
struct TokenSids {
  std::vector<unsigned char> user;
  std::vector<unsigned char> owner;
  PSID User() const { return user.empty() ? nullptr : const_cast<unsigned char*>(user.data()); }
  PSID Owner() const { return owner.empty() ? nullptr : const_cast<unsigned char*>(owner.data()); }
};

std::vector<unsigned char> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, what, buffer.data(), size, &size)) buffer.clear();
  return buffer;
}

std::vector<unsigned char> CopySid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return {};
  std::vector<unsigned char> copy(GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) copy.clear();
  return copy;
}

const TokenSids& Sids() {
  static const TokenSids sids = [] {
    TokenSids s;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return s;
    const std::vector<unsigned char> user = TokenInformation(token, TokenUser);
    if (!user.empty()) s.user = CopySid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
    const std::vector<unsigned char> owner = TokenInformation(token, TokenOwner);
    if (!owner.empty()) s.owner = CopySid(reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner);
    CloseHandle(token);
    return s;
  }();
  return sids;
}

}  // namespace

SECURITY_ATTRIBUTES* OwnOnlySecurity() {
  struct Own {
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
  };
  static Own* own = [] {
    auto* o = new Own;
    PSID user = Sids().User();
    InitializeSecurityDescriptor(&o->descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (user != nullptr) {
      o->acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
      auto* acl = reinterpret_cast<ACL*>(o->acl.data());
      InitializeAcl(acl, static_cast<DWORD>(o->acl.size()), ACL_REVISION);
      AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user);
      // Protected: nothing a shared directory grants others is inherited.
      SetSecurityDescriptorDacl(&o->descriptor, TRUE, acl, FALSE);
      // Owned by the user itself, not by the token's default owner (an
      // elevated administrator's is the Administrators group).
      SetSecurityDescriptorOwner(&o->descriptor, user, FALSE);
      SetSecurityDescriptorControl(&o->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    o->attributes.nLength = sizeof(o->attributes);
    o->attributes.lpSecurityDescriptor = &o->descriptor;
    o->attributes.bInheritHandle = FALSE;
    return o;
  }();
  return &own->attributes;
}

namespace {

// The relative identifier of `sid`, or -1.
long RidOf(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return -1;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  return count == 0 ? -1 : static_cast<long>(*GetSidSubAuthority(sid, count - 1u));
}

// Calls `look` with the owner of the object open on `handle` (null when it
// has none or cannot be read); returns what `look` returns.
template <typename Look>
auto WithOwner(HANDLE handle, SE_OBJECT_TYPE type, Look look) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    owner = nullptr;
    descriptor = nullptr;
  }
  auto result = look(owner);
  if (descriptor != nullptr) LocalFree(descriptor);
  return result;
}

}  // namespace

bool IsOwnObject(HANDLE handle, SE_OBJECT_TYPE type) {
  return WithOwner(handle, type, [](PSID owner) {
    const TokenSids& sids = Sids();
    return owner != nullptr && ((sids.User() != nullptr && EqualSid(owner, sids.User())) ||
                                (sids.Owner() != nullptr && EqualSid(owner, sids.Owner())));
  });
}

long OwnerRidOf(HANDLE handle, SE_OBJECT_TYPE type) {
  return WithOwner(handle, type, [](PSID owner) {
    // The token's default owner stands for the user, as IsOwnObject takes it.
    const TokenSids& sids = Sids();
    if (owner != nullptr && sids.Owner() != nullptr && EqualSid(owner, sids.Owner())) return OwnUserRid();
    return RidOf(owner);
  });
}

bool IsOwnRegularFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (regular && IsOwnObject(handle, SE_FILE_OBJECT)) return true;
  SetLastError(static_cast<DWORD>(kErrorNotOurs));
  return false;
}

long OwnUserRid() { return RidOf(Sids().User()); }

}  // namespace tessera
