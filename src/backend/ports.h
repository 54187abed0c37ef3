#pragma once
// Port records as the panel service sees them.
#include "core/records.h"
#include "transport/serial.h"

namespace nx7::backend {

// A listed serial port: a panel by its USB identity, or a possible one (an RP2040
// serial port whose product string is not the panel's).
core::PortInfo portInfo(const transport::Port& p);

}  // namespace nx7::backend
