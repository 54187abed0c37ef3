#pragma once
// Proof that a manifest was signed by a trusted key, and the trust ring that lists the
// keys. Pure: the only keys are those compiled into the program.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace nx7::sysbundle {

using core::Result;

// The one answer to every failed signature check: callers learn nothing about which
// step failed.
inline constexpr std::string_view kSignatureError = "Manifest signature is invalid or its key is not trusted";

// A file of a key folder: its name ("<kid>.pub"), its bytes, and where it came from
// (the folder of the build setting and the name, e.g. "keys/prod/vlm-nx7-prod-1.pub").
struct KeyFile {
  std::string name;
  std::string text;
  std::string from;
};

// The keys a program trusts: the production store (keys/prod) and, for the mockup
// only, local keys of its own backend.
struct KeyStore {
  std::vector<KeyFile> production;
  std::vector<KeyFile> local;
};

// The production key store compiled from the folder the build names (NX7_TRUSTED_KEYS_DIR,
// keys/prod unless set), generated at build time.
const std::vector<KeyFile>& ProductionKeys();
// The production store alone, as the real program uses it.
KeyStore CompiledKeys();

// Key ids: "^[a-z0-9][a-z0-9-]{2,40}$".
bool ValidKeyID(std::string_view kid);

// Checks the signature envelope against the exact message bytes; fails with
// kSignatureError whatever went wrong.
Result<> verifySignature(std::string_view message, std::string_view envelope, const KeyStore& keys);
inline Result<> verifySignature(std::string_view message, std::string_view envelope) {
  return verifySignature(message, envelope, CompiledKeys());
}

// What the program trusts, for the page.
struct Trust {
  std::vector<std::string> production;  // sorted key ids
  bool development = false;
  std::vector<std::string> local;  // sorted key ids
  // Where each listed key came from, by key id (the production key when an id is in
  // both rings: that one proves a signature).
  std::map<std::string, std::string> sources;
};
Trust TrustRing(const KeyStore& keys);
inline Trust TrustRing() { return TrustRing(CompiledKeys()); }

// Lists stay null while empty, as every list sent to the page.
void to_json(::nx7::json& j, const Trust& t);

}  // namespace nx7::sysbundle
