#pragma once
// Packages for the bundle reader's tests, made with the package builder and signed with
// the test key. A Recipe names what differs from a valid package at each stage of its
// making: images, manifest keys, manifest text, signature, members, bytes.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys/signing.h"
#include "sysbundle/bundle.h"
#include "tools/pack/pack.h"

namespace nx7::sysbundle::fixture {

inline const std::string& testPem() {
  static const std::string pem =
      testkeys::readFile(testkeys::folder() / (std::string(testkeys::kTestKeyID) + ".pem"));
  return pem;
}

// The test key as the mockup trusts it: a local key, no production key.
inline KeyStore testStore() { return KeyStore{{}, {testkeys::publicKey()}}; }

struct Recipe {
  pack::Info info;
  size_t rpAppSize = 4096;
  std::function<void(pack::Images&)> images;
  std::function<void(pack::Keys&)> keys;
  std::function<void(std::string&)> manifest;
  std::function<void(std::string&)> signature;
  std::function<void(std::vector<pack::Member>&)> members;
  std::function<void(std::string&)> bytes;

  std::string build() const {
    pack::Images im = pack::DemoImages(info, rpAppSize);
    if (images) images(im);
    pack::Keys k = pack::ManifestKeys(info, im);
    if (keys) keys(k);
    std::string text = pack::ManifestText(k);
    if (manifest) manifest(text);
    std::string sig = pack::Sign(text, testPem(), testkeys::kTestKeyID);
    if (signature) signature(sig);
    auto m = pack::Members(text, sig, im, info);
    if (members) members(m);
    std::string out = pack::Ustar(m);
    if (bytes) bytes(out);
    return out;
  }
};

inline pack::Info wifiInfo() {
  pack::Info i;
  i.product = "vlm-nx7-wifi";
  return i;
}

// ---- manifest key edits ----

using KeyEdit = std::function<void(pack::Keys&)>;

// Replaces the value, or appends the key when it is not there.
inline KeyEdit set(std::string key, std::string value) {
  return [=](pack::Keys& k) {
    for (auto& [name, v] : k) {
      if (name == key) {
        v = value;
        return;
      }
    }
    k.emplace_back(key, value);
  };
}
inline KeyEdit drop(std::string key) {
  return [=](pack::Keys& k) { std::erase_if(k, [&](const auto& kv) { return kv.first == key; }); };
}
inline KeyEdit append(std::string key, std::string value) {
  return [=](pack::Keys& k) { k.emplace_back(key, value); };
}
inline KeyEdit all(std::vector<KeyEdit> edits) {
  return [=](pack::Keys& k) {
    for (const auto& e : edits) e(k);
  };
}
inline std::string valueOf(const pack::Keys& k, const std::string& key) {
  for (const auto& [name, v] : k) {
    if (name == key) return v;
  }
  return {};
}

// ---- archive bytes ----

inline uint64_t octalField(const std::string& tar, size_t at, size_t len) {
  return std::strtoull(tar.substr(at, len).c_str(), nullptr, 8);
}

// Offset of the header of the named member (npos when there is none).
inline size_t headerOf(const std::string& tar, std::string_view name) {
  for (size_t pos = 0; pos + 512 <= tar.size() && tar[pos] != '\0';) {
    const uint64_t size = octalField(tar, pos + 124, 12);
    if (std::string_view(tar.data() + pos) == name) return pos;
    pos += 512 + (size + 511) / 512 * 512;
  }
  return std::string::npos;
}

// Writes a header's checksum again after an edit, the way tar writes it.
inline void reseal(std::string& tar, size_t header) {
  tar.replace(header + 148, 8, 8, ' ');
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += uint8_t(tar[header + i]);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  tar.replace(header + 148, 6, field, 6);
  tar[header + 154] = '\0';
}

// A header edit of the named member, sealed again unless asked not to.
inline std::function<void(std::string&)> editHeader(std::string name, std::function<void(std::string& h)> edit,
                                                    bool sealAgain = true) {
  return [=](std::string& tar) {
    const size_t at = headerOf(tar, name);
    std::string h = tar.substr(at, 512);
    edit(h);
    tar.replace(at, 512, h);
    if (sealAgain) reseal(tar, at);
  };
}

// Little-endian words in test images.
inline void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}

// ---- tables ----

// A package and what Parse answers: accepted when `error` is empty.
struct Case {
  std::string what;
  Recipe recipe;
  std::string error;
};

inline void expectResult(const core::Result<Bundle>& r, const std::string& error) {
  if (error.empty()) {
    EXPECT_TRUE(r) << "refused: " << (r ? "" : r.error().message());
  } else {
    ASSERT_FALSE(r) << "accepted, expected: " << error;
    EXPECT_EQ(r.error().message(), error);
  }
}

inline void runParse(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pkg = c.recipe.build();
    expectResult(Parse(pkg, testStore()), c.error);
  }
}

}  // namespace nx7::sysbundle::fixture
