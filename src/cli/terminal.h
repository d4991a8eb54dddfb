#pragma once

// The few console facilities the command-line tool needs beyond Qt.

namespace bw::cli {

bool stderr_is_terminal();
bool stdin_is_terminal();

// Ctrl+C, SIGTERM and SIGHUP ask the running command to stop between photos;
// a second signal ends the process the usual way.
void install_interrupt_handler();
bool interrupted();

}  // namespace bw::cli
