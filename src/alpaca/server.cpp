/*
 * Offers the open panel to Alpaca clients as a CoverCalibrator over HTTP. onRequest() collects a
 * request, handle() refuses or routes it, read() answers from the live status and command() acts
 * on the panel. A move or light change is recorded as a run before the service is called in a
 * task; read() and observe() advance the runs with each status, so a client learns the outcome by
 * polling. Runs, connection and activity share the mutex mu, which is not held during calls to the
 * panel.
 */
#include "alpaca/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "alpaca/discovery.h"
#include "core/device.h"
#include "core/tasks.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "httpd/form.h"
#include "nx7/nx7.h"
#include "panel/panel.h"

namespace nx7::alpaca {

using core::fail;
using core::Result;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
// Checked in onRequest() while the body arrives; a longer one is answered with 400.
constexpr size_t kBodyLimit = size_t(8) << 10;  // a PUT's form: a few short parameters

using Params = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  unsigned status = 200;
  std::string type = kJson;
  std::string body;
};

// Plain text goes with an HTTP error status, for requests that are refused, malformed or
// misaddressed. Errors of the device itself go through error(), with status 200 and a number in
// the JSON.
Answer text(unsigned status, const std::string& t) { return {status, kText, t + "\n"}; }

// The panel's own brightness range from its capability record, within the one the
// program sends; a panel that reports none has the full range.
int64_t maxBrightness(const core::DeviceInfo& d) {
  // A reported maximum of 0 or less counts as none. One above the program's limit is cut to that
  // limit, so a value that passes the check in command() is within both.
  if (d.DevCaps && d.DevCaps->BrightnessMax > 0) return std::min(d.DevCaps->BrightnessMax, nx7::kBrightnessMax);
  return nx7::kBrightnessMax;
}

// ASCOM: a transaction id is an unsigned 32-bit number; anything else counts as 0.
uint32_t transactionID(const std::string& v) {
  // The whole text has to be digits that fit: "12" gives 12, while "", "-1", "12x" and
  // "4294967296" give 0.
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

std::string clientAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // The address only labels log lines and the activity shown by state(), so a missing one becomes
  // "?" and does not fail the request.
  if (!info || !info->client_addr) return "?";
  char buf[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf[0] ? buf : "?";
}

Params queryParams(MHD_Connection* c) {
  Params out;
  MHD_get_connection_values(
      c, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto& o = *static_cast<Params*>(cls);
        // Parameters past the 64th are dropped without an error. A key without a value counts as
        // empty.
        if (o.size() < 64 && key) o.emplace_back(key, value ? value : "");
        return MHD_YES;
      },
      &out);
  return out;
}

// "host:port", "[v6]:port" or "host" -> host.
std::string hostPart(const std::string& h) {
  // The brackets stay: "[v6]:port" gives "[v6]". Cutting at the last colon would split an IPv6
  // address that has no port. An unclosed bracket returns the input unchanged.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(0, close + 1);
  }
  auto colon = h.rfind(':');
  return colon == std::string::npos ? h : h.substr(0, colon);
}

// Ignores case and surrounding blanks. Other text, "1" included, gives no value instead of false,
// so that command() can answer 400 and not disconnect the client by mistake.
std::optional<bool> boolValue(const std::string& v) {
  std::string l = core::ToLower(core::TrimSpace(v));
  if (l == "true") return true;
  if (l == "false") return false;
  return std::nullopt;
}

