// Interruption of a build by SIGINT, SIGTERM or SIGHUP: the handler records
// the signal, and the build checks the record between and during its steps.

#include <csignal>
#include <pthread.h>
#include <string>

#include "tools/mkimage/internal.h"
#include "tools/mkimage/mkimage.h"

namespace marlune::mkimage {
namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t handled_count = std::size(handled_signals);

// The first signal that arrived while a scope lived; written by the handler only.
volatile std::sig_atomic_t received_signal = 0;
bool scope_alive = false;

extern "C" void record_signal(int sig)
{
    if (received_signal == 0)
        received_signal = sig;
}

sigset_t handled_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : handled_signals)
        sigaddset(&set, sig);
    return set;
}

std::string signal_name(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(sig);
    }
}

} // namespace

Interrupted::Interrupted(int signal) : Error("build interrupted by " + signal_name(signal)), signal_(signal)
{
}

struct InterruptScope::Saved {
    struct sigaction previous[handled_count];
    bool installed[handled_count] = {};
};

InterruptScope::InterruptScope() : saved_(std::make_unique<Saved>())
{
    if (scope_alive)
        throw Error("an interrupt scope is already active");
    received_signal = 0;
    struct sigaction action {};
    action.sa_handler = record_signal;
    action.sa_mask = handled_set();
    // No SA_RESTART: a blocking call returns EINTR, so that the build can look at the record.
    action.sa_flags = 0;
    for (std::size_t i = 0; i < handled_count; ++i) {
        sigaction(handled_signals[i], nullptr, &saved_->previous[i]);
        // A signal ignored on entry (nohup, a background job) stays ignored.
        if (saved_->previous[i].sa_handler == SIG_IGN)
            continue;
        saved_->installed[i] = sigaction(handled_signals[i], &action, nullptr) == 0;
    }
    scope_alive = true;
}

InterruptScope::~InterruptScope()
{
    for (std::size_t i = 0; i < handled_count; ++i)
        if (saved_->installed[i])
            sigaction(handled_signals[i], &saved_->previous[i], nullptr);
    received_signal = 0;
    scope_alive = false;
}

int InterruptScope::signal() const { return received_signal; }

namespace detail {

int pending_interrupt() { return received_signal; }

bool interrupts_handled() { return scope_alive; }

void check_interrupt()
{
    if (const int sig = received_signal)
        throw Interrupted(sig);
}

InterruptsBlocked::InterruptsBlocked()
{
    const sigset_t set = handled_set();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptsBlocked::~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

} // namespace detail
} // namespace marlune::mkimage
