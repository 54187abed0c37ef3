/*
 * Builds errors that carry others, as a single cause or a joined list, and searches both for a
 * sentinel.
 */
#include "core/error.h"

namespace nx7::core {

bool Error::is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The address decides, so two sentinels with equal text stay distinct.
    if (e->id_ == &s) return true;
    for (const auto& j : e->joined_) {
      if (j.is(s)) return true;
    }
  }
  return false;
}

Error Error::wrap(std::string context, Error cause) {
  Error e(context + ": " + cause.msg_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withMessage(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error join(const std::vector<Error>& errs) {
  // A lone error is returned unchanged, keeping its own sentinel and cause.
  if (errs.size() == 1) return errs.front();
  std::string msg;
  for (const auto& e : errs) {
    if (!msg.empty()) msg += '\n';
    msg += e.message();
  }
  Error out(msg);
  out.joined_ = errs;
  return out;
}

}  // namespace nx7::core
