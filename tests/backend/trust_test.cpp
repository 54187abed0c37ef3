/*
 * Checks which signing keys each backend accepts. The keys of a backend are turned into a trust
 * ring, and one signed manifest is verified against both backends, so the ring alone decides the
 * outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/real/real.h"
#include "backend/sim/sim.h"
#include "keys/signing.h"
#include "sysbundle/signature.h"

namespace nx7::backend {
namespace {

bool lists(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(Trust, OnlyTheMockupTrustsTheTestKey) {
  const auto real = makeReal();
  const auto sim = makeSim();
  const sysbundle::Trust realRing = sysbundle::TrustRing(Keys(*real));
  EXPECT_FALSE(lists(realRing.production, testkeys::kTestKeyID));
  EXPECT_TRUE(realRing.local.empty());
  const sysbundle::Trust simRing = sysbundle::TrustRing(Keys(*sim));
  // The test key must be the only local key. Local trust is kept apart from production trust, so
  // accepting it here gives it no production standing.
  EXPECT_EQ(simRing.local, std::vector<std::string>{testkeys::kTestKeyID});
  // The mockup's key is never promoted to a production key.
  EXPECT_FALSE(lists(simRing.production, testkeys::kTestKeyID));
  EXPECT_FALSE(simRing.development);

  const std::string manifest = "vlm.format=1\nvlm.product=vlm-nx7-system\n";
  const std::string envelope = testkeys::sign(manifest);
  EXPECT_TRUE(sysbundle::verifySignature(manifest, envelope, Keys(*sim)));
  const auto viaReal = sysbundle::verifySignature(manifest, envelope, Keys(*real));
  ASSERT_FALSE(viaReal);
  // A validly made signature by an unknown key gets the general signature error.
  EXPECT_EQ(viaReal.error().message(), sysbundle::kSignatureError);
}

// Name and text must both match, or manifests signed by the test helper would fail in the mockup.
TEST(Trust, TheMockupKeyIsTheTestKeyOfTheTests) {
  ASSERT_EQ(MockupKeys().size(), 1u);
  EXPECT_EQ(MockupKeys()[0].name, testkeys::publicKey().name);
  EXPECT_EQ(MockupKeys()[0].text, testkeys::publicKey().text);
}

}  // namespace
}  // namespace nx7::backend
