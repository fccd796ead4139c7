#pragma once

#include <string>
#include <string_view>

namespace ipu::platform {

// Text that a file or a command line chose is shown with its control characters escaped: the C0
// controls but tab, DEL, and the C1 controls U+0080 to U+009F (some terminals act on them: U+009B
// starts a control sequence as ESC [ does). Line feed and carriage return become \n and \r, the
// others \u{1b} or \u{9b}. A byte that is not part of valid UTF-8 becomes U+FFFD, as in paths, so
// that no stray byte can complete a control character on a terminal of any encoding. Quoted in a
// result line, a log record or an error report, the text then stays on its line and cannot steer
// a terminal. The escaped form is valid UTF-8 holding no control character but tab, so escaping
// it again changes nothing, and escaped pieces joined stay so.

// Appends `text` with its control characters escaped.
void append_control_escaped(std::string& out, std::string_view text);

// `text` with its control characters escaped.
std::string control_escaped(std::string_view text);

// A name or text that a file or a command line chose, as a result line, an error or a usage error
// shows it: escaped as above, and the backslash that starts every escape escaped as \\ too, so
// that a text spelling an escape never shows as the character it spells and every shown name
// reads back to one name. The control escaping above leaves this form as it is. (Names from files
// are valid UTF-8: the package and manifest readers refuse others, and the ELF reader reads no
// other symbol name.)
void append_name_escaped(std::string& out, std::string_view text);
std::string name_escaped(std::string_view text);

// JSON escapes the C0 controls itself, while the JSON library writes DEL and the C1 controls
// inside strings as they are. Appends `json`, text the library wrote, with each of those as a
// JSON escape (\u007f, \u009b) and any byte that is not part of valid UTF-8 as U+FFFD; outside
// its strings JSON holds neither, so the document means what it meant.
void append_json_controls_escaped(std::string& out, std::string_view json);

}  // namespace ipu::platform
