// Feeds one input to the signature check, the key loader and the version comparison,
// and checks what must hold for any input: no crash, the one refusal text, and that
// nothing but a canonical envelope under a trusted key is ever accepted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/sim/sim.h"
#include "core/encoding.h"
#include "sysbundle/signature.h"
#include "sysbundle/version.h"

namespace {

namespace sysbundle = ::nx7::sysbundle;
namespace core = ::nx7::core;

void check(bool ok) {
  if (!ok) std::abort();
}

// The envelope is the input up to its first line feed, the message the rest.
void envelope(std::string_view in) {
  const auto lf = in.find('\n');
  const std::string_view env = lf == std::string_view::npos ? in : in.substr(0, lf + 1);
  const std::string_view message = in.substr(env.size());

  static const sysbundle::KeyStore trusted{sysbundle::ProductionKeys(), ::nx7::backend::MockupKeys()};
  const auto r = sysbundle::verifySignature(message, env, trusted);
  if (!r) {
    check(r.error().message() == sysbundle::kSignatureError);
  } else {
    // Accepted: the envelope is the canonical one of its own members.
    const auto doc = ::nx7::json::parse(env.begin(), env.end());
    const auto kid = doc.at("kid").get<std::string>();
    const auto sig = doc.at("sig").get<std::string>();
    check(env == "{\"alg\":\"ES256\",\"kid\":\"" + kid + "\",\"sig\":\"" + sig + "\"}\n");
    check(sysbundle::ValidKeyID(kid));
    const auto raw = core::base64Decode(sig);
    check(raw && raw->size() == 64 && core::base64Encode(*raw) == sig);
  }
  // Without a production key nothing proves against the production store alone.
  if (sysbundle::ProductionKeys().empty()) check(!sysbundle::verifySignature(message, env));
}

// The whole input as a key file: listed under its stem or not at all.
void keyFile(std::string_view in) {
  const sysbundle::KeyStore store{{{"fuzz-key.pub", std::string(in)}, {"fuzz-key", std::string(in)}}, {}};
  const auto ring = sysbundle::TrustRing(store);
  check(ring.local.empty() && !ring.development);
  check(ring.production.empty() || ring.production == std::vector<std::string>{"fuzz-key"});
}

// The first two lines as installed and offered versions.
void versions(std::string_view in) {
  const auto lf = in.find('\n');
  const std::string_view a = in.substr(0, lf);
  const std::string_view b = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
  const auto second = b.substr(0, b.find('\n'));
  for (bool reinstall : {false, true}) {
    const auto s = sysbundle::Select(a, second, reinstall);
    check(int(s) >= 0 && int(s) <= 3);
    if (a.empty() || second.empty()) check(s == sysbundle::Selection::unknown);
    if (!reinstall && s == sysbundle::Selection::install) {
      // Without reinstall an install means a newer offer: the reverse is never one.
      check(sysbundle::Select(second, a, false) != sysbundle::Selection::install);
    }
  }
  if (!a.empty()) check(sysbundle::Select(a, a, false) == sysbundle::Selection::skip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  envelope(in);
  keyFile(in);
  versions(in);
  return 0;
}
