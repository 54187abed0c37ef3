// Downloading release files from the simulated update server.
#include <future>
#include <thread>

#include "online_fixture.h"

namespace nx7::online {
namespace {

using sim::UpdateServer;
using Fault = UpdateServer::Fault;
using testing::OnlineTest;

// One call of the progress callback: bytes so far and the expected total, which is -1 when the
// server declares no length.
struct Report {
  int64_t done, total;
  bool operator==(const Report&) const = default;
};

// What progress must report for a body of `size` bytes: every whole piece, then the rest.
std::vector<Report> expectedReports(size_t size, int64_t total) {
  std::vector<Report> out;
  // With a size of three pieces and a bit, this adds one, two and three pieces, and the next line
  // adds the full size. A size that is an exact multiple ends here without a second report of the
  // same count, and an empty body gives no report.
  for (size_t at = kDownloadPiece; at <= size; at += kDownloadPiece) out.push_back({int64_t(at), total});
  if (size % kDownloadPiece != 0) out.push_back({int64_t(size), total});
  return out;
}

TEST_F(OnlineTest, DownloadReturnsTheCatalogsPackageWithProgressInWholePieces) {
  const std::string package = publishPackage("nx7-2.1.0.vlm", 100000);
  // These two checks keep the test meaningful: the package must span several whole pieces and
  // leave a rest, or the last, shorter report would go untested.
  ASSERT_GT(package.size(), 3 * kDownloadPiece);
  ASSERT_NE(package.size() % kDownloadPiece, 0u);
  const auto c = client();
  const auto m = c.Check(ctx);
  ASSERT_TRUE(m) << m.error().message();
  // Faults are set by the path on the server, while Download takes the bare location from the
  // catalog.
  const std::string path = folder + Firmware(*m)->URL;

  struct Case {
    const char* what;
    std::optional<UpdateServer::FaultSpec> fault;
    int64_t total;
  };
  // The body is the same in all rows. Only the way it is sent differs, so the reported counts must
  // match and just the total changes.
  const Case cases[] = {
      {"with a length", std::nullopt, int64_t(package.size())},
      {"without a length", UpdateServer::FaultSpec{.fault = Fault::NoLength}, -1},
      // Small pieces from the server still make whole pieces of progress.
      {"in small pieces", UpdateServer::FaultSpec{.fault = Fault::Slow, .piece = 5000, .pause = std::chrono::milliseconds(1)},
       int64_t(package.size())},
  };
  for (const auto& k : cases) {
    server->clearFaults();
    if (k.fault) server->fault(path, *k.fault);
    // A fresh list for each row, so that the reports of one download are compared alone.
    std::vector<Report> reports;
    const auto r = c.Download(ctx, Firmware(*m)->URL, kFirmwareLimit,
                              [&](int64_t done, int64_t total) { reports.push_back({done, total}); });
    ASSERT_TRUE(r) << k.what << ": " << r.error().message();
    EXPECT_EQ(*r, package) << k.what;
    // publishPackage wrote this digest into the catalog, so the comparison ties the downloaded
    // bytes to the signed catalog as well as to the local copy.
    EXPECT_EQ(pack::Sha256Hex(*r), Firmware(*m)->SHA256);
    EXPECT_EQ(reports, expectedReports(package.size(), k.total)) << k.what;
  }
}

TEST_F(OnlineTest, DownloadFailuresGiveTheirTexts) {
  const std::string body(70000, 'x');
  server->put(folder + "nx7.vlm", body);
  struct Case {
    const char* what;
    std::optional<UpdateServer::FaultSpec> fault;
    size_t limit;
    std::string want;  // the whole text, or a prefix when it ends in ": "
  };
  // With a limit of 69999, a declared length of 70000 is named in the error. Without a declared
  // length the full size is unknown when the limit is passed, so that text has no number.
  const Case cases[] = {
      {"declared length above the limit", std::nullopt, body.size() - 1,
       "file larger than expected (" + std::to_string(body.size()) + " bytes)"},
      {"undeclared length above the limit", UpdateServer::FaultSpec{.fault = Fault::NoLength}, body.size() - 1,
       "file larger than expected"},
      {"body cut short", UpdateServer::FaultSpec{.fault = Fault::Cut}, kFirmwareLimit, "download interrupted: "},
      {"absent", UpdateServer::FaultSpec{.fault = Fault::NotFound}, kFirmwareLimit,
       base + "nx7.vlm: no catalog published at this address"},
      {"server error", UpdateServer::FaultSpec{.fault = Fault::Status, .status = 500}, kFirmwareLimit,
       base + "nx7.vlm: HTTP 500"},
      {"redirect off the folder", UpdateServer::FaultSpec{.fault = Fault::RedirectOffFolder}, kFirmwareLimit,
       "cannot reach update repository: redirect to " + server->url() + " refused"},
  };
  for (const auto& k : cases) {
    server->clearFaults();
    if (k.fault) server->fault(folder + "nx7.vlm", *k.fault);
    int64_t reported = 0;
    const auto r = client().Download(ctx, "nx7.vlm", k.limit, [&](int64_t done, int64_t) { reported = done; });
    ASSERT_FALSE(r) << k.what;
    // A text ending in a colon and a blank is only a prefix, because the reason after it is not
    // fixed. The size check below still demands that some reason follows.
    if (k.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(k.want)) << k.what << ": " << r.error().message();
      EXPECT_GT(r.error().message().size(), k.want.size()) << k.what;
    } else {
      EXPECT_EQ(r.error().message(), k.want) << k.what;
    }
    // Progress must not count past the limit, even when the server sends more without declaring
    // it.
    EXPECT_LE(reported, int64_t(k.limit)) << k.what;
  }
}

// The location is checked before any connection is made, so a name that climbs out of the channel
// folder causes no request at all.
TEST_F(OnlineTest, DownloadRefusesABadLocationWithoutAsking) {
  server->put(folder + "nx7.vlm", "x");
  const auto r = client().Download(ctx, "../beta/nx7.vlm", kFirmwareLimit, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(manifest contains an invalid file location "../beta/nx7.vlm")");
  EXPECT_TRUE(server->requests().empty());
  const auto c = client();
  // A plain file name resolves to the channel's base address followed by the name.
  EXPECT_EQ(*c.Resolve("nx7.vlm"), base + "nx7.vlm");
}

TEST_F(OnlineTest, CancellingDuringASlowBodyEndsTheDownload) {
  // Three pieces with a long pause between them: only a cancel that acts at once ends
  // this before the whole body has come.
  const std::string body(3 * kDownloadPiece, 'z');
  server->put(folder + "nx7.vlm", body);
  server->fault(folder + "nx7.vlm", {.fault = Fault::Slow, .piece = kDownloadPiece, .pause = std::chrono::minutes(5)});
  const auto c = ctx.withCancel();
  // The first progress report fulfils this promise, which releases the canceller. The cancel
  // therefore falls into the long pause after the first piece.
  std::promise<void> firstPiece;
  std::jthread canceller([&, started = firstPiece.get_future()]() mutable {
    started.wait();
    c.cancel();
  });
  std::vector<int64_t> reports;
  const auto r = client().Download(c, "nx7.vlm", kFirmwareLimit, [&](int64_t done, int64_t) {
    // A promise can be fulfilled only once and a second set_value throws, so it is tied to the
    // still empty list and must come before push_back.
    if (reports.empty()) firstPiece.set_value();
    reports.push_back(done);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::kCancelled));
  EXPECT_EQ(r.error().message(), "download interrupted: cancelled");
  // A single report of one piece shows that the second piece was not waited for.
  EXPECT_EQ(reports, std::vector<int64_t>{int64_t(kDownloadPiece)});
}

}  // namespace
}  // namespace nx7::online
