/*
 * Decides from the argument list alone whether the program ends at once, with a text and an exit
 * status, or goes on to start. Each answer is written straight to a file descriptor, and a failed
 * write overrides the status it would have had.
 */
#include "app/commandline.h"

#include "config/settings.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace velmorand::app {
namespace {

constexpr std::string_view usage =
    "Utilisation : velmorand-client [--help | --version]\n"
    "Client de bureau du service Velmorand : connexion à un compte, canal en direct et mises à "
    "jour.\n"
    "\n"
    "  -h, --help     affiche cette aide et quitte\n"
    "      --version  affiche la version et quitte\n"
    "\n"
    "Sans option, le client ouvre sa fenêtre.\n"
    "Environnement : VELMORAND_DEBUG=1 écrit le journal de débogage sur la sortie d'erreur ;\n"
    "https_proxy, http_proxy, all_proxy et no_proxy choisissent le proxy.\n";

// Whole text or failure: a closed output (SIGPIPE is ignored) ends the program with status 1.
bool writeAll(int fd, std::string_view text) {
    // One write may take only part of the text: if 100 of 300 bytes go out, the next round offers
    // the remaining 200.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, since a round without progress could repeat forever.
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

int answer(int fd, std::string_view text, int status) {
    return writeAll(fd, text) ? status : 1;
}

}  // namespace

std::optional<int> HandleCommandLine(int argc, const char* const* argv) {
    if (argc <= 1) {
        return std::nullopt;
    }
    const std::string_view option = argv[1];
    // The exact count matters: "--version --help" has argc 3, matches neither option and ends in
    // the usage with status 2.
    if (argc == 2 && option == "--version") {
        const auto version = config::ProjectVersion;
        const std::string line =
            "velmorand-client " + std::string(version.data(), size_t(version.size())) + '\n';
        return answer(STDOUT_FILENO, line, 0);
    }
    if (argc == 2 && (option == "--help" || option == "-h")) {
        return answer(STDOUT_FILENO, usage, 0);
    }
    return answer(STDERR_FILENO, usage, 2);
}

}  // namespace velmorand::app
