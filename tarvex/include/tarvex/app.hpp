#pragma once

namespace tarvex {

// The program: logging set-up, parsing, the span "command", dispatch and the error report.
// Returns the process exit status.
int main(int argc, char** argv);

}  // namespace tarvex
