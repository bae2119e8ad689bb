/*
 * Validates a compile request in a fixed order and, when it passes, writes a short tagged record
 * in place of machine code. CompileShader clears the outputs, asks for an injected failure
 * message, then checks the profile and last the entry point. From the injected message on, each
 * refusal goes through one lambda that stores the text and returns E_FAIL. The injected message is
 * process-wide state, which its setter and getter reach under one mutex.
 */
#include "platform/gpu/shader.h"

#include <mutex>

#include "platform/gpu/faults.h"

namespace platform::gpu {
namespace {

constexpr const char* kProfiles[] = {"vs_5_0", "ps_5_0", "cs_5_0"};
constexpr uint8_t kMagic[4] = {'D', 'X', 'B', 'C'};

// True when the source has word as a whole identifier.
bool HasIdentifier(std::string_view source, std::string_view word) {
  // Setting bit 0x20 folds ASCII capitals onto small letters, so a single range test covers both
  // cases.
  auto ident = [](char c) { return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  // The search resumes one character on, so a rejected hit doesn't hide a later one: for "main" in
  // "mainPS main" the first hit fails on the 'P' and the second is accepted.
  for (size_t at = source.find(word); at != std::string_view::npos; at = source.find(word, at + 1)) {
    const bool startOk = at == 0 || !ident(source[at - 1]);
    const bool endOk = at + word.size() == source.size() || !ident(source[at + word.size()]);
    if (startOk && endOk) return true;
  }
  return false;
}

std::mutex failureMu;
std::string& Failure() {
  // Never deleted, so a call made while static objects are being destroyed still finds a live
  // string.
  static auto* message = new std::string;
  return *message;
}

}  // namespace

void SetShaderCompileFailure(const std::string& message) {
  std::lock_guard lock(failureMu);
  Failure() = message;
}

std::string detail::ShaderCompileFailure() {
  std::lock_guard lock(failureMu);
  return Failure();
}

HResult CompileShader(std::string_view source, std::string_view entry, std::string_view profile,
                      std::vector<uint8_t>* bytecode, std::string* errors) {
  if (bytecode) bytecode->clear();
  if (errors) errors->clear();
  // The null check comes after the clearing, so even this refusal leaves no stale text in errors.
  if (!bytecode) return E_INVALIDARG;
  auto fail = [&](std::string message) {
    if (errors) *errors = std::move(message);
    return E_FAIL;
  };
  // An injected failure wins over the real checks, whatever the profile or entry point.
  if (std::string injected = detail::ShaderCompileFailure(); !injected.empty()) return fail(injected);
  bool known = false;
  for (const char* p : kProfiles) known = known || profile == p;
  if (!known) return fail("error X3501: unknown profile '" + std::string(profile) + "'");
  if (entry.empty() || !HasIdentifier(source, entry))
    return fail("error X3501: '" + std::string(entry) + "': entrypoint not found");
  // Bytecode: the magic, then the profile and the entry point.
  bytecode->assign(kMagic, kMagic + 4);
  // Each name ends in a zero byte so that a reader can split them: "ps_5_0" with "main" gives 4 +
  // 6 + 1 + 4 + 1 = 16 bytes.
  bytecode->insert(bytecode->end(), profile.begin(), profile.end());
  bytecode->push_back(0);
  bytecode->insert(bytecode->end(), entry.begin(), entry.end());
  bytecode->push_back(0);
  return S_OK;
}

}  // namespace platform::gpu
