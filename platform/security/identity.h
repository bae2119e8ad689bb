#pragma once
// Who a process is, for the access rules of named objects and device
// interfaces. Everything here runs as one Unix user, so file modes would prove
// nothing: each process carries a simulated identity instead, taken from
// QEL_IDENTITY ("user[:name]", "admin[:name]", "system", "service"; default
// "user:console"; a user or admin without a name is the console user). The
// interactive console session belongs to the user named by QEL_CONSOLE_USER
// (default "console"). Every user identity is interactive (IU); admins are
// also in BA; system is SY and BA; service is LS only.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::security {

// Generic access rights as security descriptors grant them.
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kGenericExecute = 0x20000000u;  // includes waiting on an event
inline constexpr uint32_t kGenericAll = 0x10000000u;

// Well-known SIDs and their SDDL aliases.
inline constexpr const char* kSidSystem = "S-1-5-18";          // SY
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";  // BA
inline constexpr const char* kSidInteractive = "S-1-5-4";      // IU
inline constexpr const char* kSidLocalService = "S-1-5-19";    // LS

struct Identity {
  std::string user;               // account name; empty for system and service
  std::vector<std::string> sids;  // the user's own SID first, then its groups
};

// The calling process's identity (read again only when QEL_IDENTITY changes).
// A malformed QEL_IDENTITY gives an identity without SIDs, granted only what
// WD (everyone) is granted.
const Identity& CurrentIdentity();
// Parses a QEL_IDENTITY value; false for an unknown form.
bool ParseIdentity(const std::string& text, Identity* out);
// A user's SID, stable for the name.
std::string UserSid(const std::string& user);
// SID of the user of the interactive console session.
std::string ConsoleUserSid();

// Evaluates a security descriptor's DACL ("D:P(A;;GA;;;SY)(A;;GRGW;;;IU)...";
// rights GA, GR, GW, GX in any combination or a hex mask "0x..."; trustees as
// aliases SY, BA, IU, LS, WD or SID strings) for the identity. Entries apply in
// order, as the system applies them: a matching deny entry that names a bit
// not yet granted refuses access; matching allow entries grant their bits.
// True when every bit of desired is granted (GA stands for GR, GW and GX). A
// malformed descriptor grants nothing and sets *error.
bool AccessAllowed(const std::string& sddl, const Identity& who, uint32_t desired, std::string* error = nullptr);
bool ValidSecurityDescriptor(const std::string& sddl, std::string* error = nullptr);
// What an object created without a descriptor gets: full access for SYSTEM,
// administrators and the creating identity's own SID.
std::string DefaultSecurityDescriptor(const Identity& creator);

}  // namespace platform::security