// The whole text has to be a number: " 42 " gives 42, while "", "4.5", "+5" and numbers beyond 64
// bits give no value.
std::optional<int64_t> intValue(const std::string& v) {
  std::string_view t = core::TrimSpace(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// put tells the HTTP method, true for PUT and false for GET. A name that takes both, as
// "connected" does, has two rows.
struct Member {
  const char* name;
  bool put;
};

// The members of ICoverCalibratorV2 and the common ones, by HTTP method.
const std::vector<Member>& members() {
  static const std::vector<Member> table = {
      {"connected", false},        {"connected", true},           {"connect", true},
      {"disconnect", true},        {"connecting", false},         {"devicestate", false},
      {"description", false},      {"driverinfo", false},         {"driverversion", false},
      {"interfaceversion", false}, {"name", false},               {"supportedactions", false},
      {"action", true},            {"commandblind", true},        {"commandbool", true},
      {"commandstring", true},     {"brightness", false},         {"maxbrightness", false},
      {"calibratorstate", false},  {"coverstate", false},         {"calibratorchanging", false},
      {"covermoving", false},      {"calibratoron", true},        {"calibratoroff", true},
      {"opencover", true},         {"closecover", true},          {"haltcover", true},
  };
  return table;
}

}  // namespace

// Holds the HTTP daemon, the discovery responder and the state of the one device. note(),
// nextTx(), view() and connectedDevice() lock mu themselves, and mu is not recursive, so none of
// them may be called with it held.
struct Server::Impl {
  // One request, from its headers to its answer.
  struct Req {
    std::string body;
    // Set once the body passes kBodyLimit and kept until handle() answers.
    bool over = false;
  };
  // One call of the service that may outlast the client's answer.
  struct Call {
    // Shared by the request that waits and the task that works. Either may finish first, so
    // start() holds it in a shared_ptr.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Result<> result;
  };

  Impl(panel::Panel& p, Options o) : p(p), opt(std::move(o)), http(opt.limits) {}

  panel::Panel& p;
  Options opt;
  httpd::Daemon http;
  Responder disc;
  bool loopback = true;
  std::string address;

  std::mutex mu;  // guards everything below
  CoverRun cover;
  LightRun light;
  // Not enough by itself: connectedDevice() also compares connectedCard with the card now open.
  bool clientConnected = false;
  std::string connectedCard;  // the card the client connected to
  uint32_t serverTx = 0;
  bool running = false;
  std::string lastClient, lastActivity, lastTime;
  uint64_t requests = 0;

  // Last member: the calls still running end before the fields they use.
  core::TaskGroup tasks{"nx7-alpaca-call"};

  // --- the HTTP side ---

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                              const char* data, size_t* size, void** reqp) {
    auto& d = *static_cast<Impl*>(cls);
    // libmicrohttpd calls this several times for a request: first with the headers, then for each
    // piece of the body, and last with a size of 0. The Req made on the first call carries the
    // state between them.
    if (!*reqp) {
      *reqp = new Req();
      return MHD_YES;
    }
    Req& r = *static_cast<Req*>(*reqp);
    if (*size) {
      // A body over the limit is still read to its end and dropped, so the client gets a proper
      // answer. With 7000 bytes held, a piece of 2000 makes 9000, over 8192; later pieces are
      // ignored even if they would fit.
      if (r.body.size() + *size > kBodyLimit) {
        r.over = true;
      } else if (!r.over) {
        r.body.append(data, *size);
      }
      *size = 0;
      return MHD_YES;
    }
    Answer a = d.handle(c, url ? url : "", method ? method : "", r);
    // The library sends the answer after this function has returned and a.body is gone, so it has
    // to copy the bytes.
    MHD_Response* resp =
        MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, a.type.c_str());
    MHD_add_response_header(resp, "Cache-Control", "no-store");
    MHD_Result ret = MHD_queue_response(c, a.status, resp);
    // The queued response has its own reference; this drops the one from creation.
    MHD_destroy_response(resp);
    return ret;
  }
  static void onCompleted(void*, MHD_Connection*, void** reqp, MHD_RequestTerminationCode) {
    // Runs when a request ends, also one broken off before its answer, so the Req is freed here
    // and not in onRequest().
    delete static_cast<Req*>(*reqp);
    *reqp = nullptr;
  }

  // Browsers are no Alpaca clients: a request a web page sent (it carries an Origin)
  // or one that reached us under a name (DNS rebinding) must not move the cover.
  std::optional<Answer> refusal(MHD_Connection* c) {
    if (!httpd::headerValues(c, "Origin").empty()) return text(403, "forbidden: requests from web pages are refused");
    // The Host check applies only while the server listens on loopback, where just "localhost" and
    // loopback addresses are accepted. There a request without a Host header passes and one with
    // several is refused.
    if (!loopback) return std::nullopt;
    auto hosts = httpd::headerValues(c, MHD_HTTP_HEADER_HOST);
    if (hosts.size() > 1) return text(403, "forbidden: more than one Host header");
    if (hosts.empty()) return std::nullopt;
    std::string h = hostPart(core::ToLower(hosts[0]));
    if (h == "localhost" || httpd::isLoopback(h)) return std::nullopt;
    return text(403, "forbidden: this server answers only at " + address);
  }

  Answer handle(MHD_Connection* c, const std::string& url, const std::string& method, Req& r) {
    // Comes before anything that could reach the panel or be noted as client activity.
    if (auto no = refusal(c)) return *no;
    const bool put = method == "PUT";
    if (!put && method != "GET") return text(405, "method not allowed: use GET or PUT");
    if (r.over) return text(400, "the request body is too large");
    std::string client = clientAddress(c);
    Params params;
    if (put) {
      auto form = httpd::parseForm(r.body);
      if (!form) return text(400, "the form body is not valid application/x-www-form-urlencoded");
      params = std::move(*form);
    } else {
      params = queryParams(c);
    }
    // GET: names case-insensitive; PUT: as the protocol spells them.
    auto param = [&](const char* name) -> std::optional<std::string> {
      // The first match wins when a parameter is repeated. "clienttransactionid=5" is found in a
      // GET; in a PUT it is not, and the id echoed is 0.
      for (const auto& [k, v] : params) {
        if (put ? k == name : ::strcasecmp(k.c_str(), name) == 0) return v;
      }
      return std::nullopt;
    };
    uint32_t ctid = transactionID(param("ClientTransactionID").value_or(""));

    std::vector<std::string> parts;
    // Starts behind the leading slash: "/api/v1/covercalibrator/0/connected" gives five parts. The
    // bound includes url.size(), so a trailing slash adds an empty last part, which is removed
    // below; an empty part in the middle stays and matches nothing.
    for (size_t i = 1; i <= url.size();) {
      size_t slash = url.find('/', i);
      if (slash == std::string::npos) slash = url.size();
      parts.push_back(url.substr(i, slash - i));
      i = slash + 1;
    }
    if (!parts.empty() && parts.back().empty()) parts.pop_back();

    if (parts.size() >= 1 && parts[0] == "setup" && !put) {
      return {200, "text/html; charset=utf-8",
              "<!doctype html><title>NX7 Control Panel</title><p>This CoverCalibrator is the panel open in NX7 "
              "Control Panel. Its settings are in the program: App settings.</p>\n"};
    }
    if (parts.size() >= 2 && parts[0] == "management") {
      if (put) return text(400, "management members are read with GET");
      note(client, parts.back());
      if (parts.size() == 2 && parts[1] == "apiversions") return ok(ctid, json::array({1}));
      if (parts.size() == 3 && parts[1] == "v1" && parts[2] == "description") {
        return ok(ctid, json{{"ServerName", "NX7 Control Panel"},
                             {"Manufacturer", "Velmora"},
                             {"ManufacturerVersion", opt.serverVersion},
                             {"Location", "this computer"}});
      }
      if (parts.size() == 3 && parts[1] == "v1" && parts[2] == "configureddevices") {
        return ok(ctid, json::array({json{{"DeviceName", "Velmora NX7"},
                                          {"DeviceType", "CoverCalibrator"},
                                          {"DeviceNumber", 0},
                                          {"UniqueID", opt.uniqueID}}}));
      }
      return text(400, "unknown management member: " + url);
    }
    if (parts.size() != 5 || parts[0] != "api") return text(400, "unknown address: " + url);
    if (parts[1] != "v1") return text(400, "unsupported API version: " + parts[1]);
    if (parts[2] != "covercalibrator") return text(400, "no device of type " + parts[2] + " here");
    if (parts[3] != "0") return text(400, "no covercalibrator number " + parts[3] + " here (only 0)");
    const std::string& m = parts[4];
    // The loop goes on after a match because a name can have two rows: for a PUT of "connected"
    // the first row sets known and the second methodOk. Names are compared exactly, in lower case.
    bool known = false, methodOk = false;
    for (const auto& mem : members()) {
      if (m != mem.name) continue;
      known = true;
      if (mem.put == put) methodOk = true;
    }
    if (!known) return text(400, "unknown member: " + m);
    if (!methodOk) return text(400, m + " is not " + (put ? "set with PUT" : "read with GET"));
    // command() notes its own activity once the outcome is known, so only reads are noted here.
    if (put) return command(client, m, ctid, param);
    note(client, m);
    return read(m, ctid);
  }

  // --- answers ---

  uint32_t nextTx() {
    std::lock_guard lk(mu);
    // Unsigned, so after 4294967295 it wraps to 0 and stays in the 32-bit range of transaction
    // ids.
    return ++serverTx;
  }
  // Builds the JSON for both outcomes; Value is left out where there is none to report. It takes
  // mu through nextTx(), so callers have to release the lock first.
  Answer reply(uint32_t ctid, std::optional<json> value, int error, const std::string& message) {
    json j = json::object();
    if (value) j["Value"] = std::move(*value);
    j["ClientTransactionID"] = ctid;
    j["ServerTransactionID"] = nextTx();
    j["ErrorNumber"] = error;
    j["ErrorMessage"] = message;
    // Text that is not valid UTF-8, perhaps in an error message, gets replacement characters; the
    // default handler would throw.
    return {200, kJson, j.dump(-1, ' ', false, json::error_handler_t::replace)};
  }
  Answer ok(uint32_t ctid, json value) { return reply(ctid, std::move(value), 0, ""); }
  Answer done(uint32_t ctid) { return reply(ctid, std::nullopt, 0, ""); }
  Answer error(uint32_t ctid, int number, const std::string& message) {
    return reply(ctid, std::nullopt, number, message);
  }

  void note(const std::string& client, const std::string& what) {
    std::lock_guard lk(mu);
    lastClient = client;
    lastActivity = what;
    lastTime = core::clockStamp();
    ++requests;
  }

  // --- connection ---

  // The open device's description while the client is connected to it.
  std::optional<core::DeviceInfo> connectedDevice() {
    // The panel is asked before mu is taken. When another card is open the client reads as
    // disconnected, but clientConnected stays set, so the connection counts again once the same
    // card is back.
    auto dev = p.Device();
    std::lock_guard lk(mu);
    if (!dev || !clientConnected || dev->CardID != connectedCard) return std::nullopt;
    return dev;
  }

  struct View {
    Cover cover;
    Calibrator calibrator;
    int64_t brightness;
  };
  View view(const core::DeviceInfo& dev) {
    // One status serves both the runs and the derived states, so the values in an answer agree
    // with each other. Advancing here lets a poll see the end of a move even when observe() has
    // not been given that status yet.
    core::Status st = p.Status();
    auto now = Clock::now();
    std::lock_guard lk(mu);
    advance(cover, st, now);
    advance(light, st, now);
    View v{coverState(cover, st, dev.Caps.Motor), calibratorState(light, st, dev.Caps.Light), brightnessOf(st)};
    return v;
  }

  Answer read(const std::string& m, uint32_t ctid) {
    // The members down to supportedactions are answered with or without a connection; those after
    // it need a connected panel.
    if (m == "connected") return ok(ctid, connectedDevice().has_value());
    if (m == "connecting") return ok(ctid, false);
    if (m == "description") return ok(ctid, "Velmora NX7 flat-field panel (cover and flat light), open in NX7 Control Panel");
    if (m == "driverinfo") {
      return ok(ctid, "NX7 Control Panel " + opt.serverVersion + ": the panel open in the program, over USB or Wi-Fi");
    }
    if (m == "driverversion") {
      std::string v = opt.serverVersion;
      // Finds the second dot: "1.4.2" becomes "1.4", while "1.4" stays whole. Without any dot,
      // npos + 1 restarts the search at 0 and the text stays whole as well.
      auto dot = v.find('.', v.find('.') + 1);
      return ok(ctid, dot == std::string::npos ? v : v.substr(0, dot));
    }
    if (m == "interfaceversion") return ok(ctid, kInterfaceVersion);
    if (m == "name") return ok(ctid, "Velmora NX7");
    if (m == "supportedactions") return ok(ctid, json::array());

    auto dev = connectedDevice();
    if (!dev) return error(ctid, kNotConnected, panel::kNotConnected);
    const bool light = dev->Caps.Light;
    if ((m == "brightness" || m == "maxbrightness") && !light) {
      return error(ctid, kNotImplemented, "this product has no flat light");
    }
    // Depends on the device's description alone, so it is answered before view() reads a status
    // and advances the runs.
    if (m == "maxbrightness") return ok(ctid, maxBrightness(*dev));
    View v = view(*dev);
    if (m == "brightness") return ok(ctid, v.brightness);
    if (m == "coverstate") return ok(ctid, static_cast<int>(v.cover));
    if (m == "calibratorstate") return ok(ctid, static_cast<int>(v.calibrator));
    if (m == "covermoving") return ok(ctid, v.cover == Cover::Moving);
    if (m == "calibratorchanging") return ok(ctid, v.calibrator == Calibrator::NotReady);
    // devicestate
    json list = json::array();
    // devicestate is the one GET member left at this point. A GET member added to members()
    // without a branch above would be answered with this list.
    auto add = [&](const char* name, json value) { list.push_back(json{{"Name", name}, {"Value", std::move(value)}}); };
    if (light) add("Brightness", v.brightness);
    add("CalibratorState", static_cast<int>(v.calibrator));
    add("CalibratorChanging", v.calibrator == Calibrator::NotReady);
    add("CoverState", static_cast<int>(v.cover));
    add("CoverMoving", v.cover == Cover::Moving);
    add("TimeStamp", core::utcStamp());
    return ok(ctid, list);
  }

  // --- commands ---

  // Runs the service's call in a task of the server and waits a short while for it:
  // a quick failure reaches the client, a long call (a close before the light goes
  // on) goes on after the answer and reports through the state.
  std::optional<Result<>> start(std::function<Result<>()> fn, std::function<void(const Result<>&)> settle) {
    // Returns the result if the call ends within opt.quickAnswer, and nullopt while it is still
    // running.
    auto call = std::make_shared<Call>();
    tasks.spawn([call, fn = std::move(fn), settle = std::move(settle)] {
      Result<> r = fn();
      // settle runs before done is set, so the run is up to date when the client gets its answer.
      // It also runs when nobody waits any more, and call->m is not held while it takes mu.
      settle(r);
      std::lock_guard lk(call->m);
      call->done = true;
      call->result = r;
      call->cv.notify_all();
    });
    std::unique_lock lk(call->m);
    if (!call->cv.wait_for(lk, opt.quickAnswer, [&] { return call->done; })) return std::nullopt;
    return call->result;
  }

  Answer command(const std::string& client, const std::string& m, uint32_t ctid,
                 const std::function<std::optional<std::string>(const char*)>& param) {
    // Notes the activity and writes the log line for an outcome that already has its answer.
    // Requests rejected with 400 for a bad parameter return without it.
    auto logged = [&](Answer a, const std::string& what, int number, const std::string& message) {
      note(client, what);
      if (number == 0) {
        p.info("info", "Alpaca " + client + ": " + what);
      } else {
        p.info("warn", "Alpaca " + client + ": " + what + " refused: " + message);
      }
      return a;
    };
    auto fails = [&](const std::string& what, int number, const std::string& message) {
      return logged(error(ctid, number, message), what, number, message);
    };
    auto fine = [&](const std::string& what) { return logged(done(ctid), what, 0, ""); };

    if (m == "action" || m == "commandblind" || m == "commandbool" || m == "commandstring") {
      return fails(m, kNotImplemented, m + " is not implemented by this device");
    }
    if (m == "connected" || m == "connect" || m == "disconnect") {
      bool want = m == "connect";
      if (m == "connected") {
        auto v = param("Connected");
        if (!v) return text(400, "missing parameter Connected");
        auto b = boolValue(*v);
        if (!b) return text(400, "Connected must be True or False, not \"" + core::Utf8Prefix(*v, 40) + "\"");
        // For connect and disconnect the member's name already decides; only "connected" reads a
        // parameter.
        want = *b;
      }
      std::string what = m == "connected" ? std::string("connected ") + (want ? "true" : "false") : m;
      if (!want) {
        // Disconnecting clears just the flag. A move or light change under way goes on, and its
        // run is dropped at the next connect.
        std::lock_guard lk(mu);
        clientConnected = false;
      } else {
        auto dev = p.Device();
        if (!dev) return fails(what, kNotConnected, panel::kNotConnected);
        std::lock_guard lk(mu);
        // A new connection starts without old errors or runs. Connecting again to the same card
        // while connected keeps them, so a move in progress is not forgotten.
        if (!clientConnected || connectedCard != dev->CardID) {
          cover = {};
          light = {};
        }
        clientConnected = true;
        connectedCard = dev->CardID;
      }
      return fine(what);
    }

    // Parsed before the connection check, so malformed text gets a 400 even without a panel. The
    // range is checked later because it depends on the connected device.
    std::optional<int64_t> brightness;
    if (m == "calibratoron") {
      auto v = param("Brightness");
      if (!v) return text(400, "missing parameter Brightness");
      brightness = intValue(*v);
      if (!brightness) return text(400, "Brightness must be a whole number, not \"" + core::Utf8Prefix(*v, 40) + "\"");
    }
    std::string what = brightness ? m + " " + std::to_string(*brightness) : m;

    auto dev = connectedDevice();
    if (!dev) return fails(what, kNotConnected, panel::kNotConnected);
    const bool coverMember = m == "opencover" || m == "closecover" || m == "haltcover";
    if (coverMember && !dev->Caps.Motor) return fails(what, kNotImplemented, "this product has no motorized cover");
    if (!coverMember && !dev->Caps.Light) return fails(what, kNotImplemented, "this product has no flat light");
    // Both ends are allowed: 0 asks for the dark setting, and the maximum is the one maxbrightness
    // reports.
    if (brightness && (*brightness < 0 || *brightness > maxBrightness(*dev))) {
      return fails(what, kInvalidValue,
                   "brightness " + std::to_string(*brightness) + " is outside 0.." + std::to_string(maxBrightness(*dev)));
    }

    if (m == "haltcover") {
      // Never refused by the busy rule, and synchronous: the STOP is on the wire when
      // the answer leaves.
      auto r = p.Stop();
      if (!r) return fails(what, kDriverError, r.error().message());
      {
        std::lock_guard lk(mu);
        // The run ends here and not by reaching its target. halted then makes coverState() ignore
        // motion that late statuses still show, so the client reads Unknown instead of Moving
        // until the cover shows open or closed.
        cover.active = false;
        cover.failed = false;
        cover.halted = true;
        cover.haltedAt = Clock::now();
        // A light-on still closing the cover is cancelled by the same Stop.
        if (light.active && !light.requestDone) light = {};
      }
      return fine(what);
    }

    std::string busy = p.Busy();
    // A reconnect in progress does not refuse the command: it goes to the service, and the result
    // of that call counts.
    if (!busy.empty() && busy != panel::kBusyReconnecting) {
      return fails(what, kInvalidOperation, "wait — " + busy + " in progress");
    }

    std::optional<Result<>> r;
    if (m == "opencover" || m == "closecover") {
      bool open = m == "opencover";
      {
        // The run is recorded before the call starts; set afterwards, it could overwrite a failure
        // that settle had already stored. Resetting it clears an earlier Error or halt, and since
        // starts the 6000 ms in which motion has to show.
        std::lock_guard lk(mu);
        cover = {};
        cover.active = true;
        cover.target = open ? Cover::Open : Cover::Closed;
        cover.since = Clock::now();
      }
      r = start([this, open] { return open ? p.OpenCover() : p.CloseCover(); },
                [this](const Result<>& res) {
                  // Success only means that the call returned. The run stays active until
                  // advance() sees the cover at its target.
                  if (res) return;
                  std::lock_guard lk(mu);
                  cover.active = false;
                  cover.failed = true;
                });
    } else {
      bool on = m == "calibratoron";
      int64_t b = brightness.value_or(0);
      {
        std::lock_guard lk(mu);
        // requestDone starts false, and advance() leaves the run alone until it is set. A light-on
        // that first closes the cover can therefore take longer than kShowWithin without counting
        // as failed.
        light = {};
        light.active = true;
        // For "on at 0" this is false, so the run waits for a status with the light off, just as
        // calibratoroff does.
        light.wantOn = on && b > 0;
        light.brightness = light.wantOn ? b : 0;
      }
      r = start(
          [this, on, b]() -> Result<> {
            // Off, and on at 0 (the panel's dark setting: no light, the calibrator
            // ready for dark frames) are the same on the panel.
            if (!on || b == 0) return p.LightOff();
            // A calibrator on a panel whose light needs the cover closed: the close
            // is part of this operation (flat wizards expect that).
            auto res = p.LightOn(b, true);
            if (!res) return fail(res.error());
            // LightOn() can return without an error and still report true; this counts as a
            // failure too, with the cover-open message.
            if (*res) return fail(core::kCoverOpen);
            return {};
          },
          [this, on, b](const Result<>& res) {
            std::lock_guard lk(mu);
            // Set after a failure as well. doneAt starts the time the status has to show the
            // change.
            light.requestDone = true;
            light.doneAt = Clock::now();
            if (!res) {
              light.active = false;
              light.failed = true;
            } else if (on && b == 0) {
              // The status will show the light off, which alone would read Off. This flag makes
              // calibratorState() answer Ready until the next light command resets the run.
              light.dark = true;
            }
          });
    }
    // A call still running is answered like a success. If it fails later, settle marks the run and
    // the client finds the Error state when it polls.
    if (r && !*r) return fails(what, kDriverError, r->error().message());
    return fine(what);
  }
};

