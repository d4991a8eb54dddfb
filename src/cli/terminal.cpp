#include "cli/terminal.h"

#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace bw::cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int sig)
{
    g_interrupted = 1;
    std::signal(sig, SIG_DFL);
}

}  // namespace

bool stderr_is_terminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

bool stdin_is_terminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(fileno(stdin)) != 0;
#endif
}

void install_interrupt_handler()
{
    // Closing the terminal (SIGHUP) or a service stop (SIGTERM) must end a move
    // between files, with its log written, just like Ctrl+C.
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
#ifdef SIGHUP
    std::signal(SIGHUP, on_interrupt);
#endif
}

bool interrupted()
{
    return g_interrupted != 0;
}

}  // namespace bw::cli
