#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace velmorand::config {

// 429 and 503: the server is alive and asks to be left alone for a while. Such an answer is
// named as such, never read as a refusal of what was sent nor as a corrupt file.
bool isServerBusy(int status);

// "le serveur est surchargé (HTTP 503), réessayez dans 2 min" (429: "le serveur reçoit trop de
// demandes"), the wait being what the answer's Retry-After asked for; without one, "réessayez
// plus tard".
QString serverBusyText(int status, std::optional<std::chrono::seconds> retryAfter);

}  // namespace velmorand::config
