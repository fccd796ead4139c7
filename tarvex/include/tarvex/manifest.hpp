#pragma once

#include <string_view>

#include "ipu-package/application.hpp"

namespace tarvex {

// Parses a host exchange manifest (UTF-8 text): the header line "IPU-HOST-EXCHANGE 1", then one
// directive a line ("startup-mark", "attach", "page", "command", "call", "input", "output");
// "#" starts a comment, blank lines are skipped. Checks syntax only; whether the pages and
// slices fit together is left to the package rules. Throws ipu::platform::Error with one of
// "empty host manifest", "host manifest line {n}: {text}", "invalid digit found in string" or
// "number too large to fit in target type".
ipu::package::HostExchange parse_host_manifest(std::string_view text);

}  // namespace tarvex
