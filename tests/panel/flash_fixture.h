#pragma once
// What the recovery tests share: a package whose panel application names its version
// (as release images do, so a simulated panel that installs it runs that version) and
// the flash events as plain records.
#include <ostream>
#include <string>

#include "keys/signing.h"
#include "tools/pack/pack.h"

namespace nx7::panel::testing {

inline std::string versionedPackage(const std::string& version) {
  pack::Info info;
  info.rpVersion = version;
  return pack::SystemPackage(info, pack::DemoImages(info), testkeys::privateKey(), testkeys::kTestKeyID);
}

struct Ev {
  std::string stage, state, message;
  bool operator==(const Ev&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Ev& e) {
  return o << e.stage << "/" << e.state << " " << e.message;
}

}  // namespace nx7::panel::testing
