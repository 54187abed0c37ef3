#pragma once
// A session on a simulated panel, with the commands the panel received and a
// transport wrapper that can tamper with uploads and bulk replies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/session.h"
#include "session/session_core_fakes.h"
#include "sim/panel.h"
#include "sim/panel_transport.h"

namespace nx7::session::testing {

// Passes everything to the simulated link, except where a test rewrites replies.
class TamperTransport : public transport::Transport {
 public:
  using BulkEdit = std::function<void(const std::string& cmd, transport::BulkReplies& r)>;
  using UploadEdit = std::function<void(std::string& header, core::Result<std::string>* reply)>;
  using ExchangeEdit = std::function<void(const transport::Request& req, core::Result<std::string>& reply)>;

  explicit TamperTransport(std::unique_ptr<transport::Transport> inner) : inner_(std::move(inner)) {}

  void onBulk(BulkEdit f) {
    std::lock_guard lk(mu_);
    bulk_ = std::move(f);
  }
  void onExchange(ExchangeEdit f) {
    std::lock_guard lk(mu_);
    exchange_ = std::move(f);
  }
  // Called twice: with reply null before sending (may change the header), then with the reply.
  void onUpload(UploadEdit f) {
    std::lock_guard lk(mu_);
    upload_ = std::move(f);
  }

  transport::BulkReplies Bulk(const std::string& command, std::string_view data, std::chrono::milliseconds t) override {
    auto r = inner_->Bulk(command, data, t);
    BulkEdit f;
    {
      std::lock_guard lk(mu_);
      f = bulk_;
    }
    if (f) f(command, r);
    return r;
  }
  core::Result<> Close() override { return inner_->Close(); }
  void Interrupt() override { inner_->Interrupt(); }
  core::Result<std::string> Exchange(const transport::Request& req) override {
    auto r = inner_->Exchange(req);
    ExchangeEdit f;
    {
      std::lock_guard lk(mu_);
      f = exchange_;
    }
    if (f) f(req, r);
    return r;
  }
  std::string Kind() const override { return inner_->Kind(); }
  core::Result<std::string> Upload(std::string_view header, std::string_view data, const transport::Progress& progress,
                                   std::chrono::milliseconds t) override {
    UploadEdit f;
    {
      std::lock_guard lk(mu_);
      f = upload_;
    }
    std::string h(header);
    if (f) f(h, nullptr);
    auto r = inner_->Upload(h, data, progress, t);
    if (f) f(h, &r);
    return r;
  }

 private:
  std::unique_ptr<transport::Transport> inner_;
  std::mutex mu_;
  BulkEdit bulk_;
  UploadEdit upload_;
  ExchangeEdit exchange_;
};

// One simulated panel with an open session; records every command the panel receives.
class SimSession {
 public:
  explicit SimSession(sim::PanelOptions opt = {}) : panel(std::make_shared<sim::Panel>(opt)) {
    panel->SetCommandHook([this](std::string_view c) {
      std::lock_guard lk(mu);
      cmds.emplace_back(c);
    });
    auto t = sim::PanelTransport::Open(panel, "simtty0");
    if (!t) throw std::runtime_error(t.error().message());
    auto wrapped = std::make_unique<TamperTransport>(std::move(*t));
    tamper = wrapped.get();
    auto s = Session::Open(std::move(wrapped), "panel:SIM", "simtty0", opt.serial, &events);
    if (!s) throw std::runtime_error(s.error().message());
    session = std::move(*s);
  }
  ~SimSession() {
    if (session) session->Close();
  }

  // Commands received so far that start with one of the prefixes (all when none given).
  std::vector<std::string> received(std::vector<std::string> prefixes = {}) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& c : cmds) {
      bool keep = prefixes.empty();
      for (const auto& p : prefixes) keep = keep || c.starts_with(p);
      if (keep) out.push_back(c);
    }
    return out;
  }
  void clearReceived() {
    std::lock_guard lk(mu);
    cmds.clear();
  }

  RecordingEmitter events;  // outlives the session
  std::shared_ptr<sim::Panel> panel;
  TamperTransport* tamper = nullptr;  // owned by the session
  std::shared_ptr<Session> session;

 private:
  std::mutex mu;
  std::vector<std::string> cmds;
};

// The write commands that change stored settings or presets (polls never send these).
inline const std::vector<std::string> kWrites = {"SLPV", "SCLO", "SAMI", "SAMA", "SMJO", "SMJC", "SMSD", "SCEP",
                                                 "SCET", "SOBT", "SAOP", "SASP", "SNPR", "SLBR", "SHTM", "CALM"};

}  // namespace nx7::session::testing