Server::Server(panel::Panel& p, Options o) : d_(std::make_unique<Impl>(p, std::move(o))) {}

Server::~Server() { stop(); }

Result<> Server::start() {
  auto& d = *d_;
  const auto& l = d.opt.listen;
  if (l.port == 80) {
    return fail("the Alpaca server cannot use port 80: the program's network search takes answers naming port 80 "
                "for Wi-Fi modules");
  }
  if (auto r = d.http.bind(l); !r) return fail("cannot listen on " + httpd::authority(l.host, l.port) + ": " + r.error().message());
  d.loopback = httpd::isLoopback(l.host);
  d.address = httpd::authority(l.host, d.http.port());
  // A negative port leaves discovery off.
  if (d.opt.discoveryPort >= 0) {
    if (auto r = d.disc.start(l.host, d.opt.discoveryPort, d.http.port()); !r) {
      d.http.stop();
      return r;
    }
  }
  if (auto r = d.http.start({&Impl::onRequest, &d, &Impl::onCompleted, &d}); !r) {
    d.disc.stop();
    return r;
  }
  std::lock_guard lk(d.mu);
  d.running = true;
  return {};
}

// The order matters: once HTTP has stopped no command can add a task, and then the running calls
// are waited for. mu is locked only after the join, because settle needs it to finish.
void Server::stop() {
  auto& d = *d_;
  d.disc.stop();
  d.http.stop();
  d.tasks.join();
  std::lock_guard lk(d.mu);
  d.running = false;
  d.clientConnected = false;
}

// Feeds the runs while no client polls, so a motion between two polls still sets moved and a
// finished move is not taken for one that never started.
void Server::observe(const core::Status& st) {
  auto now = Clock::now();
  std::lock_guard lk(d_->mu);
  advance(d_->cover, st, now);
  advance(d_->light, st, now);
}

json Server::state() {
  // Takes mu itself, so it has to run before the lock below.
  auto dev = d_->connectedDevice();
  std::lock_guard lk(d_->mu);
  return json{{"running", d_->running},
              {"address", d_->running ? d_->address : ""},
              {"loopback", d_->loopback},
              {"clientConnected", d_->running && dev.has_value()},
              {"lastClient", d_->lastClient},
              {"lastActivity", d_->lastActivity},
              {"lastTime", d_->lastTime},
              {"requests", d_->requests}};
}

int Server::port() const { return d_->http.port(); }
// The port actually bound, which differs from the option when that was 0.
int Server::discoveryPort() const { return d_->disc.port(); }

}  // namespace nx7::alpaca
