/*
 * Works out the next live status from the previous one and a single poll, keeping no state of its
 * own. DeriveStatus starts from a copy, settles movement, direction, position and endpoint, and
 * only then asks coverText for the words, because that helper reads the updated fields. Optional
 * readings that are absent leave the copied value alone. WithAccessory handles the device
 * description separately and returns a changed copy only when the mode is new.
 */
#include "nx7/status.h"

#include "nx7/nx7.h"

namespace nx7::session {

namespace {

// The cover text of a motor product once position, direction and endpoint are updated.
std::string_view coverText(const core::Status& st, int64_t ops) {
  const int64_t pos = st.Position;
  if (pos < 0 || pos > nx7::kFullTravel) return cover_text::kUnknown;
  if (st.Moving) {
    if (st.Direction < 0) return cover_text::kOpening;
    return st.Direction > 0 ? cover_text::kClosing : cover_text::kMoving;
  }
  if (pos == nx7::kFullTravel && ops == nx7::kOpsClosed) return cover_text::kClosed;
  // Open needs the panel's open state and a matching position: 0, or exactly the custom endpoint
  // when that is 1 or more. With endpoint 30, 30 reads Open and 29 reads Stopped.
  if (ops == nx7::kOpsOpen && (pos == 0 || (st.Endpoint >= 1 && pos == st.Endpoint))) return cover_text::kOpen;
  return cover_text::kStopped;
}

}  // namespace

bool CoverMoving(int64_t gmov, int64_t ops) { return gmov == 1 || ops == nx7::kOpsMoving; }

core::Status DeriveStatus(const core::Status& prev, const PollSample& s) {
  core::Status st = prev;
  st.Healthy = true;
  if (s.Motor) {
    const bool moving = CoverMoving(s.Gmov, s.Ops);
    // The direction follows the position while it changes; at the start of a move it
    // comes from the target.
    if (s.Position != st.Position && st.Position >= 0 && moving) st.Direction = s.Position > st.Position ? 1 : -1;
    // Stored only after the comparison above, which needs the old position: 40 followed by 45
    // while moving gives direction 1, which coverText shows as Closing.
    st.Position = s.Position;
    st.Target = s.Target;
    st.Moving = moving;
    if (moving && st.Direction == 0 && s.Target >= 0) {
      if (s.Position < s.Target) st.Direction = 1;
      if (s.Position > s.Target) st.Direction = -1;
    }
    if (!moving) st.Direction = 0;
    if (s.Endpoint) st.Endpoint = *s.Endpoint;
    st.Cover = std::string(coverText(st, s.Ops));
  } else {
    st.Cover = std::string(cover_text::kNotFitted);
    st.Position = -1;
  }
  st.SampleMs = s.SampleMs;
  if (s.Light) st.Light = *s.Light == 1;
  if (s.Brightness) st.Brightness = *s.Brightness;
  if (s.Selected) st.Selected = *s.Selected;
  if (s.Ownership) st.Ownership = *s.Ownership;
  if (!s.StatusLine.empty()) st.General = nx7::ParseStatus(s.StatusLine);
  if (s.Slow) {
    if (s.Heater) {
      st.Heater = s.HeaterMode;
      st.HasTemp = s.TempC.has_value();
      st.TempC = s.TempC.value_or(0);
    }
    st.WiFiActive = s.Accessory == nx7::kAccessoryWiFi;
  }
  return st;
}

std::optional<core::DeviceInfo> WithAccessory(const core::DeviceInfo& dev, std::string_view mode) {
  if (mode.empty() || mode == dev.Accessory) return std::nullopt;
  core::DeviceInfo d = dev;
  if (mode != nx7::kAccessoryWiFi) {
    d.ModuleID.clear();
    d.ModuleVersion.clear();
    d.ModuleBootID.clear();
  }
  d.Accessory = std::string(mode);
  return d;
}

}  // namespace nx7::session
