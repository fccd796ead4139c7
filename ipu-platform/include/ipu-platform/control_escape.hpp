#pragma once

#include <string>
#include <string_view>

namespace ipu::platform {

// Text that a file or a command line chose is shown with every C0 control byte but tab, and DEL,
// escaped: line feed and carriage return as \n and \r, the others as \u{1b}. Quoted in a result
// line, a log record or an error report, it then stays on its line and cannot steer a terminal.
// The escaped form holds no control byte, so escaping it again changes nothing.

// Appends the escape of `c` and returns true when `c` is such a byte; returns false otherwise.
bool append_control_escape(std::string& out, char c);

// Appends `text` with its control bytes escaped.
void append_control_escaped(std::string& out, std::string_view text);

// `text` with its control bytes escaped.
std::string control_escaped(std::string_view text);

}  // namespace ipu::platform
