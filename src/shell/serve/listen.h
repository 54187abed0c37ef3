#pragma once
// Browser mode's address: the one listen address of the program's servers.
#include "httpd/listen.h"

namespace nx7::shell::serve {

using httpd::authority;
using httpd::isIpLiteral;
using httpd::isLoopback;
using httpd::isWildcard;
using httpd::Listen;
using httpd::parseListen;

}  // namespace nx7::shell::serve
