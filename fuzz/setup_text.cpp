// Texts the device setup reads: an INF file, the security descriptors it and device nodes
// carry, and an identity. An INF that reads names a class with a well-formed GUID; a refused
// one says why. A descriptor that does not parse grants nothing to anyone; one that parses
// grants every part of a set of rights it grants, and its answer does not depend on anything
// but the identity.
#include "fuzz/fuzz_support.h"
#include "platform/security/identity.h"
#include "platform/setup/device_nodes.h"

#include <cctype>
#include <vector>

namespace {

using namespace platform::security;

bool wellFormedGuid(const std::string& g) {
  static const char* shape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (g.size() != 38) return false;
  for (size_t i = 0; i < g.size(); ++i)
    if (shape[i] == 'X' ? !std::isxdigit(static_cast<unsigned char>(g[i])) : g[i] != shape[i]) return false;
  return true;
}

const std::vector<Identity>& identities() {
  static const std::vector<Identity> all = [] {
    std::vector<Identity> ids{Identity{}};  // no SID at all
    for (const char* text : {"system", "service", "user:console", "admin:someone", "user:other"}) {
      Identity id;
      if (!ParseIdentity(text, &id)) std::abort();
      ids.push_back(id);
    }
    return ids;
  }();
  return all;
}

void checkDescriptor(const std::string& sddl) {
  std::string error;
  const bool valid = ValidSecurityDescriptor(sddl, &error);
  FUZZ_CHECK(valid == error.empty());
  const uint32_t rights[] = {kGenericRead, kGenericWrite, kGenericExecute};
  for (const Identity& who : identities()) {
    std::string why;
    const bool all = AccessAllowed(sddl, who, kGenericAll, &why);
    if (!valid) {
      FUZZ_CHECK(!all && !why.empty());
      FUZZ_CHECK(!AccessAllowed(sddl, who, kGenericRead));
      continue;
    }
    // Nothing wanted is always granted; a granted set grants each of its parts.
    FUZZ_CHECK(AccessAllowed(sddl, who, 0));
    bool each = true;
    for (uint32_t r : rights) {
      const bool one = AccessAllowed(sddl, who, r);
      each = each && one;
      if (AccessAllowed(sddl, who, r | kGenericRead)) FUZZ_CHECK(one);
    }
    if (all) FUZZ_CHECK(each);
    FUZZ_CHECK(AccessAllowed(sddl, who, kGenericRead | kGenericWrite | kGenericExecute) == all);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  platform::setup::InfInfo info;
  std::string error;
  if (platform::setup::ReadInfText(text, &info, &error)) {
    FUZZ_CHECK(!info.className.empty());
    FUZZ_CHECK(wellFormedGuid(info.classGuid));
    for (const auto& model : info.models)
      if (!model.security.empty()) checkDescriptor(model.security);
  } else {
    FUZZ_CHECK(!error.empty());
  }

  checkDescriptor(text);

  Identity id;
  if (ParseIdentity(text, &id)) {
    FUZZ_CHECK(!id.sids.empty());
    FUZZ_CHECK(AccessAllowed(DefaultSecurityDescriptor(id), id, kGenericAll));
  }
  return 0;
}
