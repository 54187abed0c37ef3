// Update sources, catalog folders, file locations and redirects: the checks that run
// before anything is fetched.
#include <gtest/gtest.h>

#include "core/text.h"
#include "online/online.h"
#include "online/url.h"

namespace nx7::online {
namespace {

// All repository refusals share this one text, and it is compared in full, so a change of wording
// has to be made here too.
constexpr std::string_view kBadRepository =
    "Enter an HTTPS repository root without credentials, query, fragment or relative path segments.";

// The repository is tidied before it is judged, by trimming outer white space and trailing
// slashes. The channel gets no such help and must match exactly, which is why " beta" and
// "Production" are refused.
TEST(Normalize, CleansOrRefusesRepositoriesAndChannels) {
  struct Case {
    std::string repository, channel;
    std::string want;  // the cleaned repository, or the error text
    bool ok;
  };
  // A string_view does not convert implicitly to std::string, so the rows need this copy to fill
  // their text member.
  const std::string bad(kBadRepository);
  // Slashes at the end are trimmed, but a double slash inside the path is refused. Dot segments
  // are refused rather than resolved, and "%2e%2e" is refused without being decoded. The scheme
  // must be written in lower case here, while CheckRedirect accepts "HTTPS".
  const Case cases[] = {
      {"https://updates.example.test", "production", "https://updates.example.test", true},
      {"  https://updates.example.test///  ", "beta", "https://updates.example.test", true},
      {"\thttps://updates.example.test/mirror/nx/\n", "production", "https://updates.example.test/mirror/nx", true},
      {"https://updates.example.test:8443", "production", "https://updates.example.test:8443", true},
      {"https://[::1]:8443/a", "production", "https://[::1]:8443/a", true},
      {"http://updates.example.test", "production", bad, false},
      {"ftp://updates.example.test", "production", bad, false},
      {"HTTPS://updates.example.test", "production", bad, false},
      {"updates.example.test", "production", bad, false},
      {"https://", "production", bad, false},
      {"https://:8443", "production", bad, false},
      {"https://user:pw@updates.example.test", "production", bad, false},
      {"https://user@updates.example.test", "production", bad, false},
      {"https://updates.example.test/a/../b", "production", bad, false},
      {"https://updates.example.test/..", "production", bad, false},
      {"https://updates.example.test/./a", "production", bad, false},
      {"https://updates.example.test/a//b", "production", bad, false},
      {"https://updates.example.test/a?x=1", "production", bad, false},
      {"https://updates.example.test/a#top", "production", bad, false},
      {"https://updates.example.test/a%2e%2e", "production", bad, false},
      {"https://updates.example.test\\a", "production", bad, false},
      {"https://updates.example.test/a b", "production", bad, false},
      {"https://updates.example.test:port", "production", bad, false},
      {"", "production", bad, false},
      {"https://updates.example.test", "Production", "Choose production or beta.", false},
      {"https://updates.example.test", " beta", "Choose production or beta.", false},
      {"https://updates.example.test", "", "Choose production or beta.", false},
      // The repository is judged first.
      {"http://updates.example.test", "nightly", bad, false},
  };
  for (const auto& c : cases) {
    const auto r = Normalize(core::Source{c.repository, c.channel});
    if (c.ok) {
      // The assertion has to stop the test because the next lines read through the result. The
      // streamed error text is evaluated only when the assertion fails, which is when there is an
      // error to read.
      ASSERT_TRUE(r) << c.repository << " " << r.error().message();
      EXPECT_EQ(r->Repository, c.want) << c.repository;
      EXPECT_EQ(r->Channel, c.channel);
    } else {
      ASSERT_FALSE(r) << c.repository << " " << c.channel;
      EXPECT_EQ(r.error().message(), c.want) << c.repository << " " << c.channel;
    }
  }
}

// The folder always ends in a slash here. Resolve and CheckRedirect are given bases of the same
// shape below, so file names can be appended directly.
TEST(Base, IsTheKindAndChannelFolderOfTheRepository) {
  EXPECT_EQ(Base({"https://updates.example.test", "production"}, "firmware"),
            "https://updates.example.test/nx7/firmware/production/");
  // The slash at the end of the repository is not doubled: "/m/" and "nx7" join as "/m/nx7".
  EXPECT_EQ(Base({"https://updates.example.test/m/", "beta"}, "control-panel"),
            "https://updates.example.test/m/nx7/control-panel/beta/");
  EXPECT_EQ(UserAgent("2.0.0"), "VLM-NX7-ControlPanel/2.0.0");
}

// Only plain relative locations pass. Single dot segments are removed, so "a/./b.vlm" becomes
// "a/b.vlm" under the base, while two dots in a row are refused anywhere, even within a name such
// as "nx7..vlm".
TEST(Resolve, KeepsFileLocationsInsideTheCatalogFolder) {
  const std::string base = "https://127.0.0.1:8443/nx7/firmware/production/";
  struct Case {
    std::string location;
    std::string want;  // empty: refused
  };
  // A full address or a rooted path is refused even when it points into the right folder, unlike
  // in CheckRedirect. "c:nx7.vlm" is refused as well, since text before a colon can be read as a
  // scheme.
  const Case cases[] = {
      {"nx7-2.1.0.vlm", base + "nx7-2.1.0.vlm"},
      {"files/nx7-2.1.0.vlm", base + "files/nx7-2.1.0.vlm"},
      {"./nx7.vlm", base + "nx7.vlm"},
      {"a/./b.vlm", base + "a/b.vlm"},
      {"../beta/nx7.vlm", ""},
      {"nx7..vlm", ""},
      {"a..b/nx7.vlm", ""},
      {"/nx7/firmware/production/nx7.vlm", ""},
      {"nx7.vlm?x=1", ""},
      {"nx7.vlm#part", ""},
      {"https://127.0.0.1:8443/nx7/firmware/production/nx7.vlm", ""},
      {"//127.0.0.1:8443/nx7.vlm", ""},
      {"nx7%2e.vlm", ""},
      {"a\\nx7.vlm", ""},
      {"nx7 2.vlm", ""},
      {"c:nx7.vlm", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto r = Resolve(base, c.location);
    // An empty text can stand for refusal because an accepted location always starts with the base
    // and so is never empty.
    if (!c.want.empty()) {
      ASSERT_TRUE(r) << c.location << " " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.location << " -> " << *r;
      // The expected text uses the same core::Quote as a building block, so these rows do not fix
      // how quoting works. The next test pins the start and the length of the message.
      EXPECT_EQ(r.error().message(), "manifest contains an invalid file location " + core::Quote(c.location));
    }
  }
}

TEST(Resolve, QuotesOnlyAShortExcerptOfALongLocation) {
  // This makes 5003 characters, refused because of the leading dots. The message must stay below
  // 150 bytes in total and still show how the location began.
  const std::string location = "../" + std::string(5000, 'a');
  const auto r = Resolve("https://127.0.0.1/nx7/firmware/production/", location);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().message().size(), 150u);
  EXPECT_TRUE(r.error().message().starts_with("manifest contains an invalid file location \"../aaa"));
}

// A redirect is first resolved against the address that sent it and then compared with the catalog
// folder. Scheme, host and port must match and the path must lie below that folder, so a redirect
// cannot lead to another channel.
TEST(CheckRedirect, FollowsOnlyWithinTheCatalogFolderOnTheSameHost) {
  const std::string base = "https://127.0.0.1:8443/nx7/firmware/production/";
  const std::string current = base + "manifest.json";
  struct Case {
    std::string location;
    // The count of requests already made: 4 still allows another one, 5 and above end the chain
    // whatever the location is.
    size_t requests;
    std::string want;  // the next address, or the error text
    bool ok;
  };
  // A query is kept and a fragment is dropped. An upper-case scheme matches but is returned as
  // written. "production-old" shows that the folder has to be compared with its closing slash, and
  // the folder itself is no valid goal. Refusals name only scheme, host and port, so the user and
  // password of the "u:p@" row do not reach the message, and a bad path is reported by its host.
  const Case cases[] = {
      {"moved.json", 1, base + "moved.json", true},
      {"/nx7/firmware/production/moved.json", 1, base + "moved.json", true},
      {"https://127.0.0.1:8443/nx7/firmware/production/moved.json?v=2", 4, base + "moved.json?v=2", true},
      {"HTTPS://127.0.0.1:8443/nx7/firmware/production/a.json", 1, "HTTPS://127.0.0.1:8443/nx7/firmware/production/a.json",
       true},
      {"sub/./a.json#frag", 1, base + "sub/a.json", true},
      {"moved.json", 5, "too many redirects", false},
      {"moved.json", 9, "too many redirects", false},
      {"https://localhost:8443/nx7/firmware/production/moved.json", 1, "redirect to https://localhost:8443 refused", false},
      {"https://127.0.0.1:9443/nx7/firmware/production/moved.json", 1, "redirect to https://127.0.0.1:9443 refused", false},
      {"https://127.0.0.1/nx7/firmware/production/moved.json", 1, "redirect to https://127.0.0.1 refused", false},
      {"http://127.0.0.1:8443/nx7/firmware/production/moved.json", 1, "redirect to http://127.0.0.1:8443 refused", false},
      {"https://u:p@127.0.0.1:8443/nx7/firmware/production/moved.json", 1, "redirect to https://127.0.0.1:8443 refused",
       false},
      {"../beta/manifest.json", 1, "redirect to https://127.0.0.1:8443 refused", false},
      {"/nx7/firmware/production-old/manifest.json", 1, "redirect to https://127.0.0.1:8443 refused", false},
      {"/nx7/firmware/production", 1, "redirect to https://127.0.0.1:8443 refused", false},
      {"/nx7/firmware/production/", 1, "redirect to https://127.0.0.1:8443 refused", false},
      {"/nx7/firmware/production//moved.json", 1, "redirect to https://127.0.0.1:8443 refused", false},
      {"/nx7/firmware/production/a%2Fb.json", 1, "redirect to https://127.0.0.1:8443 refused", false},
      {"/nx7/firmware/production/a\\b.json", 1, "redirect to https://127.0.0.1:8443 refused", false},
      {"/nx7/firmware/production/a b.json", 1, "redirect to https://127.0.0.1:8443 refused", false},
      {"//localhost:8443/nx7/firmware/production/moved.json", 1, "redirect to https://localhost:8443 refused", false},
  };
  for (const auto& c : cases) {
    // Base and current address stay the same for all rows, so each result depends on the location
    // and the request count alone.
    const auto r = CheckRedirect(base, current, c.location, c.requests);
    if (c.ok) {
      ASSERT_TRUE(r) << c.location << " " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.location;
    } else {
      ASSERT_FALSE(r) << c.location << " -> " << *r;
      EXPECT_EQ(r.error().message(), c.want) << c.location;
    }
  }
  // Host names compare without regard to case.
  EXPECT_TRUE(CheckRedirect("https://localhost:8443/nx7/firmware/beta/", "https://localhost:8443/nx7/firmware/beta/x",
                            "https://LocalHost:8443/nx7/firmware/beta/y", 1));
}

// The cleaning works on text only. In "a/../.." the first pair of dots cancels "a" and the second
// has nothing left to cancel, so it stays as "..". In "/../a" the path is rooted and the dots
// vanish, giving "/a". An empty path becomes "." and a trailing slash is dropped except for the
// root.
TEST(Url, CleanPathAsAddressesWriteIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},          {"/a/b", "/a/b"},   {"/a/b/", "/a/b"}, {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/../a", "/a"},    {"a/../..", ".."}, {"./a", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url::CleanPath(in), want) << in;
}

}  // namespace
}  // namespace nx7::online
